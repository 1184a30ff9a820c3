// Small helpers for the threads that services own.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>
#include <thread>

namespace veldrune {

// Joins a thread, or lets it go when it is the calling thread (a thread that dropped the last
// reference to its owner and so runs the owner's destructor itself).
// Names the calling thread. Linux keeps 15 bytes; the full name stays in logs and tables.
inline void set_thread_name(std::string_view name) {
  ::pthread_setname_np(::pthread_self(), std::string(name.substr(0, 15)).c_str());
}

inline void join_or_detach(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace veldrune
