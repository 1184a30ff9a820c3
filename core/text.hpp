// Text rules every computer applies the same way: case-insensitive comparison of names and
// ids, lengths in UTF-16 code units, white space, and reading text files that may start with
// a byte-order mark. Texts are UTF-8; an invalid byte counts as one character (U+FFFD) of
// its own. Case mapping and White_Space come from ICU's root locale, never the user's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veldrune {

// The character's lower-case form when that form is a single character; otherwise (no
// mapping, or a lower case of several characters such as U+0130) the character itself.
char32_t to_lower_char(char32_t c);

// The text with every character replaced by `to_lower_char` of it.
std::string to_lower_text(std::string_view text);

// Comparison of node ids, machine names and folder names: ASCII case folding first, then
// character by character through `to_lower_char`.
bool eq_ignore_case(std::string_view a, std::string_view b);

// Ordinal comparison of file and folder names per UTF-16 code unit, each unit mapped to its
// upper-case form when that form is a single unit (surrogates unchanged). Differs from
// `eq_ignore_case` where case forms are not one-to-one: here "ı" equals "I" and the Kelvin
// sign does not equal "k"; characters above U+FFFF match only themselves.
bool eq_ignore_case_utf16(std::string_view a, std::string_view b);
// The text with each UTF-16 unit upper-cased as eq_ignore_case_utf16 does: a key under which
// texts equal in that sense meet.
std::string to_upper_utf16(std::string_view text);
// Ordinal order of the texts' UTF-16 code units (differs from byte order above U+FFFF).
bool less_utf16(std::string_view a, std::string_view b);
// Ordinal order after upper-casing each unit, ties broken by less_utf16.
bool less_ignore_case_utf16(std::string_view a, std::string_view b);

// Length in UTF-16 code units: a character above U+FFFF counts 2.
std::size_t utf16_len(std::string_view text);

// The longest prefix of whole characters whose `utf16_len` is at most `n`.
std::string truncate_utf16(std::string_view text, std::size_t n);

// True when the text is empty or holds only Unicode White_Space characters.
bool is_blank(std::string_view text);

// The text without Unicode White_Space characters at either end.
std::string trim_text(std::string_view text);
// The same without copying: a view into the text.
std::string_view trim_view(std::string_view text);
// Unicode White_Space.
bool is_unicode_white_space(char32_t c);

// The text with A-Z turned into a-z and every other byte unchanged.
std::string ascii_lower(std::string_view text);
// Equal after ascii_lower of both.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// The text of a file's bytes: a UTF-8 BOM is dropped; FF FE / FE FF select UTF-16 little- /
// big-endian for the rest (a trailing odd byte is ignored); anything else is UTF-8. Invalid
// UTF-8 and unpaired surrogates become U+FFFD. Never fails.
std::string decode_text(std::string_view bytes);

}  // namespace veldrune
