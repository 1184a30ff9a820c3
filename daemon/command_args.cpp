#include "daemon/command_args.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace veldrune {

CommandArgs parse_command_args(const std::optional<std::string>& text) {
  std::string source = text && !is_blank(*text) ? *text : "{}";
  auto parsed = parse_json(source);
  if (!parsed || !parsed->is_object()) return {};
  CommandArgs args;
  struct Member {
    const char* key;
    std::optional<std::string> CommandArgs::*field;
  };
  static constexpr Member members[] = {
      {"rid", &CommandArgs::rid},         {"id", &CommandArgs::id},
      {"label", &CommandArgs::label},     {"rel", &CommandArgs::rel},
      {"path", &CommandArgs::path},       {"tools", &CommandArgs::tools},
      {"monitor", &CommandArgs::monitor}, {"key", &CommandArgs::key},
      {"plan", &CommandArgs::plan}};
  for (const auto& [key, field] : members) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return {};
    args.*field = it->get<std::string>();
  }
  return args;
}

bool is_true(const std::string& text) {
  std::string trimmed = trim_text(text);
  if (trimmed.size() != 4) return false;
  std::string lower;
  for (char c : trimmed) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == "true";
}

}  // namespace veldrune
