#include "daemon/platform/platform.hpp"

namespace veldrune {

Platform make_desktop_platform() { return Platform{}; }

}  // namespace veldrune
