#include <QCoreApplication>

#include "app/model/model.hpp"
#include "app/shell/desktop_hooks.hpp"

namespace veldrune::app {

namespace {

bool without_engine = false;

// Lines that must not reach an engine: snapshot mode only renders.
class DiscardedCommands final : public CommandSink {
 public:
  void send(const std::string&) override {}
};

}  // namespace

void Model::shareWithoutEngine() { without_engine = true; }

Model& Model::shared() {
  // Made once and never destroyed: an engine still stopping when the application ends must
  // not be killed by the destruction of its process object.
  static Model* model = [] {
    AppPaths paths = AppPaths::from_environment(QCoreApplication::arguments());
    auto* clock = new QtClock;
    if (without_engine) {
      return new Model(Seams{paths, new DiscardedCommands, new DesktopHooks, clock, nullptr});
    }
    std::filesystem::path program = engine_program();
    auto* agent = new AgentProcess(
        program, *clock, [lock = paths.engine_lock] { return file_lock_held(lock); },
        [mark = paths.engine_quit] {
          std::error_code ec;
          return std::filesystem::exists(mark, ec);
        });
    Seams seams{paths, new AgentClientQueue(program), new DesktopHooks, clock, agent};
    return new Model(std::move(seams));
  }();
  return *model;
}

}  // namespace veldrune::app
