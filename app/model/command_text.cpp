#include "app/model/command_text.hpp"

#include <fmt/format.h>

#include <QUuid>
#include <cmath>
#include <cstdlib>

namespace veldrune::app {

std::string new_request_id() {
  return QUuid::createUuid().toString(QUuid::Id128).left(12).toLower().toStdString();
}

std::string command_line(const std::string& name, const Json& fields) {
  std::string text = "{}";
  if (fields.is_object()) {
    try {
      // nlohmann keeps object members in key order, so the text is sorted at every level.
      text = fields.dump();
    } catch (const Json::exception&) {
      text = "{}";  // text that is not UTF-8 cannot be written as JSON
    }
  }
  return name + ":" + text;
}

std::string formatBytes(std::int64_t bytes) {
  std::uint64_t magnitude =
      bytes < 0 ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
  std::string sign = bytes < 0 ? "-" : "";
  if (magnitude == 1) return sign + "1 byte";
  if (magnitude < 1000) return sign + std::to_string(magnitude) + " bytes";
  // Kilobytes are whole, megabytes have one decimal, larger units two; trailing zeros go.
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  static constexpr int kDecimals[] = {0, 1, 2, 2, 2, 2};
  double value = static_cast<double>(magnitude) / 1000;
  int unit = 0;
  while (unit < 5 &&
         std::round(value * std::pow(10, kDecimals[unit])) / std::pow(10, kDecimals[unit]) >=
             1000) {
    value /= 1000;
    ++unit;
  }
  std::string number = fmt::format("{:.{}f}", value, kDecimals[unit]);
  if (number.find('.') != std::string::npos) {
    number.erase(number.find_last_not_of('0') + 1);
    if (number.back() == '.') number.pop_back();
  }
  return sign + number + " " + kUnits[unit];
}

}  // namespace veldrune::app
