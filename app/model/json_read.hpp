// The application's tolerant JSON readers. The engine writes the JSON, the application only
// reads it, so every member may be missing, null or of an unexpected kind. Three pieces:
//
// - `read_value` overloads: one per value kind (text, flag, integer, decimal, list, map) and
//   one per record type (declared beside the record). A list or a map reads all or nothing.
// - `Keys`: one object read member by member, each member with its own default.
// - `Strict`: one object whose members are required or optional; any failure fails it.
//
// A JSON null counts as missing wherever a member may be missing and as the wrong kind
// everywhere else (in a list, as a map value, or given straight to `read_value`).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldrune::app {

using Json = nlohmann::json;

// Parses JSON text without exceptions; none for malformed text.
std::optional<Json> parse_json(std::string_view bytes);

bool read_value(const Json& value, std::string& out);   // a JSON string
bool read_value(const Json& value, bool& out);          // true or false only
bool read_value(const Json& value, std::int64_t& out);  // integral and within 64 bits: 7, 7.0
bool read_value(const Json& value, double& out);        // any JSON number

template <class T>
bool read_value(const Json& value, std::vector<T>& out) {
  if (!value.is_array()) return false;
  std::vector<T> items;
  items.reserve(value.size());
  for (const Json& element : value) {
    T item{};
    if (!read_value(element, item)) return false;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return true;
}

template <class T>
bool read_value(const Json& value, std::map<std::string, T>& out) {
  if (!value.is_object()) return false;
  std::map<std::string, T> items;
  for (const auto& [key, element] : value.items()) {
    T item{};
    if (!read_value(element, item)) return false;
    items.emplace(key, std::move(item));
  }
  out = std::move(items);
  return true;
}

// One element of a list read on its own: `value` is absent when the element does not read.
template <class T>
struct Lossy {
  std::optional<T> value;
};

template <class T>
bool read_value(const Json& value, Lossy<T>& out) {
  T item{};
  if (read_value(value, item)) {
    out.value = std::move(item);
  } else {
    out.value.reset();
  }
  return true;
}

// A read-only view of one JSON object for tolerant reading.
class Keys {
 public:
  // A view of `value` when it is an object, else none.
  static std::optional<Keys> of(const Json& value);
  static std::optional<Keys> of(const Json&& value) = delete;  // a view must not outlive it

  // The member, or nullptr when it is missing or null.
  const Json* find(const char* key) const;

  // The member read as T, or `fallback` when it is missing, null or does not read.
  template <class T>
  T get(const char* key, T fallback) const {
    if (const Json* member = find(key)) {
      T out{};
      if (read_value(*member, out)) return out;
    }
    return fallback;
  }

  // The member read as T, or none when it is missing, null or does not read.
  template <class T>
  std::optional<T> maybe(const char* key) const {
    if (const Json* member = find(key)) {
      T out{};
      if (read_value(*member, out)) return out;
    }
    return std::nullopt;
  }

  // The member as a decimal; 0 when it is missing, null or not a number.
  double number(const char* key) const;

  // The elements of the member that read as T, in order; a member that is not an array
  // gives an empty list.
  template <class T>
  std::vector<T> list(const char* key) const {
    std::vector<T> items;
    const Json* member = find(key);
    if (!member || !member->is_array()) return items;
    for (const Json& element : *member) {
      Lossy<T> lossy;
      read_value(element, lossy);
      if (lossy.value) items.push_back(std::move(*lossy.value));
    }
    return items;
  }

 private:
  explicit Keys(const Json& object) : object_(&object) {}
  const Json* object_;
};

// Reads one object by the strict rule: a required member must be present, not null and of
// its kind; an optional member may be missing or null but not of the wrong kind.
class Strict {
 public:
  explicit Strict(const Json& value) : object_(value.is_object() ? &value : nullptr) {}

  template <class T>
  void required(const char* key, T& out) {
    const Json* member = find(key);
    if (!member || !read_value(*member, out)) ok_ = false;
  }

  template <class T>
  void optional(const char* key, std::optional<T>& out) {
    out.reset();
    const Json* member = find(key);
    if (!member) return;
    T item{};
    if (read_value(*member, item)) {
      out = std::move(item);
    } else {
      ok_ = false;
    }
  }

  bool ok() const { return object_ != nullptr && ok_; }

 private:
  const Json* find(const char* key) const;

  const Json* object_;
  bool ok_ = true;
};

}  // namespace veldrune::app
