#pragma once
// The tick task: one pass at a time on a lane of its own, at once after start, then at every
// period and whenever the signal rings. Heavy (Asio): daemon sources and their tests only.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>

#include "base/result.hpp"
#include "orbrand_engine/queue.hpp"

namespace orbrandd {

using TickPass = std::function<base::Result<void>()>;

// Spawns the task on the lane of its own that the runtime of `executor` gives it, and returns; the
// pass runs on the lane's thread, so an idle tick wakes that one thread. Without a thread for the
// lane the task says so once and asks again every refused_thread_pause. Ticks missed while a pass
// runs come back to back after it (the schedule is start + n × period, never moved by a pass or a
// ring); rings during a pass give one more pass. A failed or throwing pass is logged "routines: …"
// at error level (logger "orbrand_engine") and the task goes on. The signal must outlive the task:
// the task ends when the runtime is left.
void spawn_tick(const boost::asio::any_io_executor& executor, orbrand_engine::Signal& signal,
                std::chrono::steady_clock::duration period, TickPass pass);

}  // namespace orbrandd
