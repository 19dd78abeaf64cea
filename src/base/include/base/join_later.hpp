#pragma once
// A thread whose last owner lets go of it on that very thread cannot be joined there. It is handed
// here with the flag it sets as its last step, and joined by another thread: by `join_finished`
// once the flag is set, and at the process's end whatever its state.

#include <atomic>
#include <memory>
#include <thread>

namespace base {

void join_later(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished);

// Joins the handed-over threads that have set their flag (only their return is left), except
// the calling one. ThreadSet calls it whenever it starts or joins.
void join_finished();

}  // namespace base
