// Copied files as they travel between computers: the file offer (what was copied, how many
// files and bytes, and the id under which the copying computer serves them), the names that
// may travel, the relative paths a request may name, and the entries of a copy's list.
// Pure rules without state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldrune {
class J;
}

namespace veldrune {

// One copied item: a file or a folder with everything in it.
struct FileOfferItem {
  std::string name;  // unique within the offer without regard to ASCII case
  bool is_dir = false;
  std::uint64_t size = 0;   // a file's length; a folder's regular files summed, at any depth
  std::uint64_t files = 0;  // 1 for a file; a folder's regular files, at any depth
};

// What the clipboard service sends instead of the files, and what the platform puts on the
// clipboard as a promise. The platform reads only the items, the file count and the total.
struct FileOffer {
  std::vector<FileOfferItem> items{};
  std::uint64_t file_count = 0;   // "files"
  std::uint64_t total_bytes = 0;  // "bytes"
  std::string offer_id{};         // "offer": 1 to 64 ASCII letters and digits
  std::string node_id{};          // "node": the copying computer
  std::string machine{};          // "machine": its name
};

// Offers list at most this many items; a received offer's further items are ignored.
inline constexpr std::size_t kMaxOfferItems = 10000;

// The compact JSON text: "v", "offer", "node", "machine", "items" (each "name", "dir",
// "size", "files"), "bytes", "files".
std::string file_offer_text(const FileOffer& offer);

// A received offer (payload decoded leniently as UTF-8), or none when the text does not
// parse, the offer id is not 1 to 64 ASCII letters and digits, "items" is not an array, an
// item's name is not portable, or no item is left. Missing or mistyped fields read as empty
// or 0; "v" is not read.
std::optional<FileOffer> read_file_offer(std::string_view payload);

// The only item's name, else "{n} items".
std::string items_summary(const std::vector<FileOfferItem>& items);

// A name every file system of the installation can hold: not empty, ".", ".."; at most 255
// bytes of valid UTF-8; not ending in "." or " "; no control characters (below U+0020 and
// U+007F..U+009F) and none of  " * / : < > ? \ |; and no reserved device name (CON, PRN,
// AUX, NUL, COM1..COM9, LPT1..LPT9 in any ASCII case) before the first ".".
bool is_portable_file_name(std::string_view name);

// The components of a relative path a peer names inside a copy: 1 to 4,096 bytes, no
// leading "/", no "\", components separated by single "/" and each portable.
std::optional<std::vector<std::string>> split_offer_path(std::string_view path);

// The names the items get in an offer, in order: a name an earlier item already has
// (ignoring ASCII case) becomes "stem (n).ext" (split at the first "." that is not the
// first character) or "name (n)", with the smallest n from 2 on that is still free.
std::vector<std::string> unique_item_names(const std::vector<std::string>& names);

// One line of a copy's list.
struct CopyEntry {
  std::string path;  // starts with the item name; "/" between components
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds since 1970, 0 when unknown
  bool dir = false;
  bool operator==(const CopyEntry&) const = default;
};

// The "files" object of a clip_list reply: the key is the path, the value {"p", "size",
// "mtime", "dir"}.
J copy_entries_json(const std::vector<CopyEntry>& entries);
// The entries of a received "files" object in its order: members whose value is not an
// object or whose "p" split_offer_path refuses are skipped; a missing "size" or "mtime"
// reads 0, a missing "dir" false.
std::vector<CopyEntry> read_copy_entries(const J& files);

// True when the path lies inside the folder, compared component by component from the start
// (the folder itself counts as inside).
bool path_is_within(std::string_view path, std::string_view folder);

}  // namespace veldrune
