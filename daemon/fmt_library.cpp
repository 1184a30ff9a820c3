// The formatting library's compiled half, built into both halves of veldrune-agent (see
// CMakeLists.txt): the packaged shared library would bring the shared C++ runtime with it.
// These are the library's own out-of-line definitions, from its installed headers; the
// templates among them are instantiated here for what the program formats.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;

}  // namespace detail
FMT_END_NAMESPACE
