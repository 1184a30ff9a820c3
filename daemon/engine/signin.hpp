// The login-window helper as the user's engine sees it: whether it is installed. On Linux the
// helper is the system service veldrune-signin.service running a copy of this program kept
// under /usr/local/lib/veldrune.
#pragma once

#include <filesystem>
#include <string>

namespace veldrune {

struct SigninHelperFiles {
  std::filesystem::path service = "/etc/systemd/system/veldrune-signin.service";
  std::filesystem::path program = "/usr/local/lib/veldrune/veldrune-agent";
};

// "missing" without the service definition or without the helper's program, else
// "installed". On the test platform, VELDRUNE_TEST_SIGNIN_HELPER when it is "running" or
// "stopped", else "missing".
std::string signin_helper_status(bool test_platform, const SigninHelperFiles& files = {});

}  // namespace veldrune
