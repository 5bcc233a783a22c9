#pragma once
// The asynchronous runtime shared by the shell and the program: a fixed set of worker threads for short
// tasks, and a bounded pool that gives each blocking job a thread of its own.
#include <functional>

namespace vellor::runtime {

// Runs `task` on a worker thread. Tasks must not block for long.
void spawn(std::function<void()> task);

// Runs `job` on a thread of the blocking pool; past the pool's bound, jobs wait for a free thread.
void spawn_blocking(std::function<void()> job);

}  // namespace vellor::runtime
