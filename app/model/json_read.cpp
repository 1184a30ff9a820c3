#include "app/model/json_read.hpp"

#include <cmath>
#include <limits>

namespace veldrune::app {

std::optional<Json> parse_json(std::string_view bytes) {
  // The parser stops at a NUL byte and would take "{}\0junk" for "{}"; JSON text has none.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  Json parsed = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

bool read_value(const Json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get_ref<const std::string&>();
  return true;
}

bool read_value(const Json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

bool read_value(const Json& value, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    out = static_cast<std::int64_t>(number);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return true;
  }
  if (value.is_number_float()) {
    // 2^63 is exactly representable; every double below it that is whole fits.
    constexpr double kLimit = 9223372036854775808.0;
    double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) return false;
    if (number < -kLimit || number >= kLimit) return false;
    out = static_cast<std::int64_t>(number);
    return true;
  }
  return false;
}

bool read_value(const Json& value, double& out) {
  if (!value.is_number()) return false;
  out = value.get<double>();
  return true;
}

std::optional<Keys> Keys::of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  return Keys(value);
}

static const Json* member_of(const Json* object, const char* key) {
  if (!object) return nullptr;
  auto it = object->find(key);
  if (it == object->end() || it->is_null()) return nullptr;
  return &*it;
}

const Json* Keys::find(const char* key) const { return member_of(object_, key); }

double Keys::number(const char* key) const {
  const Json* member = find(key);
  if (!member || !member->is_number()) return 0;
  return member->get<double>();
}

const Json* Strict::find(const char* key) const { return member_of(object_, key); }

}  // namespace veldrune::app
