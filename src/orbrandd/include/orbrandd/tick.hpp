#pragma once
// The tick task: one pass at a time on the blocking pool, at once after start, then at every
// period and whenever the signal rings. Heavy (Asio): daemon sources and their tests only.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>

#include "base/result.hpp"
#include "orbrand_engine/queue.hpp"

namespace orbrandd {

using TickPass = std::function<base::Result<void>()>;

// Spawns the task on a strand of the executor and returns. Ticks missed while a pass runs come
// back to back after it (the schedule is start + n × period, never moved by a pass or a ring);
// rings during a pass give one more pass. A failed or throwing pass is logged "routines: …" at
// error level (logger "orbrand_engine") and the task goes on; a pass refused its thread is too,
// at warn level and once for a run of refusals. The signal must outlive the task: the task ends
// when the runtime is left.
void spawn_tick(const boost::asio::any_io_executor& executor, orbrand_engine::Signal& signal,
                std::chrono::steady_clock::duration period, TickPass pass);

}  // namespace orbrandd
