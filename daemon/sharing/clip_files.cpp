#include "daemon/sharing/clip_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>

#include "core/clip/copied_files.hpp"
#include "core/files.hpp"
#include "core/peers/peer_client.hpp"
#include "core/safe_path.hpp"
#include "core/sync/share_text.hpp"
#include "core/utf8.hpp"
#include "daemon/sharing/file_bytes.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kNoticeBytes = 20 << 20;
constexpr std::uint64_t kSpareBytes = 16 << 20;
constexpr auto kProgressEvery = 250ms;
constexpr auto kListTimeout = 30s;
constexpr auto kGetTimeout = 60s;
constexpr std::size_t kMaxTransfers = 10;

constexpr const char* kCopyGone = "That copy is no longer available. Copy it again.";
constexpr const char* kNotInCopy = "not part of that copy";

std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == "/" ? std::string() : std::string(name);
}

// Failures of a walk below an item that say the path is not in the copy, as opposed to
// failures of reading what is there.
bool means_not_in_copy(int err) {
  return err == ENOENT || err == ELOOP || err == ENOTDIR || err == EISDIR || err == EINVAL;
}

std::optional<std::uint64_t> statvfs_free_bytes(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace

fs::path pasted_folder(const fs::path& data_dir) { return data_dir / "Pasted"; }

void remove_old_pastes(const fs::path& data_dir, std::chrono::seconds max_age) {
  std::error_code ec;
  fs::directory_iterator it(pasted_folder(data_dir), ec);
  if (ec) return;
  const std::time_t now = std::time(nullptr);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    if (!S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
    if (now - info.st_mtim.tv_sec <= max_age.count()) continue;
    std::error_code removed;
    if (S_ISLNK(info.st_mode)) {
      fs::remove(it->path(), removed);
    } else {
      fs::remove_all(it->path(), removed);
    }
  }
}

std::shared_ptr<ClipFiles> ClipFiles::create(ClipFilesParts parts) {
  if (!parts.free_bytes) parts.free_bytes = statvfs_free_bytes;
  if (!parts.now) parts.now = SteadyClock::now;
  return std::shared_ptr<ClipFiles>(new ClipFiles(std::move(parts)));
}

// ---- the copying side ----

std::optional<FileOffer> ClipFiles::register_local_copy(const std::vector<std::string>& paths) {
  const std::string pasted = normalize_path(pasted_folder(parts_.data_dir).string())
                                 .value_or(pasted_folder(parts_.data_dir).string());
  const bool only_pasted = std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
    auto clean = normalize_path(p);
    return clean && path_is_within(*clean, pasted);
  });
  if (only_pasted) return std::nullopt;

  std::vector<std::string> names;
  std::vector<std::string> sources;
  for (const std::string& path : paths) {
    std::string name = sanitize_utf8(last_component(path));
    if (!is_portable_file_name(name)) continue;
    names.push_back(std::move(name));
    sources.push_back(path);
  }
  names = unique_item_names(names);

  LocalCopy copy;
  FileOffer offer;
  for (std::size_t i = 0; i < names.size(); ++i) {
    copy.items.push_back({names[i], sources[i]});
    auto listed = copied_item_status(sources[i]);
    if (!listed) continue;
    FileOfferItem item{names[i], false, 0, 0};
    if (is_folder_status(*listed)) {
      auto folder = open_copied_folder(sources[i], *listed);
      if (!folder) continue;
      item.is_dir = true;
      std::vector<CopyEntry> inside;
      collect_offer_files(folder->get(), names[i], inside);
      for (const CopyEntry& entry : inside) {
        if (entry.dir) continue;
        item.size += entry.size;
        ++item.files;
      }
    } else if (is_file_status(*listed)) {
      item.size = static_cast<std::uint64_t>(listed->st_size);
      item.files = 1;
    } else {
      continue;
    }
    offer.total_bytes += item.size;
    offer.file_count += item.files;
    offer.items.push_back(std::move(item));
  }
  if (offer.items.empty()) return std::nullopt;

  offer.offer_id = random_hex(8);
  copy.offer_id = offer.offer_id;
  copy.registered = parts_.now();
  {
    std::lock_guard lock(local_copy_lock_);
    local_copy_ = std::move(copy);
  }
  if (parts_.own_names) std::tie(offer.node_id, offer.machine) = parts_.own_names();
  return offer;
}

