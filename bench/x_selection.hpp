// The CLIPBOARD selection as another program on the display does it, in plain Xlib and without
// any of the engine's code: an owner that serves a text (in INCR pieces as large as the server
// takes) and a reader that waits for a new owner and reads the text whole. The benchmarks time
// the engine's clipboard against them, and their cost on one server is the floor.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veldrune::bench {

using SteadyClock = std::chrono::steady_clock;

// Waits until the connection has an event for Xlib to hand out, or the deadline; false then.
inline bool x_event_by(Display* d, SteadyClock::time_point deadline) {
  while (XPending(d) == 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() < 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long>(left.count() + 1, 1000)));
  }
  return true;
}

// Bytes of property data one request may carry on this server.
inline std::size_t x_piece_limit(Display* d) {
  long units = XExtendedMaxRequestSize(d);
  if (units == 0) units = XMaxRequestSize(d);
  return static_cast<std::size_t>(units) * 4 - 100;
}

// The names both sides use, interned on one connection, and the small window each works from.
struct XSelectionNames {
  explicit XSelectionNames(Display* d)
      : clipboard(XInternAtom(d, "CLIPBOARD", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        utf8(XInternAtom(d, "UTF8_STRING", False)),
        incr(XInternAtom(d, "INCR", False)),
        window(XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0)) {}
  Atom clipboard, targets, utf8, incr;
  Window window;
};

// Owns CLIPBOARD with a text from a thread of its own, answering TARGETS and UTF8_STRING. A text
// larger than a piece goes in INCR pieces: 1 MiB unless told, as programs that copy megabytes
// commonly send them (one request of 10 MiB takes Xvfb far longer than ten of 1 MiB).
class XTextOwner {
 public:
  explicit XTextOwner(const std::string& name, std::size_t piece = std::size_t{1} << 20)
      : d_(XOpenDisplay(name.c_str())) {
    if (d_ == nullptr) return;
    names_.emplace(d_);
    piece_ = std::min(piece, x_piece_limit(d_));
    XSync(d_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~XTextOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  XTextOwner(const XTextOwner&) = delete;
  XTextOwner& operator=(const XTextOwner&) = delete;

  bool ok() const { return d_ != nullptr; }

  // Takes the clipboard with the text; when it had it.
  SteadyClock::time_point own(std::shared_ptr<const std::string> text) {
    std::unique_lock lock(mutex_);
    next_ = std::move(text);
    first_request_.reset();
    last_piece_.reset();
    owned_.reset();
    lock.unlock();
    while (!stop_) {
      lock.lock();
      if (owned_) return *owned_;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return SteadyClock::now();
  }

  // When a program first asked for what the last own() put up, and when it took the last piece.
  std::pair<std::optional<SteadyClock::time_point>, std::optional<SteadyClock::time_point>> served()
      const {
    std::lock_guard lock(mutex_);
    return {first_request_, last_piece_};
  }

 private:
  struct Sending {
    std::size_t offset = 0;
  };

  void run() {
    while (!stop_) {
      take_new_text();
      while (XPending(d_) > 0) {
        XEvent event;
        XNextEvent(d_, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
        if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
          next_piece(event.xproperty.window, event.xproperty.atom);
        }
      }
      XFlush(d_);
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 1);
    }
  }

  void take_new_text() {
    std::shared_ptr<const std::string> text;
    {
      std::lock_guard lock(mutex_);
      text = std::move(next_);
    }
    if (!text) return;
    text_ = std::move(text);
    sending_.clear();
    XSetSelectionOwner(d_, names_->clipboard, names_->window, CurrentTime);
    XSync(d_, False);
    std::lock_guard lock(mutex_);
    owned_ = SteadyClock::now();
  }

  void answer(const XSelectionRequestEvent& request) {
    {
      std::lock_guard lock(mutex_);
      if (!first_request_) first_request_ = SteadyClock::now();
    }
    Atom property = request.property == None ? request.target : request.property;
    if (request.target == names_->targets) {
      long list[] = {static_cast<long>(names_->targets), static_cast<long>(names_->utf8)};
      XChangeProperty(d_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 2);
    } else if (request.target == names_->utf8 && text_) {
      if (text_->size() <= piece_) {
        XChangeProperty(d_, request.requestor, property, names_->utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_->data()),
                        static_cast<int>(text_->size()));
        mark_last_piece();
      } else {
        XSelectInput(d_, request.requestor, PropertyChangeMask);
        long size = static_cast<long>(text_->size());
        XChangeProperty(d_, request.requestor, property, names_->incr, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        sending_[{request.requestor, property}] = {};
      }
    } else {
      property = None;
    }
    XEvent event{};
    event.xselection.type = SelectionNotify;
    event.xselection.requestor = request.requestor;
    event.xselection.selection = request.selection;
    event.xselection.target = request.target;
    event.xselection.property = property;
    event.xselection.time = request.time;
    XSendEvent(d_, request.requestor, False, NoEventMask, &event);
  }

  void next_piece(Window requestor, Atom property) {
    auto it = sending_.find({requestor, property});
    if (it == sending_.end()) return;
    const std::size_t n = std::min(piece_, text_->size() - it->second.offset);
    XChangeProperty(d_, requestor, property, names_->utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text_->data() + it->second.offset),
                    static_cast<int>(n));
    it->second.offset += n;
    if (n == 0) {
      XSelectInput(d_, requestor, NoEventMask);
      sending_.erase(it);
      mark_last_piece();
    }
  }

  void mark_last_piece() {
    std::lock_guard lock(mutex_);
    last_piece_ = SteadyClock::now();
  }

  Display* d_ = nullptr;
  std::optional<XSelectionNames> names_;
  std::size_t piece_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> next_;               // guarded by mutex_
  std::optional<SteadyClock::time_point> owned_;          // guarded by mutex_
  std::optional<SteadyClock::time_point> first_request_;  // guarded by mutex_
  std::optional<SteadyClock::time_point> last_piece_;     // guarded by mutex_
  // Owner thread only:
  std::shared_ptr<const std::string> text_;
  std::map<std::pair<Window, Atom>, Sending> sending_;
};

// Reads CLIPBOARD as UTF8_STRING, whole, and tells when another program took it.
class XTextReader {
 public:
  explicit XTextReader(const std::string& name) : d_(XOpenDisplay(name.c_str())) {
    if (d_ == nullptr) return;
    names_.emplace(d_);
    property_ = XInternAtom(d_, "BENCH_READ", False);
    XSelectInput(d_, names_->window, PropertyChangeMask);
    int error_base = 0;
    xfixes_ = XFixesQueryExtension(d_, &fixes_base_, &error_base);
    if (xfixes_) {
      XFixesSelectSelectionInput(d_, names_->window, names_->clipboard,
                                 XFixesSetSelectionOwnerNotifyMask);
    }
    XSync(d_, False);
  }
  ~XTextReader() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  XTextReader(const XTextReader&) = delete;
  XTextReader& operator=(const XTextReader&) = delete;

