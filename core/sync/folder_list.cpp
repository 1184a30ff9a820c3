#include "core/sync/folder_list.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/sync/share_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace veldrune {
namespace {

// Folders of the system and of installed programs, shared by every user; syncing them, or a
// folder holding one, would spread changes to files the system depends on. The macOS places
// come first, then the Linux folders with the same role. "/tmp" is left out on purpose: it
// is every user's scratch space, and "/root" is the administrator's home folder, whose own
// guards apply when it is the home folder here.
constexpr std::array<std::string_view, 8> kMacSystemFolders = {
    "/System", "/Library", "/usr", "/bin", "/sbin", "/private", "/Applications", "/Volumes"};
// "/media" and "/mnt" hold other drives, as "/Volumes" does.
constexpr std::array<std::string_view, 14> kLinuxSystemFolders = {
    "/etc", "/proc", "/sys", "/dev",  "/boot", "/lib",   "/lib64",
    "/var", "/opt",  "/run", "/snap", "/srv",  "/media", "/mnt"};
// Per-user program settings and data inside the home folder.
constexpr std::string_view kMacHomeLibrary = "Library";
constexpr std::array<std::string_view, 2> kLinuxHomeProgramFolders = {".config", ".local"};

std::string join_under(const std::string& folder, std::string_view name) {
  return folder == "/" ? fmt::format("/{}", name) : fmt::format("{}/{}", folder, name);
}

// The folders check_sync_folder refuses to overlap, in the order they are tested.
std::vector<std::string> system_folders(const std::optional<std::string>& clean_home) {
  std::vector<std::string> out(kMacSystemFolders.begin(), kMacSystemFolders.end());
  if (clean_home) out.push_back(join_under(*clean_home, kMacHomeLibrary));
  out.insert(out.end(), kLinuxSystemFolders.begin(), kLinuxSystemFolders.end());
  if (clean_home) {
    for (std::string_view name : kLinuxHomeProgramFolders) {
      out.push_back(join_under(*clean_home, name));
    }
  }
  return out;
}

// The text after its first `units` UTF-16 units. Case-insensitive equality can pair texts of
// different byte lengths ("ı" and "I"), so a prefix matched that way is cut by units.
std::string_view drop_utf16_units(std::string_view text, std::size_t units) {
  std::size_t pos = 0;
  std::size_t seen = 0;
  while (pos < text.size() && seen < units) seen += next_utf8(text, pos) >= 0x10000 ? 2 : 1;
  return text.substr(pos);
}

std::optional<struct stat> status_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The path itself or its nearest ancestor that exists, with its status.
std::optional<std::pair<std::string, struct stat>> nearest_existing(std::string path) {
  for (;;) {
    if (auto st = status_of(path)) return std::pair(path, *st);
    if (path == "/") return std::nullopt;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// The folder where the file system holding the existing folder `path` is mounted.
std::string mount_point_of(std::string path, dev_t device) {
  while (path != "/") {
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    auto st = status_of(parent);
    if (!st || st->st_dev != device) break;
    path = parent;
  }
  return path;
}

// A folder on another drive than the home folder (another file system, told by its device
// number): the mount point of that drive, else none. Nothing is said when the home folder
// cannot be looked at.
std::optional<std::string> other_drive(const std::string& folder, const std::string& home) {
  auto home_status = status_of(home);
  auto existing = nearest_existing(folder);
  if (!home_status || !existing || existing->second.st_dev == home_status->st_dev) {
    return std::nullopt;
  }
  return mount_point_of(existing->first, existing->second.st_dev);
}

std::optional<std::string> overlapping_synced_folder(const std::string& folder,
                                                     const std::vector<SyncFolder>& folders) {
  for (const SyncFolder& synced : folders) {
    if (is_blank(synced.path)) continue;
    if (is_same_or_inside(synced.path, folder)) {
      std::optional<std::string> clean = clean_folder_path(synced.path);
      if (clean && eq_ignore_case_utf16(*clean, folder)) {
        return fmt::format("That folder is already synced as \"{}\".", synced.label);
      }
      return fmt::format("That folder is inside \"{}\", which is already synced.", synced.label);
    }
    if (is_same_or_inside(folder, synced.path)) {
      return fmt::format("That folder contains \"{}\", which is already synced.", synced.label);
    }
  }
  return std::nullopt;
}

std::expected<std::vector<SyncFolder>, std::string> parse_folders_file(const fs::path& path) {
  std::expected<std::string, std::string> text = read_file(path);
  if (!text) return std::unexpected(text.error());
  std::expected<nlohmann::json, std::string> value = parse_json(*text);
  if (!value) return std::unexpected(value.error());
  if (value->is_null()) return std::vector<SyncFolder>{};
  if (!value->is_array()) return std::unexpected("not an array");
  return read_local_folders(*value);
}

}  // namespace

fs::path folders_json_path(const fs::path& sync_dir) { return sync_dir / "folders.json"; }

fs::path index_json_path(const fs::path& sync_dir, std::string_view id) {
  return fs::path(fmt::format("{}/{}.json", (sync_dir / "index").string(), id));
}

fs::path index_root_path(const fs::path& sync_dir, std::string_view id) {
  return fs::path(fmt::format("{}/{}.root", (sync_dir / "index").string(), id));
}

std::expected<std::vector<SyncFolder>, std::string> read_local_folders(
    const nlohmann::json& array) {
  if (!array.is_array()) return std::unexpected("not an array");
  std::vector<SyncFolder> folders;
  folders.reserve(array.size());
  for (const nlohmann::json& element : array) {
    if (!element.is_object()) return std::unexpected("folder: not an object");
    SyncFolder folder;
    for (auto [key, field] : {std::pair{"id", &folder.id}, std::pair{"label", &folder.label},
                              std::pair{"path", &folder.path}, std::pair{"rel", &folder.rel}}) {
      auto text = json_nullable_str_or(element, key, std::string());
      if (!text) return std::unexpected(text.error());
      *field = text->value_or("");
    }
    folders.push_back(std::move(folder));
  }
  return folders;
}

std::expected<void, std::string> save_folders_json(const fs::path& sync_dir,
                                                   const std::vector<SyncFolder>& folders) {
  J array = J::array();
  for (const SyncFolder& folder : folders) {
    array.push(J::object()
                   .f("id", folder.id)
                   .f("label", folder.label)
                   .f("path", folder.path)
                   .f("rel", folder.rel));
  }
  return write_file_atomic(folders_json_path(sync_dir), json_to_pretty_text(array));
}

std::vector<SyncFolder> load_folders_file(const fs::path& sync_dir,
                                          const std::function<void(const std::string&)>& log) {
  fs::path path = folders_json_path(sync_dir);
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return {};
  std::expected<std::vector<SyncFolder>, std::string> folders = parse_folders_file(path);
  if (folders) return std::move(*folders);
  fs::path broken = path;
  broken += ".broken";
  fs::rename(path, broken, ec);
  log(fmt::format("[Sync] folders.json unreadable, kept as folders.json.broken: {}",
                  folders.error()));
  // The next save would overwrite a file that could not be moved aside: say so.
  if (ec) log(fmt::format("[Sync] folders.json could not be renamed: {}", ec.message()));
  return {};
}

std::optional<std::string> check_sync_folder(std::string_view path,
                                             const std::optional<std::string>& own_folder,
                                             const std::vector<SyncFolder>& folders,
                                             const std::optional<std::string>& home) {
  if (is_blank(path)) return "No folder was chosen.";
  if (path.front() != '/') return "The folder must be a full path.";
  std::optional<std::string> cleaned = clean_folder_path(path);
  if (!cleaned) return "That is not a valid folder path.";
  const std::string& folder = *cleaned;
  if (folder == "/") return "A whole drive cannot be synced. Choose a folder inside it.";

  std::optional<std::string> clean_home = home ? clean_folder_path(*home) : std::nullopt;
  if (clean_home && eq_ignore_case_utf16(folder, *clean_home)) {
    return "The whole user folder cannot be synced. Choose a folder inside it, such as "
           "Documents.";
  }
  if (home && is_same_or_inside(folder, *home)) {
    return "That folder contains the whole user folder and cannot be synced.";
  }
  if (own_folder &&
      (is_same_or_inside(folder, *own_folder) || is_same_or_inside(*own_folder, folder))) {
    return "That folder holds Veldrune's own data and cannot be synced.";
  }
  for (const std::string& system : system_folders(clean_home)) {
    if (is_same_or_inside(system, folder) || is_same_or_inside(folder, system)) {
      return fmt::format("System and program folders cannot be synced ({}).", system);
    }
  }
  if (clean_home) {
    if (auto drive = other_drive(folder, *clean_home)) {
      return fmt::format("System and program folders cannot be synced ({}).", *drive);
    }
  }
  if (std::optional<std::string> overlap = overlapping_synced_folder(folder, folders)) {
    return overlap;
  }
  std::error_code ec;
  fs::file_status status = fs::status(folder, ec);
  if (!ec && fs::exists(status) && !fs::is_directory(status)) {
    return "That is a file, not a folder.";
  }
  return std::nullopt;
}

bool is_same_or_inside(std::string_view outer, std::string_view inner) {
  if (is_blank(outer) || is_blank(inner)) return false;
  std::optional<std::string> clean_outer = clean_folder_path(outer);
  std::optional<std::string> clean_inner = clean_folder_path(inner);
  if (!clean_outer || !clean_inner) return false;
  if (eq_ignore_case_utf16(*clean_outer, *clean_inner)) return true;
  // The root already ends with "/"; appending another would make it contain nothing.
  if (*clean_outer != "/") *clean_outer += '/';
  return starts_with_ignore_case(*clean_inner, *clean_outer);
}

std::optional<std::string> relative_path_within(std::string_view path,
                                                const std::optional<std::string>& base) {
  if (!base || !is_same_or_inside(*base, path)) return std::nullopt;
  std::optional<std::string> clean_base = clean_folder_path(*base);
  std::optional<std::string> clean_path = clean_folder_path(path);
  if (!clean_base || !clean_path) return std::nullopt;
  std::string_view rest = drop_utf16_units(*clean_path, utf16_len(*clean_base));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest == "." || rest.starts_with("..")) return std::nullopt;
  if (!is_safe_relative_path(rest)) return std::nullopt;
  return std::string(rest);
}

}  // namespace veldrune
