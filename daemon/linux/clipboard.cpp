#include "daemon/linux/clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "core/huge_pages.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "daemon/linux/thread_tasks.hpp"
#include "daemon/linux/uri_list.hpp"
#include "daemon/linux/x_connection.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kCommandWait = 2s;
constexpr auto kSendIdleLimit = 10s;  // a reader that stopped taking INCR pieces
constexpr auto kFetchDrainWait = 2s;
// Pieces small enough that the server stays quick for input events in between.
constexpr std::size_t kMaxPiece = std::size_t{1} << 20;
constexpr std::size_t kMaxReadBytes = std::size_t{256} << 20;
constexpr int kReadProperties = 4;

// Requests to a requestor's window fail with BadWindow when the program went away in the
// meantime; that is normal for a selection owner and not worth a log line. Every other
// error goes on to the handler that was there before (which logs it).
std::mutex bad_window_displays_mutex;
std::vector<Display*> bad_window_displays;  // guarded by bad_window_displays_mutex
XErrorHandler previous_error_handler = nullptr;

int quiet_bad_window(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow) {
    std::lock_guard lock(bad_window_displays_mutex);
    if (std::find(bad_window_displays.begin(), bad_window_displays.end(), display) !=
        bad_window_displays.end())
      return 0;
  }
  return previous_error_handler != nullptr ? previous_error_handler(display, error) : 0;
}

void quiet_bad_windows_of(Display* display) {
  static std::once_flag once;
  std::call_once(once, [] { previous_error_handler = XSetErrorHandler(quiet_bad_window); });
  std::lock_guard lock(bad_window_displays_mutex);
  bad_window_displays.push_back(display);
}

void forget_quiet_display(Display* display) {
  std::lock_guard lock(bad_window_displays_mutex);
  std::erase(bad_window_displays, display);
}

std::string utf8_of_latin1(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

std::string latin1_of_utf8(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = next_utf8(text, pos);
    out += c <= 0xFF ? static_cast<char>(c) : '?';
  }
  return out;
}

// The names this object asks for and answers, interned once.
enum Name : int {
  kClipboard,
  kTargets,
  kTimestamp,
  kIncr,
  kUtf8String,
  kString,
  kText,
  kPlainUtf8,
  kHtml,
  kPng,
  kUriList,
  kGnomeFiles,
  kTimeProbe,
  kReadProperty0,
  kNameCount = kReadProperty0 + kReadProperties,
};
const char* const kNames[kNameCount] = {
    "CLIPBOARD",
    "TARGETS",
    "TIMESTAMP",
    "INCR",
    "UTF8_STRING",
    "STRING",
    "TEXT",
    "text/plain;charset=utf-8",
    "text/html",
    "image/png",
    "text/uri-list",
    "x-special/gnome-copied-files",
    "VELDRUNE_TIME",
    "VELDRUNE_SELECTION_0",
    "VELDRUNE_SELECTION_1",
    "VELDRUNE_SELECTION_2",
    "VELDRUNE_SELECTION_3",
};

// Data ready to hand out for one target.
struct Entry {
  Atom type = None;
  std::shared_ptr<const std::string> bytes;
};

// What this object owns the selection with.
struct Content {
  std::map<Atom, Entry> targets;
  PasteCallback paste;  // set for a file offer, whose file lists are made on request
  std::uint64_t generation = 0;
};

enum class ReadStatus { kOk, kRefused, kNoOwner, kTimedOut };

struct ReadResult {
  ReadStatus status = ReadStatus::kTimedOut;
  Atom type = None;
  std::string bytes;        // format 8
  std::vector<Atom> atoms;  // format 32
  // What this object owns, answered in place of bytes: the caller copies it off the loop's
  // thread, which meanwhile goes on serving other programs.
  std::shared_ptr<const std::string> owned;

  std::string take_bytes() {
    if (!owned) return std::move(bytes);
    std::string copy;
    copy.resize_and_overwrite(owned->size(), [&](char* data, std::size_t) {
      ask_for_huge_pages(data, owned->size());
      std::memcpy(data, owned->data(), owned->size());
      return owned->size();
    });
    return copy;
  }
};

