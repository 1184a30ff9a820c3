#include "app/model/state_progress.hpp"

namespace veldrune::app {

std::optional<std::string> Transfer::line() const {
  if (state == "copying") {
    std::int64_t percent = 0;
    if (bytes_total > 0) {
      // Wide arithmetic: bytes_done * 100 must not overflow, and the result may exceed 100.
      percent = static_cast<std::int64_t>(static_cast<__int128>(bytes_done) * 100 / bytes_total);
    }
    return "Pasting " + title + " from " + from + ": " + std::to_string(percent) + "%";
  }
  if (state == "failed") return "Couldn't paste " + title + " from " + from + ": " + error;
  return std::nullopt;
}

bool read_value(const Json& value, SetupState& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  SetupState fallback;
  out.done = keys->get("done", fallback.done);
  out.stage = keys->get("stage", fallback.stage);
  out.others = keys->get("others", fallback.others);
  out.permission_missing = keys->get("permission_missing", fallback.permission_missing);
  out.install_url = keys->get("install_url", fallback.install_url);
  out.show = keys->get("show", fallback.show);
  return true;
}

bool read_value(const Json& value, SoundState::Choice& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.node_id = keys->get("node_id", std::string());
  if (out.node_id.empty()) return false;  // "no node_id"
  out.machine_name = keys->get("machine_name", out.node_id);
  out.this_ = keys->get("this", false);
  return true;
}

bool read_value(const Json& value, SoundState& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.speakers = keys->get("speakers", std::string());
  out.play_shared_here = keys->get("play_shared_here", false);
  out.choices = keys->list<SoundState::Choice>("choices");
  out.multi_paired_keyboard = keys->get("multi_paired_keyboard", false);
  return true;
}

bool read_value(const Json& value, Transfer& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.offer = keys->get("offer", std::string());
  out.from = keys->get("from", std::string());
  out.title = keys->get("title", std::string());
  out.bytes_total = keys->get("bytes_total", std::int64_t{0});
  out.bytes_done = keys->get("bytes_done", std::int64_t{0});
  out.state = keys->get("state", std::string());
  out.error = keys->get("error", std::string());
  return true;
}

}  // namespace veldrune::app
