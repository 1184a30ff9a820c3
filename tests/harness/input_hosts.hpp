// Hosts of a test rig set up for input sharing (tests/harness/input_files on their folders).
#pragma once

#include <string>

#include "tests/harness/input_files.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {

struct InputHost : InputComputer {
  RigHost* host = nullptr;
};

inline InputHost prepare_input_host(RigHost& host, const std::string& node_id) {
  AgentSandbox& box = host.box();
  return {{prepare_input_computer({box.config_path(), box.data_dir(), host.name()}, node_id)},
          &host};
}

}  // namespace veldrune::testing