struct PendingRead {
  Atom target = None;
  Atom property = None;
  bool incr = false;
  ReadResult result;
  SteadyClock::time_point step_deadline, total_deadline;
  std::promise<ReadResult> done;
  bool finished = false;

  void finish(ReadStatus status) {
    if (finished) return;
    finished = true;
    result.status = status;
    done.set_value(std::move(result));
  }
};

// An answer given in INCR pieces, one each time the requestor deletes the property.
struct Sending {
  Entry entry;
  std::size_t offset = 0;
  SteadyClock::time_point deadline;
};

// A request for a file list of an offer whose files are still being fetched.
struct Waiter {
  XSelectionRequestEvent request;
  Atom property = None;
  std::uint64_t generation = 0;
};

struct FetchResult {
  std::uint64_t generation = 0;
  std::expected<std::vector<std::string>, std::string> paths;
};

// What other threads hand to the loop. Fetch workers hold it too, so they can finish after
// the loop has gone.
struct Mailbox {
  ThreadTasks tasks;
  std::mutex mutex;  // guards results and fetches_running
  std::condition_variable fetches_done;
  std::deque<FetchResult> results;
  int fetches_running = 0;
};

}  // namespace

class LinuxClipboard::Loop {
 public:
  // changes: the owner's change count, which outlives connections. A new connection counts as
  // one change: what the clipboard holds may have changed while none was open.
  static std::unique_ptr<Loop> open(const std::string& display_name,
                                    std::atomic<std::int64_t>& changes) {
    auto display = open_x_display(display_name);
    if (!display) return nullptr;
    auto loop = std::unique_ptr<Loop>(new Loop(std::move(*display), changes));
    if (!loop->mailbox_->tasks.ok()) return nullptr;
    ++changes;
    loop->thread_ = std::thread([raw = loop.get()] { raw->run(); });
    return loop;
  }

  ~Loop() {
    quit_ = true;
    mailbox_->tasks.wake();
    if (thread_.joinable()) thread_.join();
    if (display_) {  // else the loop closed it, after a loss or when it was let go
      XDestroyWindow(d_, window_);
      XSync(d_, False);
      forget_quiet_display(d_);
      display_.reset();
    }
    std::unique_lock lock(mailbox_->mutex);
    mailbox_->fetches_done.wait_for(lock, kFetchDrainWait,
                                    [&] { return mailbox_->fetches_running == 0; });
  }

  Atom atom(Name name) const { return atoms_[name]; }

  // Runs fn on the loop thread; false when the thread did not get to it in time (then it
  // never runs).
  bool call(const std::function<void()>& fn) {
    return !ending() && mailbox_->tasks.call(fn, kCommandWait);
  }

  ReadResult read(Atom target) {
    auto pending = std::make_shared<PendingRead>();
    pending->target = target;
    auto answer = pending->done.get_future();
    if (!call([&] { start_read(pending); })) return {};
    if (answer.wait_for(kReadTotalLimit + 500ms) != std::future_status::ready) return {};
    return answer.get();
  }

  bool own(Content content) {
    bool owned = false;
    call([&] { owned = take_selection(std::move(content)); });
    return owned;
  }

  // Whether the server tells selection-owner changes, so that the owner's count follows them.
  bool counts() const { return xfixes_; }

  // Whether the loop ended or is ending: it takes no more calls.
  bool ending() const {
    std::lock_guard lock(life_mutex_);
    return ending_ || ended_;
  }

  // Keeps the connection open from now on; false when the loop is already ending.
  bool keep() {
    std::lock_guard lock(life_mutex_);
    if (ending_ || ended_) return false;
    close_when_idle_ = false;
    return true;
  }

  // Lets the loop close its connection as soon as it owns nothing and serves nobody. True when
  // that is so already, and the caller may end the loop now.
  bool let_go() {
    {
      std::lock_guard lock(life_mutex_);
      close_when_idle_ = true;
    }
    bool holding = false;
    if (!call([&] { holding = owned_ || busy(); })) return ending();
    return !holding;
  }