std::optional<std::vector<LocalCopyItem>> ClipFiles::find_local_copy(
    const std::string& offer_id) const {
  std::lock_guard lock(local_copy_lock_);
  if (!local_copy_ || local_copy_->offer_id != offer_id) return std::nullopt;
  if (parts_.now() - local_copy_->registered >= parts_.copy_lifetime) return std::nullopt;
  return local_copy_->items;
}

std::vector<HandlerRegistration> ClipFiles::handlers() {
  std::weak_ptr<const ClipFiles> weak = shared_from_this();
  using Member = IoResult<> (ClipFiles::*)(PeerSession&, const WireMessage&) const;
  auto wrap = [weak](Member member) -> PeerHandler {
    return [weak, member](PeerSession& session, const WireMessage& request) -> IoResult<> {
      auto self = weak.lock();
      if (!self) return session.send(WireMessage::error("stopping"));
      return (self.get()->*member)(session, request);
    };
  };
  return {{"clip_list", kAccessClipboard, wrap(&ClipFiles::handle_clip_list)},
          {"clip_get", kAccessClipboard, wrap(&ClipFiles::handle_clip_get)}};
}

IoResult<> ClipFiles::handle_clip_list(PeerSession& session, const WireMessage& request) const {
  auto items = request.id ? find_local_copy(*request.id) : std::nullopt;
  if (!items) return session.send(WireMessage::error(kCopyGone));
  std::vector<CopyEntry> entries;
  for (const LocalCopyItem& item : *items) {
    auto listed = copied_item_status(item.source);
    if (!listed) continue;
    if (is_folder_status(*listed)) {
      auto folder = open_copied_folder(item.source, *listed);
      if (!folder) continue;
      entries.push_back({item.name, 0, modified_unix_secs(*listed), true});
      collect_offer_files(folder->get(), item.name, entries);
    } else if (is_file_status(*listed)) {
      entries.push_back({item.name, static_cast<std::uint64_t>(listed->st_size),
                         modified_unix_secs(*listed), false});
    }
  }
  WireMessage reply = WireMessage::create("clip_list");
  reply.files = copy_entries_json(entries);
  return session.send(reply);
}

IoResult<> ClipFiles::handle_clip_get(PeerSession& session, const WireMessage& request) const {
  auto items = request.id ? find_local_copy(*request.id) : std::nullopt;
  if (!items) return session.send(WireMessage::error(kCopyGone));
  auto components = request.p ? split_offer_path(*request.p) : std::nullopt;
  if (!components) return session.send(WireMessage::error(kNotInCopy));
  auto item = std::find_if(items->begin(), items->end(), [&](const LocalCopyItem& i) {
    return i.name == components->front();
  });
  if (item == items->end()) return session.send(WireMessage::error(kNotInCopy));

  auto file = open_copied_file(item->source, std::span(*components).subspan(1));
  if (!file) {
    if (means_not_in_copy(file.error())) return session.send(WireMessage::error(kNotInCopy));
    return session.send(
        WireMessage::error(fmt::format("could not read {}: {}", *request.p, errno_text(file.error()))));
  }
  struct stat info {};
  const std::uint64_t size =
      ::fstat(file->get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  WireMessage reply = WireMessage::create("file");
  reply.size = static_cast<std::int64_t>(size);
  if (auto sent = session.send(reply); !sent) return sent;

  auto write = [&session](std::span<const std::uint8_t> bytes) { return session.write_raw(bytes); };
  if (auto sent = send_file_bytes(file->get(), size, write, *request.p + " became shorter",
                                  parts_.before_piece);
      !sent) {
    return sent;
  }
  return session.flush();
}

// ---- the pasting side ----

PasteCallback ClipFiles::make_paste_provider(const IpAddress& sender, const FileOffer& offer) {
  std::weak_ptr<ClipFiles> weak = shared_from_this();
  return [weak, sender, offer]() -> std::expected<std::vector<std::string>, std::string> {
    auto self = weak.lock();
    if (!self) return std::unexpected(std::string("Veldrune is stopping."));
    return self->paste(offer, sender);
  };
}

std::vector<TransferRecord> ClipFiles::transfers() const {
  std::lock_guard lock(transfers_lock_);
  return {transfers_.rbegin(), transfers_.rend()};
}

void ClipFiles::update_record(const std::string& offer_id,
                              const std::function<void(TransferRecord&)>& change) {
  {
    std::lock_guard lock(transfers_lock_);
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const TransferRecord& r) { return r.offer == offer_id; });
    if (it == transfers_.end()) return;
    change(*it);
  }
  changed();
}

