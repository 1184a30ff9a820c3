// The sound server's client library is opened the first time the engine uses sound, not when
// it starts: most engines never play or capture sound, and the library with everything it
// loads (its common part, sound file codecs, D-Bus, systemd, gcrypt) costs every engine about
// 2 MiB of memory and a good part of its start. The definitions below stand in for the
// library's functions the engine calls and pass each call on; the engine is built against the
// library's headers only, so the compiler checks each one against the library's own
// declaration. Without the library every call answers nothing (a null pointer, 0, or no
// effect), and PulseSession::connect says why.
#include "daemon/linux/pulse_library.hpp"

#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <string>
#include <type_traits>

namespace veldrune {

namespace {

constexpr const char* kLibrary = "libpulse.so.0";

struct Library {
  void* handle = nullptr;
  std::string problem;
};

const Library& library() {
  static const Library opened = [] {
    Library library;
    library.handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library.handle == nullptr) {
      const char* error = ::dlerror();
      library.problem = error != nullptr ? error : std::string("cannot open ") + kLibrary;
    }
    return library;
  }();
  return opened;
}

void* symbol(const char* name) {
  const Library& opened = library();
  return opened.handle != nullptr ? ::dlsym(opened.handle, name) : nullptr;
}

}  // namespace

std::optional<std::string> pulse_library_problem() {
  const Library& opened = library();
  if (opened.handle == nullptr) return opened.problem;
  return std::nullopt;
}

}  // namespace veldrune

