// UTF-8 walking shared by the JSON writer and the text rules. Invalid sequences decode as
// U+FFFD one byte at a time, so walking never fails and always advances.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veldrune {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at `pos` and advances `pos` past it. Overlong forms, surrogates
// and values above U+10FFFF are invalid.
char32_t next_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of one character (surrogates and out-of-range values as U+FFFD).
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view text);

// No byte of the text is above 0x7F (so it reads the same as UTF-8 and as Latin-1).
bool is_ascii(std::string_view text);
// How many bytes at the start of the text are ASCII; checks eight bytes at a time, for texts of
// megabytes that are mostly ASCII.
std::size_t ascii_prefix_length(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// A text from the network as it may appear in a log line: its first 64 bytes, valid UTF-8,
// control characters as "?", so one line stays one line.
std::string loggable_text(std::string_view text);

}  // namespace veldrune
