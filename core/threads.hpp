// Small helpers for the threads that services own.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>
#include <thread>

namespace veldrune {

// Names the calling thread. Linux keeps 15 bytes; the full name stays in logs and tables.
inline void set_thread_name(std::string_view name) {
  ::pthread_setname_np(::pthread_self(), std::string(name.substr(0, 15)).c_str());
}

// Asks the kernel for the shortest time slices for the calling thread: it gets no more of the
// CPU than before, but when an event wakes it, it is let in ahead of a thread that has been
// running a while instead of waiting for that thread's slice to end (milliseconds, on a CPU
// busy with a build). For the threads a pointer crossing passes through. Needs no privilege;
// where the kernel cannot do it, nothing changes. Once per thread.
void prefer_short_slices() noexcept;

// Joins a thread, or lets it go when it is the calling thread (a thread that dropped the last
// reference to its owner and so runs the owner's destructor itself).
inline void join_or_detach(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace veldrune