namespace {

// One file or folder of the list written below the paste folder. The parent folders of the
// last file are kept open, since lists come sorted and most files share them.
class PasteWriter {
 public:
  explicit PasteWriter(UniqueFd root) : root_(std::move(root)) {}

  // The open folder at the components (made when missing), or the error number.
  std::expected<int, int> folder(std::span<const std::string> components) {
    std::string key;
    for (const std::string& c : components) key += c + "/";
    if (cached_ && key == cached_key_) return cached_.get();
    UniqueFd current;
    int at = root_.get();
    for (const std::string& component : components) {
      auto next = make_child_folder(at, component, 0700);
      if (!next && next.error() == EEXIST) next = open_child_folder(at, component);
      if (!next) return std::unexpected(next.error());
      current = std::move(*next);
      at = current.get();
    }
    if (!current) return root_.get();
    cached_ = std::move(current);
    cached_key_ = std::move(key);
    return cached_.get();
  }

 private:
  UniqueFd root_;
  UniqueFd cached_;
  std::string cached_key_;
};

// The clip_get requests of a paste, sent a few ahead of the replies being read, so that the
// copying computer never waits on this one between two small files. What is sent ahead stays
// far below what the sockets' buffers hold, so sending never waits for a reply to be read.
class FileRequests {
 public:
  FileRequests(PeerSession& session, std::string offer_id, const std::vector<CopyEntry>& entries)
      : session_(session), offer_id_(std::move(offer_id)), entries_(entries) {
    session_.set_timeouts(kGetTimeout);
  }

  // The "file" reply for the entry at `index`, the next file of the list; else the failure.
  std::expected<WireMessage, std::string> reply_for(std::size_t index) {
    if (auto sent = send_ahead(); !sent) return std::unexpected(sent.error());
    if (pending_.empty() || pending_.front().first != index) {
      return std::unexpected(std::string("request out of order"));
    }
    ahead_bytes_ -= pending_.front().second;
    pending_.pop_front();
    auto reply = session_.receive();
    if (!reply) return std::unexpected(reply.error().text);
    if (reply->t == "err") {
      return std::unexpected(reply->err && !reply->err->empty() ? *reply->err
                                                                : std::string("request refused"));
    }
    return std::move(*reply);
  }

 private:
  static constexpr std::size_t kMostAhead = 32;
  static constexpr std::size_t kMostBytesAhead = 8 << 10;

  std::expected<void, std::string> send_ahead() {
    while (next_ < entries_.size() && pending_.size() < kMostAhead) {
      const CopyEntry& entry = entries_[next_];
      if (entry.dir) {
        ++next_;
        continue;
      }
      const std::size_t bytes = entry.path.size() + offer_id_.size() + 64;
      if (!pending_.empty() && ahead_bytes_ + bytes > kMostBytesAhead) break;
      WireMessage get = WireMessage::create("clip_get");
      get.id = offer_id_;
      get.p = entry.path;
      if (auto sent = session_.send(get); !sent) return std::unexpected(sent.error().text);
      pending_.emplace_back(next_, bytes);
      ahead_bytes_ += bytes;
      ++next_;
    }
    return {};
  }

  PeerSession& session_;
  const std::string offer_id_;
  const std::vector<CopyEntry>& entries_;
  std::deque<std::pair<std::size_t, std::size_t>> pending_;  // entry index, request bytes
  std::size_t ahead_bytes_ = 0;
  std::size_t next_ = 0;
};

}  // namespace