 private:
  Loop(XDisplayPtr display, std::atomic<std::int64_t>& changes)
      : display_(std::move(display)), d_(display_.get()), change_count_(changes) {
    quiet_bad_windows_of(d_);
    XInternAtoms(d_, const_cast<char**>(kNames), kNameCount, False, atoms_);
    Window root = DefaultRootWindow(d_);
    window_ = XCreateSimpleWindow(d_, root, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d_, window_, PropertyChangeMask);
    long max_request = XExtendedMaxRequestSize(d_);
    if (max_request == 0) max_request = XMaxRequestSize(d_);
    // Four bytes a unit, less room for the request's own header.
    piece_ = std::min(kMaxPiece, static_cast<std::size_t>(max_request) * 4 - 100);
    int error_base = 0, major = 5, minor = 0;
    if (XFixesQueryExtension(d_, &xfixes_event_base_, &error_base) &&
        XFixesQueryVersion(d_, &major, &minor)) {
      XFixesSelectSelectionInput(d_, window_, atom(kClipboard),
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      xfixes_ = true;
    }
    XSync(d_, False);
  }

  void run() {
    pthread_setname_np(pthread_self(), "veldrune-clip");
    // A lost display ends the loop, as does being let go with nothing left to serve: the next
    // use opens a new connection.
    while (!quit_ && !x_connection_lost(d_)) {
      drain_events();
      mailbox_->tasks.run_all();
      take_fetch_results();
      expire(SteadyClock::now());
      XFlush(d_);
      if (close_now()) break;
      wait_for_work();
    }
    drain_events();
    for (const Waiter& waiter : waiters_) refuse(waiter.request);
    waiters_.clear();
    if (read_) read_->finish(ReadStatus::kTimedOut);
    XFlush(d_);
    // After a loss, Xlib lets only the thread that met it touch the connection again.
    if (x_connection_lost(d_) || !quit_) {
      forget_quiet_display(d_);
      display_.reset();
    }
    std::lock_guard lock(life_mutex_);
    ended_ = true;
  }

  // A transfer or a read under way, or a request waiting for fetched files.
  bool busy() const { return !sending_.empty() || !waiters_.empty() || read_ != nullptr; }

  // Decides, once per turn of the loop, whether a loop that was let go closes now.
  bool close_now() {
    std::lock_guard lock(life_mutex_);
    if (!close_when_idle_ || owned_ || busy()) return false;
    ending_ = true;
    return true;
  }

  // Sleeps until the server or a caller has something, or the next transfer step is due.
  void wait_for_work() {
    // Events Xlib read while waiting for a reply sit in its queue, where the poll cannot see
    // them.
    if (XEventsQueued(d_, QueuedAlready) > 0) return;
    int timeout = -1;
    if (auto next = next_deadline()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - SteadyClock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count() + 1, 0, 60'000));
    }
    pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {mailbox_->tasks.wake_fd(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN) != 0) mailbox_->tasks.clear_wake();
  }

  // The first deadline of a read or a sending under way; none when nothing is under way.
  std::optional<SteadyClock::time_point> next_deadline() const {
    std::optional<SteadyClock::time_point> next;
    auto earlier = [&](SteadyClock::time_point t) { next = next ? std::min(*next, t) : t; };
    if (read_) earlier(std::min(read_->step_deadline, read_->total_deadline));
    for (const auto& [key, sending] : sending_) earlier(sending.deadline);
    return next;
  }

  void drain_events() {
    while (XPending(d_) > 0) {
      XEvent event;
      XNextEvent(d_, &event);
      handle(event);
    }
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        on_selection_request(event.xselectionrequest);
        return;
      case SelectionNotify:
        on_selection_notify(event.xselection);
        return;
      case SelectionClear:
        on_selection_clear(event.xselectionclear);
        return;
      case PropertyNotify:
        on_property(event.xproperty);
        return;
      case DestroyNotify:
        // A reader that went away in the middle of an INCR answer.
        std::erase_if(sending_, [&](const auto& item) {
          return item.first.first == event.xdestroywindow.window;
        });
        return;
      default:
        if (xfixes_ && event.type == xfixes_event_base_ + XFixesSelectionNotify) ++change_count_;
    }
  }