  bool ok() const { return d_ != nullptr && xfixes_; }

  // Forgets the owner changes heard so far.
  void forget_owner_changes() {
    XSync(d_, False);
    while (XPending(d_) > 0) {
      XEvent event;
      XNextEvent(d_, &event);
    }
  }

  // Waits for a program to take the clipboard; when it was heard, none by the deadline.
  std::optional<SteadyClock::time_point> owner_change(SteadyClock::time_point deadline) {
    while (x_event_by(d_, deadline)) {
      XEvent event;
      XNextEvent(d_, &event);
      if (event.type == fixes_base_ + XFixesSelectionNotify) return SteadyClock::now();
    }
    return std::nullopt;
  }

  // The clipboard's text, none when refused or not whole by the deadline. Counts the pieces.
  std::optional<std::string> read(SteadyClock::time_point deadline) {
    pieces = 0;
    largest_piece = 0;
    XDeleteProperty(d_, names_->window, property_);
    XConvertSelection(d_, names_->clipboard, names_->utf8, property_, names_->window, CurrentTime);
    XFlush(d_);
    for (;;) {
      if (!x_event_by(d_, deadline)) return std::nullopt;
      XEvent event;
      XNextEvent(d_, &event);
      if (event.type != SelectionNotify) continue;
      if (event.xselection.property == None) return std::nullopt;
      break;
    }
    Atom type = None;
    std::string first = take(&type);
    if (type != names_->incr) return first;
    std::string text;
    for (;;) {
      if (!x_event_by(d_, deadline)) return std::nullopt;
      XEvent event;
      XNextEvent(d_, &event);
      if (event.type != PropertyNotify || event.xproperty.atom != property_ ||
          event.xproperty.state != PropertyNewValue) {
        continue;
      }
      std::string piece = take(&type);
      if (piece.empty()) return text;
      ++pieces;
      largest_piece = std::max(largest_piece, piece.size());
      text += piece;
    }
  }

  int pieces = 0;
  std::size_t largest_piece = 0;

 private:
  // Reads and deletes the property (deleting asks an INCR owner for the next piece).
  std::string take(Atom* type) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, names_->window, property_, 0, 0x7FFFFFFF / 4, True, AnyPropertyType,
                       type, &format, &count, &after, &data);
    std::string out;
    if (data != nullptr && format == 8) out.assign(reinterpret_cast<char*>(data), count);
    if (data != nullptr) XFree(data);
    return out;
  }

  Display* d_ = nullptr;
  std::optional<XSelectionNames> names_;
  Atom property_ = None;
  bool xfixes_ = false;
  int fixes_base_ = 0;
};

}  // namespace veldrune::bench