std::expected<std::vector<std::string>, std::string> ClipFiles::paste(const FileOffer& offer,
                                                                      const IpAddress& sender) {
  std::lock_guard paste_guard(paste_lock_);
  {
    std::lock_guard lock(pasted_lock_);
    if (auto it = pasted_.find(offer.offer_id); it != pasted_.end()) {
      const bool all_there = std::all_of(it->second.begin(), it->second.end(),
                                         [](const std::string& p) {
                                           std::error_code ec;
                                           return fs::exists(fs::symlink_status(p, ec));
                                         });
      if (all_there) return it->second;
    }
  }
  const std::string title = items_summary(offer.items);
  auto fail = [&](const std::string& why) -> std::unexpected<std::string> {
    update_record(offer.offer_id, [&](TransferRecord& r) {
      r.state = "failed";
      r.error = why;
    });
    notify(fmt::format("Could not paste {} from {}: {}", title, offer.machine, why));
    log(fmt::format("[Clipboard] Paste of {} from {} failed: {}", title, offer.machine, why));
    return std::unexpected(why);
  };

  auto peer = parts_.find_peer ? parts_.find_peer(offer.node_id) : std::nullopt;
  if (!peer || !peer->address || peer->address->ip.canonical() != sender.canonical()) {
    return fail(fmt::format("{} isn't on the network.", offer.machine));
  }
  auto opened = parts_.open_session
                    ? parts_.open_session(*peer)
                    : std::unexpected(std::string("no peer sessions in this build"));
  if (!opened) return fail(fmt::format("could not reach {}: {}", offer.machine, opened.error()));
  PeerSession& session = **opened;

  WireMessage list_request = WireMessage::create("clip_list");
  list_request.id = offer.offer_id;
  auto listed = peer_request(session, list_request, kListTimeout);
  if (!listed) return fail(listed.error());
  if (!listed->files || listed->files->kind() != JKind::object) {
    return fail("the list of copied files could not be read");
  }
  std::vector<CopyEntry> entries = read_copy_entries(*listed->files);
  std::sort(entries.begin(), entries.end(),
            [](const CopyEntry& a, const CopyEntry& b) { return a.path < b.path; });
  std::uint64_t total_bytes = 0, total_files = 0;
  for (const CopyEntry& entry : entries) {
    if (entry.dir) continue;
    // Sizes come from the other computer: a sum that would wrap is as large as can be.
    total_bytes = entry.size > UINT64_MAX - total_bytes ? UINT64_MAX : total_bytes + entry.size;
    ++total_files;
  }

  const fs::path paste_dir = pasted_folder(parts_.data_dir) / offer.offer_id;
  std::error_code ec;
  fs::remove_all(paste_dir, ec);
  if (auto made = make_private_folders(paste_dir); !made) {
    return fail(fmt::format("could not make a folder for the paste: {}", made.error()));
  }
  auto root = open_root_folder(paste_dir.string());
  if (!root) {
    return fail(
        fmt::format("could not make a folder for the paste: {}", errno_text(root.error())));
  }
  if (auto free = parts_.free_bytes(paste_dir);
      free && (*free < kSpareBytes || *free - kSpareBytes < total_bytes)) {
    fs::remove_all(paste_dir, ec);
    return fail(fmt::format("not enough free space ({} MB needed, {} MB free).",
                            total_bytes / (1 << 20) + 1, *free / (1 << 20)));
  }

  {
    std::lock_guard lock(transfers_lock_);
    std::erase_if(transfers_, [&](const TransferRecord& r) { return r.offer == offer.offer_id; });
    transfers_.push_back({offer.offer_id, offer.machine, title, total_bytes, 0, total_files, 0,
                          "copying", ""});
    if (transfers_.size() > kMaxTransfers) {
      transfers_.erase(transfers_.begin(),
                       transfers_.end() - static_cast<std::ptrdiff_t>(kMaxTransfers));
    }
  }
  changed();
  if (total_bytes >= kNoticeBytes) {
    notify(fmt::format("Copying {} from {}…", title, offer.machine));
  }

  PasteWriter writer(std::move(*root));
  FileRequests requests(session, offer.offer_id, entries);
  std::uint64_t bytes_done = 0, files_done = 0;
  auto last_progress = SteadyClock::now();
  std::vector<std::uint8_t> buffer(kFilePiece);
  const ReadBytes read =
      [&session](std::span<std::uint8_t> out) -> std::expected<std::size_t, std::string> {
    auto got = session.read_raw(out);
    if (!got) return std::unexpected(std::move(got.error().text));
    return *got;
  };
  auto progress = [&](std::size_t piece) {
    bytes_done += piece;
    if (SteadyClock::now() - last_progress < kProgressEvery) return;
    update_record(offer.offer_id, [&](TransferRecord& r) {
      r.bytes_done = bytes_done;
      r.files_done = files_done;
    });
    last_progress = SteadyClock::now();
  };
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const CopyEntry& entry = entries[index];
    auto components = split_offer_path(entry.path);
    if (!components) return fail(fmt::format("refused an unsafe name: {}", entry.path));
    if (entry.dir) {
      if (auto made = writer.folder(*components); !made) {
        return fail(fmt::format("could not make {}: {}", entry.path, errno_text(made.error())));
      }
      continue;
    }
    auto parent = writer.folder(std::span(*components).first(components->size() - 1));
    if (!parent) {
      return fail(
          fmt::format("could not make a folder for {}: {}", entry.path, errno_text(parent.error())));
    }
    auto reply = requests.reply_for(index);
    if (!reply) return fail(fmt::format("{}: {}", entry.path, reply.error()));
    // No more bytes than the list announced, so the free-space check above bounds the paste.
    if (reply->t != "file" || reply->size < 0 ||
        static_cast<std::uint64_t>(reply->size) > entry.size) {
      return fail(fmt::format("{}: unexpected reply", entry.path));
    }
    // A short name of fixed length: the file's own may already be as long as a name can be.
    std::string part_name;
    std::expected<UniqueFd, int> part = std::unexpected(EEXIST);
    while (!part && part.error() == EEXIST) {
      part_name = "." + random_hex(8) + ".veldrune-part";
      // Private: the sender's permissions are not sent, and a paste never widens them.
      part = create_child_file(*parent, part_name, 0600);
    }
    if (!part) {
      return fail(fmt::format("could not write {}: {}", entry.path, errno_text(part.error())));
    }
    // Whatever ends this file early takes its part file away: no half file is left behind.
    auto drop_part = [&, dir = *parent, name = part_name] { ::unlinkat(dir, name.c_str(), 0); };
    auto received = receive_file_bytes(read, part->get(), static_cast<std::uint64_t>(reply->size),
                                       buffer, AfterWriteFailure::stop, progress);
    if (received.broken) {
      drop_part();
      return fail(fmt::format("{}: the connection broke ({})", entry.path, *received.broken));
    }
    if (received.write_error != 0) {
      drop_part();
      return fail(
          fmt::format("could not write {}: {}", entry.path, errno_text(received.write_error)));
    }
    if (entry.mtime >= 1) {
      const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(entry.mtime), 0}};
      (void)::futimens(part->get(), times);
    }
    const std::string name = components->back();
    if (::close(part->release()) != 0 || ::renameat(*parent, part_name.c_str(), *parent,
                                                    name.c_str()) != 0) {
      const int err = errno;
      drop_part();
      return fail(fmt::format("could not finish {}: {}", entry.path, errno_text(err)));
    }
    ++files_done;
  }

  std::vector<std::string> paths;
  for (const FileOfferItem& item : offer.items) {
    const fs::path path = paste_dir / item.name;
    if (fs::exists(fs::symlink_status(path, ec))) paths.push_back(path.string());
  }
  {
    std::lock_guard lock(pasted_lock_);
    pasted_[offer.offer_id] = paths;
  }
  update_record(offer.offer_id, [&](TransferRecord& r) {
    r.bytes_done = total_bytes;
    r.files_done = total_files;
    r.state = "done";
  });
  if (offer.total_bytes >= kNoticeBytes) {
    notify(fmt::format("Copied {} from {}.", title, offer.machine));
  }
  log(fmt::format("[Clipboard] Fetched {} ({} files, {} bytes) from {}.", title, offer.file_count,
                  offer.total_bytes, offer.machine));
  return paths;
}

}  // namespace veldrune
