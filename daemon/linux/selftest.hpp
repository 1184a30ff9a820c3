// "veldrune-agent debug-macos ...": probes this computer's desktop platform (XRandR and
// DDC/CI over I2C, the X clipboard, XInput2 capture and XTEST injection, PulseAudio, the
// autostart entry) without an engine, and prints what it finds. The command word stays the
// same on every system so that scripts and support notes work everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/linux/displays.hpp"

namespace veldrune {

// Runs the subcommand args[0] with the rest of args; answers the exit status: 0 success,
// 1 a probe or check failed, 2 usage error. Usage texts go to `err`, everything else to `out`.
int debug_macos(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The same on standard output and standard error.
int debug_macos(const std::vector<std::string>& args);

// The debugging form of a text: in double quotes, with \" \\ \n \r \t and \u{..} escapes.
std::string debug_quoted(std::string_view text);
// "None", or "Some(" + debug_quoted(text) + ")".
std::string debug_optional(const std::optional<std::string>& text);
// "[" + the quoted texts joined by ", " + "]".
std::string debug_list(const std::vector<std::string>& texts);
// "None", or "Some(" + debug_list(texts) + ")".
std::string debug_optional(const std::optional<std::vector<std::string>>& texts);

// The built-in image the clipboard check round-trips: a 72-byte PNG of 2 by 1 pixels.
std::string_view selftest_png();
bool is_selftest_png(std::string_view bytes);

// A VCP code: after "0x" or "0X" in hexadecimal, else in decimal; none unless it fits 8 bits.
std::optional<std::uint8_t> parse_vcp_code(std::string_view text);

// How DDC/CI would reach the display `id` of the listing. `bus_problem` tries a bus and
// answers why it cannot be opened, or an empty text when it can.
std::string ddc_route_text(const std::vector<DisplayEntry>& entries, std::string_view id,
                           const std::function<std::string(int bus)>& bus_problem);

}  // namespace veldrune
