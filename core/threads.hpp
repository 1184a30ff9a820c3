// Small helpers for the threads that services own.
#pragma once

#include <thread>

namespace veldrune {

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
