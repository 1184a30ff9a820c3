#include "daemon/linux/pulse_session.hpp"

#include <pulse/rtclock.h>

#include <string_view>

#include "daemon/linux/pulse_library.hpp"

namespace veldrune {

namespace {

struct Alarm {
  pa_threaded_mainloop* loop;
  bool rang = false;
};

void ring(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* alarm = static_cast<Alarm*>(userdata);
  alarm->rang = true;
  pa_threaded_mainloop_signal(alarm->loop, 0);
}

void wake_on_change(pa_context*, void* userdata) { static_cast<PulseSession*>(userdata)->wake(); }

}  // namespace

std::expected<std::unique_ptr<PulseSession>, std::string> PulseSession::connect(
    const std::string& client_name, const std::string& thread_name,
    std::chrono::milliseconds timeout) {
  if (auto problem = pulse_library_problem()) return std::unexpected(*problem);
  std::unique_ptr<PulseSession> session(new PulseSession());
  session->loop_ = pa_threaded_mainloop_new();
  if (session->loop_ == nullptr) return std::unexpected("out of memory");
  session->context_ =
      pa_context_new(pa_threaded_mainloop_get_api(session->loop_), client_name.c_str());
  if (session->context_ == nullptr) return std::unexpected("out of memory");
  pa_context_set_state_callback(session->context_, wake_on_change, session.get());
  if (pa_context_connect(session->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(session->error_text());
  }
  pa_threaded_mainloop_set_name(session->loop_,
                                std::string(std::string_view(thread_name).substr(0, 15)).c_str());
  if (pa_threaded_mainloop_start(session->loop_) < 0) {
    return std::unexpected("could not start the sound thread");
  }
  Lock lock(*session);
  bool ready = session->wait_for(
      [&] { return pa_context_get_state(session->context_) == PA_CONTEXT_READY; }, timeout);
  if (ready) return session;
  if (session->healthy()) return std::unexpected("no answer in time");
  return std::unexpected(session->error_text());
}

PulseSession::~PulseSession() {
  stop_events();
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

void PulseSession::stop_events() {
  if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
}

bool PulseSession::wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  Alarm alarm{loop_};
  pa_usec_t usec = static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC;
  pa_time_event* event = pa_context_rttime_new(context_, pa_rtclock_now() + usec, ring, &alarm);
  while (!done() && event != nullptr && !alarm.rang && healthy()) {
    pa_threaded_mainloop_wait(loop_);
  }
  if (event != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(event);
  return done();
}

bool PulseSession::finish(pa_operation* operation, std::chrono::milliseconds timeout) {
  if (operation == nullptr) return false;
  pa_operation_set_state_callback(
      operation, [](pa_operation*, void* self) { static_cast<PulseSession*>(self)->wake(); }, this);
  bool done =
      wait_for([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
  if (!done) pa_operation_cancel(operation);
  bool finished = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return finished;
}

bool PulseSession::healthy() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

std::string PulseSession::error_text() const { return pa_strerror(pa_context_errno(context_)); }

}  // namespace veldrune