  // --- Owning the selection ---

  // The server's time now: the time stamp of a change to a property of our own window.
  Time server_time() {
    XChangeProperty(d_, window_, atom(kTimeProbe), XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XSync(d_, False);
    XEvent event;
    auto is_probe = [](Display*, XEvent* e, XPointer arg) -> Bool {
      auto* self = reinterpret_cast<Loop*>(arg);
      return e->type == PropertyNotify && e->xproperty.window == self->window_ &&
             e->xproperty.atom == self->atom(kTimeProbe);
    };
    if (XCheckIfEvent(d_, &event, is_probe, reinterpret_cast<XPointer>(this)))
      return event.xproperty.time;
    return CurrentTime;
  }

  bool take_selection(Content content) {
    Time now = server_time();
    XSetSelectionOwner(d_, atom(kClipboard), window_, now);
    if (XGetSelectionOwner(d_, atom(kClipboard)) != window_) return false;
    content.generation = ++generation_;
    content_ = std::move(content);
    owned_ = true;
    owned_since_ = now;
    // The owner-change event of this very change is counted before the caller goes on.
    XSync(d_, False);
    drain_events();
    return true;
  }

  void on_selection_clear(const XSelectionClearEvent& event) {
    if (event.window != window_ || event.selection != atom(kClipboard)) return;
    if (owned_since_ != CurrentTime && event.time != CurrentTime && event.time < owned_since_)
      return;  // about an ownership we have since taken back
    owned_ = false;
    content_ = Content{};
  }

  bool is_file_target(Atom target) const {
    return target == atom(kUriList) || target == atom(kGnomeFiles);
  }

  std::vector<Atom> offered_targets() const {
    std::vector<Atom> list{atom(kTargets), atom(kTimestamp)};
    for (const auto& [target, entry] : content_.targets) list.push_back(target);
    if (content_.paste) {
      for (Atom target : {atom(kUriList), atom(kGnomeFiles)}) {
        if (!content_.targets.contains(target)) list.push_back(target);
      }
    }
    return list;
  }

  void on_selection_request(const XSelectionRequestEvent& request) {
    Atom property = request.property == None ? request.target : request.property;
    bool current =
        request.time == CurrentTime || owned_since_ == CurrentTime || request.time >= owned_since_;
    if (request.selection != atom(kClipboard) || request.owner != window_ || !owned_ || !current) {
      return refuse(request);
    }
    Window requestor = request.requestor;
    if (request.target == atom(kTargets)) {
      std::vector<long> list;
      for (Atom target : offered_targets()) list.push_back(static_cast<long>(target));
      XChangeProperty(d_, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      return notify(request, property);
    }
    if (request.target == atom(kTimestamp)) {
      long time = static_cast<long>(owned_since_);
      XChangeProperty(d_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&time), 1);
      return notify(request, property);
    }
    if (auto found = content_.targets.find(request.target); found != content_.targets.end()) {
      send(requestor, property, found->second);
      return notify(request, property);
    }
    if (content_.paste && is_file_target(request.target)) {
      waiters_.push_back({request, property, content_.generation});
      return start_fetch(content_.generation, content_.paste);
    }
    refuse(request);
  }

  void notify(const XSelectionRequestEvent& request, Atom property) {
    XEvent event{};
    event.xselection.type = SelectionNotify;
    event.xselection.display = d_;
    event.xselection.requestor = request.requestor;
    event.xselection.selection = request.selection;
    event.xselection.target = request.target;
    event.xselection.property = property;
    event.xselection.time = request.time;
    XSendEvent(d_, request.requestor, False, NoEventMask, &event);
    XFlush(d_);
  }

  void refuse(const XSelectionRequestEvent& request) { notify(request, None); }

  // Puts the data on the requestor's property, in INCR pieces when it is larger than one
  // request may carry.
  void send(Window requestor, Atom property, const Entry& entry) {
    const std::string& bytes = *entry.bytes;
    if (bytes.size() <= piece_) {
      XChangeProperty(d_, requestor, property, entry.type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
      return;
    }
    XSelectInput(d_, requestor, PropertyChangeMask | StructureNotifyMask);
    long size = static_cast<long>(std::min<std::size_t>(bytes.size(), 0xFFFFFFFFu));
    XChangeProperty(d_, requestor, property, atom(kIncr), 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    sending_[{requestor, property}] = {entry, 0, SteadyClock::now() + kSendIdleLimit};
  }

  void send_next_piece(std::map<std::pair<Window, Atom>, Sending>::iterator it) {
    auto [requestor, property] = it->first;
    Sending& sending = it->second;
    const std::string& bytes = *sending.entry.bytes;
    std::size_t n = std::min(piece_, bytes.size() - sending.offset);
    XChangeProperty(d_, requestor, property, sending.entry.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data() + sending.offset),
                    static_cast<int>(n));
    XFlush(d_);
    if (n == 0) return end_sending(it);  // the empty piece ends the transfer
    sending.offset += n;
    sending.deadline = SteadyClock::now() + kSendIdleLimit;
  }

  void end_sending(std::map<std::pair<Window, Atom>, Sending>::iterator it) {
    Window requestor = it->first.first;
    sending_.erase(it);
    bool more = std::any_of(sending_.begin(), sending_.end(),
                            [&](const auto& item) { return item.first.first == requestor; });
    if (!more) XSelectInput(d_, requestor, NoEventMask);
  }

  // --- Lazy file offers ---

  void start_fetch(std::uint64_t generation, PasteCallback paste) {
    if (!fetching_.insert(generation).second) return;
    {
      std::lock_guard lock(mailbox_->mutex);
      ++mailbox_->fetches_running;
    }
    std::thread([mailbox = mailbox_, paste = std::move(paste), generation] {
      pthread_setname_np(pthread_self(), "veldrune-paste");
      FetchResult result{generation, std::unexpected(std::string("The files were not fetched."))};
      try {
        result.paths = paste();
      } catch (...) {
        // An exception must not end the process from a thread of ours; it counts as a
        // failed fetch.
      }
      std::lock_guard lock(mailbox->mutex);
      mailbox->results.push_back(std::move(result));
      --mailbox->fetches_running;
      mailbox->fetches_done.notify_all();
      mailbox->tasks.wake();
    }).detach();
  }

  void take_fetch_results() {
    std::deque<FetchResult> results;
    {
      std::lock_guard lock(mailbox_->mutex);
      results.swap(mailbox_->results);
    }
    for (FetchResult& result : results) on_fetched(result);
  }

  // Answers everyone who asked for the files of that offer: the lists when the fetch gave
  // paths, else a refusal (never a partial list). Paths are kept while the offer is still
  // ours, so later requests are answered at once.
  void on_fetched(const FetchResult& result) {
    fetching_.erase(result.generation);
    bool ok = result.paths.has_value() && !result.paths->empty();
    Entry uri_list, gnome_files;
    if (ok) {
      uri_list = {atom(kUriList),
                  std::make_shared<const std::string>(uri_list_of_paths(*result.paths))};
      gnome_files = {atom(kGnomeFiles), std::make_shared<const std::string>(
                                            gnome_copied_files_of_paths(*result.paths))};
      if (content_.paste && content_.generation == result.generation) {
        content_.targets[atom(kUriList)] = uri_list;
        content_.targets[atom(kGnomeFiles)] = gnome_files;
      }
    }
    std::erase_if(waiters_, [&](const Waiter& waiter) {
      if (waiter.generation != result.generation) return false;
      if (!ok) {
        refuse(waiter.request);
        return true;
      }
      bool uris = waiter.request.target == atom(kUriList);
      send(waiter.request.requestor, waiter.property, uris ? uri_list : gnome_files);
      notify(waiter.request, waiter.property);
      return true;
    });
  }

  // --- Reading another program's selection ---

  ReadResult local_answer(Atom target) const {
    ReadResult result;
    result.status = ReadStatus::kOk;
    if (target == atom(kTargets)) {
      result.type = XA_ATOM;
      result.atoms = offered_targets();
      return result;
    }
    auto found = content_.targets.find(target);
    // Our own offer is never read back: that would fetch the files we offered.
    if (found == content_.targets.end() || (content_.paste && is_file_target(target))) {
      result.status = ReadStatus::kRefused;
      return result;
    }
    result.type = found->second.type;
    result.owned = found->second.bytes;
    return result;
  }

  void start_read(const std::shared_ptr<PendingRead>& pending) {
    if (read_) read_->finish(ReadStatus::kTimedOut);
    read_.reset();
    Window owner = XGetSelectionOwner(d_, atom(kClipboard));
    if (owner == None) return pending->finish(ReadStatus::kNoOwner);
    if (owner == window_) {
      pending->result = local_answer(pending->target);
      return pending->finish(pending->result.status);
    }
    pending->property = atom(static_cast<Name>(kReadProperty0 + next_property_));
    next_property_ = (next_property_ + 1) % kReadProperties;
    XDeleteProperty(d_, window_, pending->property);
    XConvertSelection(d_, atom(kClipboard), pending->target, pending->property, window_,
                      CurrentTime);
    XFlush(d_);
    auto now = SteadyClock::now();
    pending->step_deadline = now + kReadStepLimit;
    pending->total_deadline = now + kReadTotalLimit;
    read_ = pending;
  }

  void finish_read(ReadStatus status) {
    read_->finish(status);
    read_.reset();
  }

  struct Property {
    Atom type = None;
    std::string bytes;
    std::vector<Atom> atoms;
  };

  // Reads and deletes a property of our window; none when it is missing or too large. Bytes go
  // to `append_to` when given (an INCR piece, straight onto what came before), else into the
  // answer.
  std::optional<Property> take_property(Atom property, std::string* append_to = nullptr) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long units = static_cast<long>(kMaxReadBytes / 4);
    int status = XGetWindowProperty(d_, window_, property, 0, units, True, AnyPropertyType, &type,
                                    &format, &count, &after, &data);
    if (status != Success) return std::nullopt;
    std::unique_ptr<unsigned char, int (*)(void*)> hold(data, XFree);
    if (type == None) return std::nullopt;
    if (after > 0) {
      XDeleteProperty(d_, window_, property);
      return std::nullopt;
    }
    Property result{type, {}, {}};
    if (format == 8 && data != nullptr) {
      std::string& to = append_to != nullptr ? *append_to : result.bytes;
      if (to.size() + count > kMaxReadBytes) return std::nullopt;
      to.append(reinterpret_cast<const char*>(data), count);
    } else if (format == 32 && data != nullptr) {
      const long* values = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i < count; ++i)
        result.atoms.push_back(static_cast<Atom>(values[i]));
    }
    return result;
  }

