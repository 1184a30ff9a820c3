// Two computers for the benchmarks of input sharing, set up the way the multi-process tests do:
// each has its keys, trusts the other as on its monitor and holds one layout that places both
// side by side, all made before either engine starts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "daemon/linux/testing/xvfb.hpp"
#include "engine_rig.hpp"
#include "tests/harness/input_files.hpp"

namespace veldrune::bench {

// What the X11 benches stand on: a run folder, two X displays and two computers on a bridge.
struct TwoDisplayLan {
  explicit TwoDisplayLan(const char* name) : folder(name), lan(folder.path()) {}

  // False, having said why, when a part cannot be made: nothing is measured then.
  bool ready() {
    if (!folder.ok() || !display_a.ok() || !display_b.ok()) {
      std::puts("no Xvfb or no folder: nothing measured");
      return false;
    }
    if (!lan.build(2)) {
      std::puts("the namespaces could not be made (needs root and iproute2)");
      return false;
    }
    return true;
  }

  RunFolder folder;
  testing::Xvfb display_a, display_b;
  Lan lan;
};

class InputPair {
 public:
  explicit InputPair(std::int64_t step_mm = 520) : step_mm_(step_mm) {}

  // For Lan::start_engines: host i becomes "computer-<i+1>".
  void prepare(std::size_t i, Sandbox& box) {
    testing::ComputerFolders folders{box.root / "config" / "Veldrune" / "config.json", box.data(),
                                     fmt::format("computer-{}", i + 1)};
    computers_.push_back(testing::prepare_input_computer(
        folders, fmt::format("computer-{}-{:06x}", i + 1, 0xa0a0a0 + i)));
    if (computers_.size() != 2) return;
    testing::write_trusted(computers_[0], {&computers_[1]});
    testing::write_trusted(computers_[1], {&computers_[0]});
    testing::write_layout(computers_[0], {&computers_[0], &computers_[1]}, step_mm_);
    testing::write_layout(computers_[1], {&computers_[0], &computers_[1]}, step_mm_);
  }

  const std::string& node_id(std::size_t i) const { return computers_.at(i).node_id; }

 private:
  std::int64_t step_mm_;
  std::vector<testing::InputComputer> computers_;
};

// The line appears in the engine's log within the limit.
inline bool logged(Engine& engine, const std::string& line, std::chrono::milliseconds limit = 30s) {
  return poll_until([&] { return engine.box.log().find(line) != std::string::npos; }, limit);
}

// computer-1 and computer-2 found each other.
inline bool heard_each_other(Engine& a, Engine& b) {
  return logged(a, "Peer computer-2 at") && logged(b, "Peer computer-1 at");
}

// Starts the pair's engines on the first two hosts, with `env` added to theirs (and
// `host_env[i]` to host i's) and, when displays are given, on the X11 platform, host i on
// display i. True once both listen and have found each other; otherwise says why.
inline bool start_pair(Lan& lan, InputPair& pair, const Env& env = {},
                       const std::vector<std::string>& displays = {},
                       const std::vector<Env>& host_env = {}) {
  auto prepare = [&](std::size_t i, Sandbox& box) {
    if (i < displays.size()) {
      box.env.erase("VELDRUNE_TEST_PLATFORM");
      box.env["DISPLAY"] = displays[i];
    }
    if (i < host_env.size()) {
      for (const auto& [name, value] : host_env[i]) box.env[name] = value;
    }
    pair.prepare(i, box);
  };
  if (!lan.start_engines(2, env, prepare) || !lan.all_listening(30s)) {
    std::puts("the engines did not start");
    return false;
  }
  if (!heard_each_other(lan.engines()[0], lan.engines()[1])) {
    std::puts("A and B never heard each other");
    return false;
  }
  return true;
}

}  // namespace veldrune::bench
