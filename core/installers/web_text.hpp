// Texts as they go into the install page's markup and addresses, and back out of a request.
#pragma once

#include <string>
#include <string_view>

namespace veldrune {

// "&", "<", ">", the double quote and "'" as entities; U+00A0..U+00FF and characters above
// U+FFFF as "&#N;"; everything else unchanged (invalid UTF-8 as U+FFFD).
std::string html_escape(std::string_view text);

// Bytes A-Z a-z 0-9 - . _ ~ kept, every other byte "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// "%" and two hexadecimal digits become that byte; anything else stays. The result is read as
// UTF-8 with invalid sequences replaced.
std::string percent_decode(std::string_view text);

}  // namespace veldrune