  void on_selection_notify(const XSelectionEvent& event) {
    if (!read_ || read_->incr || event.requestor != window_ ||
        event.selection != atom(kClipboard) || event.target != read_->target) {
      return;
    }
    if (event.property == None) return finish_read(ReadStatus::kRefused);
    if (event.property != read_->property) return;
    auto property = take_property(read_->property);
    if (!property) return finish_read(ReadStatus::kRefused);
    if (property->type == atom(kIncr)) {
      // Deleting the INCR property (done above) asks the owner for the first piece. Its value
      // is the size to expect: room for it is made at once rather than piece by piece.
      if (!property->atoms.empty()) {
        std::string& bytes = read_->result.bytes;
        bytes.reserve(
            std::min<std::size_t>(static_cast<std::uint32_t>(property->atoms[0]), kMaxReadBytes));
        ask_for_huge_pages(bytes.data(), bytes.capacity());
      }
      read_->incr = true;
      read_->step_deadline = SteadyClock::now() + kReadStepLimit;
      return;
    }
    read_->result.type = property->type;
    read_->result.bytes = std::move(property->bytes);
    read_->result.atoms = std::move(property->atoms);
    finish_read(ReadStatus::kOk);
  }

  void on_property(const XPropertyEvent& event) {
    if (event.window == window_) {
      if (read_ && read_->incr && event.atom == read_->property &&
          event.state == PropertyNewValue) {
        take_incr_piece();
      }
      return;
    }
    auto it = sending_.find({event.window, event.atom});
    if (it != sending_.end() && event.state == PropertyDelete) send_next_piece(it);
  }

