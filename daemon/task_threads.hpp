// Threads for work the engine hands off: one process-wide pool of task threads.
#pragma once

#include <functional>

namespace veldrune {

// Runs `work` on a thread of its own that nothing joins: a worker of the process's task pool,
// named "veldrune-task", which then waits for the next work (so work that comes back again and
// again starts no thread): up to 16 idle workers stay, others end after two minutes. False
// when no thread could be made.
bool run_on_task_thread(std::function<void()> work);

// The same for work that must run: a thread that cannot be made is an internal error ("failed
// to spawn thread").
void spawn_detached(std::function<void()> work);

}  // namespace veldrune
