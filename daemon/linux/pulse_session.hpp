// One connection to the sound server (PulseAudio, or PipeWire's PulseAudio service) with an
// event thread of its own. Every wait on the server is bounded, so a missing or frozen server
// turns into a failure rather than a hang, and no server is ever started on our behalf.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace veldrune {

class PulseSession {
 public:
  // Connects to the server the environment names ($PULSE_SERVER, client.conf, the user's
  // socket). thread_name is cut to the 15 bytes Linux keeps. On failure answers a short
  // reason such as "Connection refused".
  static std::expected<std::unique_ptr<PulseSession>, std::string> connect(
      const std::string& client_name, const std::string& thread_name,
      std::chrono::milliseconds timeout);

  ~PulseSession();
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Holds the event thread's lock; callbacks run under it.
  class Lock {
   public:
    explicit Lock(PulseSession& session) : loop_(session.loop_) {
      pa_threaded_mainloop_lock(loop_);
    }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the lock held: waits until done() holds, the connection breaks or the time-out
  // passes; answers done(). Callbacks that change what done() reads call wake().
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // With the lock held: waits for an operation to finish (cancelled after the time-out)
  // and releases it. False when it did not finish.
  bool finish(pa_operation* operation, std::chrono::milliseconds timeout);
  void wake() { pa_threaded_mainloop_signal(loop_, 0); }

  // With the lock held: whether the connection is still usable.
  bool healthy() const;
  // The server's last error as text.
  std::string error_text() const;

  // Ends the event thread: afterwards no callback runs and objects of this connection may
  // be released without the lock. Must not be called from a callback. Idempotent.
  void stop_events();

 private:
  PulseSession() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace veldrune