  void take_incr_piece() {
    const std::size_t before = read_->result.bytes.size();
    auto piece = take_property(read_->property, &read_->result.bytes);
    if (!piece) return finish_read(ReadStatus::kRefused);
    if (read_->result.bytes.size() == before) {  // the empty piece ends the answer
      read_->result.type = piece->type;
      return finish_read(ReadStatus::kOk);
    }
    read_->step_deadline = SteadyClock::now() + kReadStepLimit;
  }

  void expire(SteadyClock::time_point now) {
    if (read_ && (now >= read_->step_deadline || now >= read_->total_deadline))
      finish_read(ReadStatus::kTimedOut);
    for (auto it = sending_.begin(); it != sending_.end();) {
      auto next = std::next(it);
      if (now >= it->second.deadline) end_sending(it);
      it = next;
    }
  }

  XDisplayPtr display_;
  Display* const d_;
  Atom atoms_[kNameCount] = {};
  Window window_ = None;
  std::size_t piece_ = kMaxPiece;
  bool xfixes_ = false;
  int xfixes_event_base_ = 0;
  std::atomic<std::int64_t>& change_count_;
  std::atomic<bool> quit_{false};
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  std::thread thread_;

  mutable std::mutex life_mutex_;
  bool close_when_idle_ = false;  // guarded by life_mutex_
  bool ending_ = false;           // guarded by life_mutex_: the loop decided to close
  bool ended_ = false;            // guarded by life_mutex_: the loop thread is done

