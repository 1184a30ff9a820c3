// Command lines for the engine's pipe: a word, ":" and a compact JSON object with sorted keys
// (nested keys too), with or without a request id; and request ids themselves.
#pragma once

#include <cstdint>
#include <string>

#include "app/model/json_read.hpp"

namespace veldrune::app {

// 12 lowercase hexadecimal characters from a new random UUID.
std::string new_request_id();

// name + ":" + the fields as compact JSON with sorted keys; "{}" when they cannot be written.
std::string command_line(const std::string& name, const Json& fields);

// A byte count for display in decimal units: "0 bytes", "1 byte", "532 KB", "1.5 MB", "2.25 GB".
std::string formatBytes(std::int64_t bytes);

}  // namespace veldrune::app
