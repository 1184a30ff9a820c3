#include "daemon/engine/signin.hpp"

#include "core/files.hpp"

namespace veldrune {

std::string signin_helper_status(bool test_platform, const SigninHelperFiles& files) {
  if (test_platform) {
    auto switched = env_var("VELDRUNE_TEST_SIGNIN_HELPER");
    if (switched == "running" || switched == "stopped") return *switched;
    return "missing";
  }
  std::error_code ec;
  if (!std::filesystem::exists(files.service, ec)) return "missing";
  return std::filesystem::exists(files.program, ec) ? "installed" : "missing";
}

}  // namespace veldrune
