// ICU's character library, opened the first time a character beyond ASCII needs it. Most text
// the engine compares and sorts (computer ids, addresses, names, keys) is ASCII, which the
// callers handle themselves; the library and its relocation cost an idle engine about 0.7 MiB
// of memory that such text never uses. The functions below are ICU's own of the same
// signature (the headers declare them, so the compiler checks each call); the library is
// part of every installation, so a library that cannot be opened ends the process with the
// loader's reason.
#pragma once

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace veldrune::unicode {

UBool has_binary_property(UChar32 c, UProperty which);
UBool is_white_space(UChar32 c);
UChar32 simple_upper(UChar32 c);
int32_t full_upper(UChar* dest, int32_t capacity, const UChar* src, int32_t length,
                   const char* locale, UErrorCode* status);
int32_t full_lower(UChar* dest, int32_t capacity, const UChar* src, int32_t length,
                   const char* locale, UErrorCode* status);
UChar* from_utf8(UChar* dest, int32_t capacity, int32_t* length, const char* src,
                 int32_t src_length, UChar32 substitute, int32_t* substitutions,
                 UErrorCode* status);
int32_t compare(const UChar* a, int32_t a_length, const UChar* b, int32_t b_length,
                UBool code_point_order);

}  // namespace veldrune::unicode
