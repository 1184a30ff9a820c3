#include "core/unicode_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace veldrune::unicode {
namespace {

// ICU's headers rename each function after the library's version (u_toupper_72); the
// library's file carries the same number.
#define VELDRUNE_TEXT(x) #x
#define VELDRUNE_NAME(x) VELDRUNE_TEXT(x)
constexpr const char* kLibrary = "libicuuc.so." VELDRUNE_NAME(U_ICU_VERSION_MAJOR_NUM);

void* library() {
  static void* const handle = [] {
    void* opened = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (opened == nullptr) {
      const char* error = ::dlerror();
      std::fprintf(stderr, "Cannot load %s: %s\n", kLibrary, error ? error : "unknown error");
      std::abort();
    }
    return opened;
  }();
  return handle;
}

template <class Function>
Function find(const char* name) {
  void* found = ::dlsym(library(), name);
  if (found == nullptr) {
    std::fprintf(stderr, "%s has no %s\n", kLibrary, name);
    std::abort();
  }
  return reinterpret_cast<Function>(found);
}

}  // namespace

// Each function looks ICU's up once.
#define VELDRUNE_ICU(ret, ours, theirs, params, args)                        \
  ret ours params {                                                          \
    static const auto real = find<decltype(&theirs)>(VELDRUNE_NAME(theirs)); \
    return real args;                                                        \
  }

VELDRUNE_ICU(UBool, has_binary_property, u_hasBinaryProperty, (UChar32 c, UProperty which),
             (c, which))
VELDRUNE_ICU(UBool, is_white_space, u_isUWhiteSpace, (UChar32 c), (c))
VELDRUNE_ICU(UChar32, simple_upper, u_toupper, (UChar32 c), (c))
VELDRUNE_ICU(int32_t, full_upper, u_strToUpper,
             (UChar * dest, int32_t capacity, const UChar* src, int32_t length, const char* locale,
              UErrorCode* status),
             (dest, capacity, src, length, locale, status))
VELDRUNE_ICU(int32_t, full_lower, u_strToLower,
             (UChar * dest, int32_t capacity, const UChar* src, int32_t length, const char* locale,
              UErrorCode* status),
             (dest, capacity, src, length, locale, status))
VELDRUNE_ICU(UChar*, from_utf8, u_strFromUTF8WithSub,
             (UChar * dest, int32_t capacity, int32_t* length, const char* src, int32_t src_length,
              UChar32 substitute, int32_t* substitutions, UErrorCode* status),
             (dest, capacity, length, src, src_length, substitute, substitutions, status))
VELDRUNE_ICU(int32_t, compare, u_strCompare,
             (const UChar* a, int32_t a_length, const UChar* b, int32_t b_length,
              UBool code_point_order),
             (a, a_length, b, b_length, code_point_order))

}  // namespace veldrune::unicode
