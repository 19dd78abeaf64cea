/*
 * Keeps the notes it is given in memory, behind a mutex, and returns copies.
 */
#include "orbrand_engine/notifier.hpp"

#include <utility>

namespace orbrand_engine {

void Notifier::send_then(Note note) {
  std::lock_guard lock(mutex_);
  sent_.push_back(std::move(note));
}

std::vector<Note> Notifier::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

}  // namespace orbrand_engine
