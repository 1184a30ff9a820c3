#include "daemon/signin/login_seat.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

#include "core/files.hpp"

namespace veldrune {
namespace {

constexpr uid_t kFirstUserId = 1000;

// The value of "KEY=value" in a logind state file.
std::optional<std::string> env_file_value(const std::filesystem::path& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

std::optional<uid_t> parse_uid(std::string_view text) {
  uid_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool plain_session_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

bool user_signed_in_at_seat(const std::filesystem::path& logind_root) {
  auto active = env_file_value(logind_root / "seats" / "seat0", "ACTIVE");
  if (!active || !plain_session_name(*active)) return false;
  auto session = logind_root / "sessions" / *active;
  auto kind = env_file_value(session, "CLASS");
  return kind && *kind == "user";
}

std::vector<HomeFolder> password_homes() {
  std::vector<HomeFolder> out;
  std::set<std::filesystem::path> seen;
  ::setpwent();
  while (passwd* entry = ::getpwent()) {
    if (entry->pw_uid < kFirstUserId || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') {
      continue;
    }
    std::filesystem::path home = entry->pw_dir;
    struct stat st {};
    if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != entry->pw_uid) {
      continue;
    }
    if (seen.insert(home).second) out.push_back({home, entry->pw_uid});
  }
  ::endpwent();
  return out;
}

std::vector<HomeFolder> homes_in(const std::filesystem::path& root) {
  std::vector<HomeFolder> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back({entry.path(), st.st_uid});
  }
  return out;
}

bool is_engine_command(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  std::string program = std::filesystem::path(args[0]).filename().string();
  if (program != "veldrune-agent" && program != "veldruned") return false;
  return args.size() == 1 || args[1] == "run";
}

bool user_runs_engine(uid_t user, const std::filesystem::path& proc_root) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc_root, ec)) {
    const std::string pid = entry.path().filename().string();
    if (!parse_uid(pid)) continue;
    // "Uid:\treal\teffective\tsaved\tfs"
    std::optional<std::string> real;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0) {
        real = line.substr(4);
        break;
      }
    }
    if (!real) continue;
    std::istringstream fields(*real);
    std::string first;
    fields >> first;
    if (parse_uid(first) != user) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string arg;
    for (char c : bytes) {
      if (c == '\0') {
        args.push_back(std::move(arg));
        arg.clear();
      } else {
        arg.push_back(c);
      }
    }
    if (!arg.empty()) args.push_back(std::move(arg));
    if (is_engine_command(args)) return true;
  }
  return false;
}

}  // namespace veldrune