  // Loop thread only:
  bool owned_ = false;
  Time owned_since_ = CurrentTime;
  Content content_;
  std::uint64_t generation_ = 0;
  std::map<std::pair<Window, Atom>, Sending> sending_;
  std::vector<Waiter> waiters_;
  std::set<std::uint64_t> fetching_;
  std::shared_ptr<PendingRead> read_;
  int next_property_ = 0;
};

namespace {

Entry entry_of(Atom type, std::string bytes) {
  return {type, std::make_shared<const std::string>(std::move(bytes))};
}

}  // namespace

LinuxClipboard::LinuxClipboard(const std::string& display) : display_name_(display) {}

LinuxClipboard::~LinuxClipboard() = default;

LinuxClipboard::Loop* LinuxClipboard::loop(bool open) {
  if (loop_ && loop_->ending()) loop_.reset();
  if (!loop_ && open) {
    loop_ = Loop::open(display_name_, changes_);
    if (loop_) counts_ = loop_->counts();
  }
  return loop_.get();
}

bool LinuxClipboard::connected() {
  std::lock_guard lock(ops_mutex_);
  return loop(watched_) != nullptr;
}

bool LinuxClipboard::set_watched(bool watched) {
  std::lock_guard lock(ops_mutex_);
  watched_ = watched;
  if (watched) {
    if (loop_ && !loop_->keep()) loop_.reset();
    loop(true);
  } else if (loop_ && loop_->let_go()) {
    loop_.reset();
  }
  return counts_;
}