// Each stand-in looks its function up once; without it, it answers the value-initialised
// result (a null pointer, 0, or nothing).
#define VELDRUNE_PULSE(ret, name, params, args)                                          \
  extern "C" ret name params {                                                           \
    static const auto real = reinterpret_cast<decltype(&name)>(veldrune::symbol(#name)); \
    if (real == nullptr) return std::type_identity_t<ret>();                             \
    return real args;                                                                    \
  }

VELDRUNE_PULSE(pa_threaded_mainloop*, pa_threaded_mainloop_new, (void), ())
VELDRUNE_PULSE(void, pa_threaded_mainloop_free, (pa_threaded_mainloop * m), (m))
VELDRUNE_PULSE(int, pa_threaded_mainloop_start, (pa_threaded_mainloop * m), (m))
VELDRUNE_PULSE(void, pa_threaded_mainloop_stop, (pa_threaded_mainloop * m), (m))
VELDRUNE_PULSE(void, pa_threaded_mainloop_lock, (pa_threaded_mainloop * m), (m))
VELDRUNE_PULSE(void, pa_threaded_mainloop_unlock, (pa_threaded_mainloop * m), (m))
VELDRUNE_PULSE(void, pa_threaded_mainloop_wait, (pa_threaded_mainloop * m), (m))
VELDRUNE_PULSE(void, pa_threaded_mainloop_signal, (pa_threaded_mainloop * m, int wait_for_accept),
               (m, wait_for_accept))
VELDRUNE_PULSE(pa_mainloop_api*, pa_threaded_mainloop_get_api, (pa_threaded_mainloop * m), (m))
VELDRUNE_PULSE(void, pa_threaded_mainloop_set_name, (pa_threaded_mainloop * m, const char* name),
               (m, name))

VELDRUNE_PULSE(pa_context*, pa_context_new, (pa_mainloop_api * api, const char* name), (api, name))
VELDRUNE_PULSE(void, pa_context_unref, (pa_context * c), (c))
VELDRUNE_PULSE(void, pa_context_set_state_callback,
               (pa_context * c, pa_context_notify_cb_t cb, void* userdata), (c, cb, userdata))
VELDRUNE_PULSE(int, pa_context_errno, (const pa_context* c), (c))
VELDRUNE_PULSE(pa_context_state_t, pa_context_get_state, (const pa_context* c), (c))
VELDRUNE_PULSE(int, pa_context_connect,
               (pa_context * c, const char* server, pa_context_flags_t flags,
                const pa_spawn_api* api),
               (c, server, flags, api))
VELDRUNE_PULSE(void, pa_context_disconnect, (pa_context * c), (c))
VELDRUNE_PULSE(pa_time_event*, pa_context_rttime_new,
               (const pa_context* c, pa_usec_t usec, pa_time_event_cb_t cb, void* userdata),
               (c, usec, cb, userdata))
VELDRUNE_PULSE(pa_operation*, pa_context_get_server_info,
               (pa_context * c, pa_server_info_cb_t cb, void* userdata), (c, cb, userdata))
VELDRUNE_PULSE(pa_operation*, pa_context_get_sink_info_by_name,
               (pa_context * c, const char* name, pa_sink_info_cb_t cb, void* userdata),
               (c, name, cb, userdata))

VELDRUNE_PULSE(void, pa_operation_unref, (pa_operation * o), (o))
VELDRUNE_PULSE(void, pa_operation_cancel, (pa_operation * o), (o))
VELDRUNE_PULSE(pa_operation_state_t, pa_operation_get_state, (const pa_operation* o), (o))
VELDRUNE_PULSE(void, pa_operation_set_state_callback,
               (pa_operation * o, pa_operation_notify_cb_t cb, void* userdata), (o, cb, userdata))

VELDRUNE_PULSE(pa_stream*, pa_stream_new,
               (pa_context * c, const char* name, const pa_sample_spec* ss,
                const pa_channel_map* map),
               (c, name, ss, map))
VELDRUNE_PULSE(void, pa_stream_unref, (pa_stream * s), (s))
VELDRUNE_PULSE(pa_stream_state_t, pa_stream_get_state, (const pa_stream* p), (p))
VELDRUNE_PULSE(int, pa_stream_connect_playback,
               (pa_stream * s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags,
                const pa_cvolume* volume, pa_stream* sync_stream),
               (s, dev, attr, flags, volume, sync_stream))
VELDRUNE_PULSE(int, pa_stream_connect_record,
               (pa_stream * s, const char* dev, const pa_buffer_attr* attr,
                pa_stream_flags_t flags),
               (s, dev, attr, flags))
VELDRUNE_PULSE(int, pa_stream_disconnect, (pa_stream * s), (s))
VELDRUNE_PULSE(int, pa_stream_write,
               (pa_stream * p, const void* data, size_t nbytes, pa_free_cb_t free_cb,
                int64_t offset, pa_seek_mode_t seek),
               (p, data, nbytes, free_cb, offset, seek))
VELDRUNE_PULSE(int, pa_stream_peek, (pa_stream * p, const void** data, size_t* nbytes),
               (p, data, nbytes))
VELDRUNE_PULSE(int, pa_stream_drop, (pa_stream * p), (p))
VELDRUNE_PULSE(size_t, pa_stream_writable_size, (const pa_stream* p), (p))
VELDRUNE_PULSE(size_t, pa_stream_readable_size, (const pa_stream* p), (p))
VELDRUNE_PULSE(void, pa_stream_set_state_callback,
               (pa_stream * s, pa_stream_notify_cb_t cb, void* userdata), (s, cb, userdata))
VELDRUNE_PULSE(void, pa_stream_set_write_callback,
               (pa_stream * p, pa_stream_request_cb_t cb, void* userdata), (p, cb, userdata))
VELDRUNE_PULSE(void, pa_stream_set_read_callback,
               (pa_stream * p, pa_stream_request_cb_t cb, void* userdata), (p, cb, userdata))

VELDRUNE_PULSE(int, pa_sample_spec_valid, (const pa_sample_spec* spec), (spec))
VELDRUNE_PULSE(size_t, pa_usec_to_bytes, (pa_usec_t t, const pa_sample_spec* spec), (t, spec))
VELDRUNE_PULSE(pa_usec_t, pa_rtclock_now, (void), ())

// The one text answer: never a null pointer, which a caller would turn into a string.
extern "C" const char* pa_strerror(int error) {
  static const auto real =
      reinterpret_cast<decltype(&pa_strerror)>(veldrune::symbol("pa_strerror"));
  const char* text = real != nullptr ? real(error) : nullptr;
  return text != nullptr ? text : "the sound library is not available";
}
