#include "app/model/engine_notice.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace veldrune::app {

using Phase = EngineStatus::Phase;

std::optional<EngineNotice> engine_notice(const EngineStatus& status, bool lock_held,
                                          std::chrono::steady_clock::time_point now) {
  switch (status.phase) {
    case Phase::adopted:
      return std::nullopt;
    case Phase::running:
      if (lock_held) return std::nullopt;
      [[fallthrough]];
    case Phase::idle:
      return EngineNotice{"Starting the engine\u2026"};
    case Phase::handing_over:
      return EngineNotice{"The engine is restarting\u2026"};
    case Phase::waiting: {
      auto left = std::chrono::ceil<std::chrono::seconds>(status.retry_at - now).count();
      long seconds = std::max<long>(1, static_cast<long>(left));
      if (status.failures <= 1) {
        return EngineNotice{
            fmt::format("The engine stopped unexpectedly. It starts again in {} s.", seconds)};
      }
      return EngineNotice{
          fmt::format("The engine stopped unexpectedly {} times in a row. It starts again in {} s.",
                      status.failures, seconds)};
    }
    case Phase::quit:
      return EngineNotice{"The engine was stopped from the command line.", true};
    case Phase::stopped:
      return EngineNotice{"Veldrune is quitting."};
    case Phase::unavailable:
      return EngineNotice{status.text.empty() ? "The engine can't be started." : status.text};
  }
  return std::nullopt;
}

}  // namespace veldrune::app