// The first of the wanted targets that the owner offers, read; with an owner that does not
// list its targets, each is tried in turn.
std::optional<std::string> LinuxClipboard::read_first(std::initializer_list<int> wanted,
                                                      int* which) {
  Loop* loop = this->loop(watched_);
  if (loop == nullptr) return std::nullopt;
  ReadResult offered = loop->read(loop->atom(kTargets));
  if (offered.status == ReadStatus::kNoOwner || offered.status == ReadStatus::kTimedOut)
    return std::nullopt;
  for (int name : wanted) {
    Atom target = loop->atom(static_cast<Name>(name));
    if (offered.status == ReadStatus::kOk &&
        std::find(offered.atoms.begin(), offered.atoms.end(), target) == offered.atoms.end()) {
      continue;
    }
    ReadResult result = loop->read(target);
    if (result.status == ReadStatus::kOk) {
      if (which != nullptr) *which = name;
      return result.take_bytes();
    }
    if (result.status != ReadStatus::kRefused) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> LinuxClipboard::get_text() {
  std::lock_guard lock(ops_mutex_);
  int which = kUtf8String;
  auto bytes = read_first({kUtf8String, kPlainUtf8, kString}, &which);
  if (!bytes) return std::nullopt;
  if (which == kString) return utf8_of_latin1(*bytes);
  if (is_valid_utf8(*bytes)) return bytes;  // checking is much faster than rebuilding
  return sanitize_utf8(*bytes);
}

std::optional<std::string> LinuxClipboard::get_html() {
  std::lock_guard lock(ops_mutex_);
  auto bytes = read_first({kHtml});
  if (!bytes) return std::nullopt;
  // Some browsers write their HTML as UTF-16 with a byte-order mark.
  std::string html = decode_text(*bytes);
  if (is_blank(html)) return std::nullopt;
  return html;
}

std::optional<std::string> LinuxClipboard::get_image() {
  std::lock_guard lock(ops_mutex_);
  auto bytes = read_first({kPng});
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::string>> LinuxClipboard::get_files() {
  std::lock_guard lock(ops_mutex_);
  auto bytes = read_first({kUriList});
  if (!bytes) return std::nullopt;
  auto paths = paths_of_uri_list(*bytes);
  if (paths.empty()) return std::nullopt;
  return paths;
}

bool LinuxClipboard::set_text(const std::string& text) {
  std::lock_guard lock(ops_mutex_);
  return own_text(std::make_shared<const std::string>(text), nullptr);
}

bool LinuxClipboard::set_shared_text(std::shared_ptr<const std::string> text) {
  if (!text) return false;
  std::lock_guard lock(ops_mutex_);
  return own_text(std::move(text), nullptr);
}

bool LinuxClipboard::set_rich_text(const std::string& text, const std::string& html) {
  std::lock_guard lock(ops_mutex_);
  return own_text(std::make_shared<const std::string>(text), &html);
}

bool LinuxClipboard::own(const std::function<bool(Loop&)>& put) {
  Loop* loop = this->loop(true);
  if (loop == nullptr) return false;
  bool owned = put(*loop);
  if (!owned && loop->ending()) {
    // A connection that was let go closes by itself once another program takes the
    // clipboard; a write that came as it did goes to a new one.
    loop = this->loop(true);
    owned = loop != nullptr && put(*loop);
  }
  // Opened for this write while nobody watches: it stays only while it serves the content.
  if (!watched_ && loop_ && loop_->let_go()) loop_.reset();
  return owned;
}

bool LinuxClipboard::own_text(std::shared_ptr<const std::string> bytes, const std::string* html) {
  // One buffer serves every text target; ASCII reads the same in Latin-1.
  const auto latin1 =
      is_ascii(*bytes) ? bytes : std::make_shared<const std::string>(latin1_of_utf8(*bytes));
  return own([&](Loop& loop) {
    Content content;
    for (Name name : {kUtf8String, kText, kPlainUtf8}) {
      content.targets[loop.atom(name)] = {loop.atom(name == kText ? kUtf8String : name), bytes};
    }
    content.targets[loop.atom(kString)] = {loop.atom(kString), latin1};
    if (html != nullptr) content.targets[loop.atom(kHtml)] = entry_of(loop.atom(kHtml), *html);
    return loop.own(std::move(content));
  });
}

bool LinuxClipboard::set_image(const std::string& png) {
  std::lock_guard lock(ops_mutex_);
  return own([&](Loop& loop) {
    Content content;
    content.targets[loop.atom(kPng)] = entry_of(loop.atom(kPng), png);
    return loop.own(std::move(content));
  });
}

bool LinuxClipboard::offer_files(const FileOffer& offer, PasteCallback paste) {
  std::lock_guard lock(ops_mutex_);
  if (offer.items.empty() || !paste) return false;
  return own([&](Loop& loop) {
    Content content;
    content.paste = paste;
    return loop.own(std::move(content));
  });
}

std::optional<std::int64_t> LinuxClipboard::change_count() {
  std::lock_guard lock(ops_mutex_);
  Loop* loop = this->loop(watched_);
  if (loop == nullptr || !loop->counts()) return std::nullopt;
  return changes_.load();
}

}  // namespace veldrune
