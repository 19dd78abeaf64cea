#include "base/join_later.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace base {
namespace {

struct HandedOver {
  std::thread thread;
  std::shared_ptr<const std::atomic<bool>> finished;
};

struct Leftovers {
  std::mutex mutex;
  std::vector<HandedOver> threads;

  // At the process's end every thread still here is joined; one that is itself ending the
  // process cannot be, and is left to the process's end as it is.
  ~Leftovers() {
    const auto self = std::this_thread::get_id();
    for (auto& handed : threads) {
      if (handed.thread.get_id() == self) {
        static_cast<void>(new std::thread(std::move(handed.thread)));  // never destroyed: it is this thread
      } else if (handed.thread.joinable()) {
        handed.thread.join();
      }
    }
  }
};

Leftovers& leftovers() {
  static Leftovers kept;
  return kept;
}

}  // namespace

void join_later(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished) {
  auto& kept = leftovers();
  std::lock_guard lock(kept.mutex);
  kept.threads.push_back({std::move(thread), std::move(finished)});
}

void join_finished() {
  auto& kept = leftovers();
  std::vector<std::thread> done;
  {
    std::lock_guard lock(kept.mutex);
    const auto self = std::this_thread::get_id();
    std::erase_if(kept.threads, [&](HandedOver& handed) {
      if (handed.thread.get_id() == self || !handed.finished->load()) return false;
      done.push_back(std::move(handed.thread));
      return true;
    });
  }
  for (auto& thread : done) thread.join();
}

}  // namespace base
