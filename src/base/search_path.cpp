/*
 * Holds readers of PATH back until its value is settled, and adds variables to the environment.
 * `expect` marks the value pending, `settle` stores it and wakes the waiters, and `get` waits
 * before it reads. With nothing pending, a wait returns without taking the lock.
 */
#include "base/search_path.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

extern char** environ;

namespace base::search_path {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable settled;
  std::atomic<bool> pending{false};
  void (*waiting)() = nullptr;
};

Gate& gate() {
  static auto* made = new Gate();  // never destroyed: a detached reader may still look at it
  return *made;
}

}  // namespace

void expect(void (*waiting)()) {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  g.waiting = waiting;
  g.pending.store(true, std::memory_order_release);
}

void settle(const std::optional<std::string>& path) {
  auto& g = gate();
  {
    std::lock_guard lock(g.mutex);
    // Set before the flag is cleared: a reader that sees false through its acquire load sees the
    // new environment too.
    if (path) set_variable("PATH", path->c_str());
    g.pending.store(false, std::memory_order_release);
  }
  g.settled.notify_all();
}

void wait() {
  auto& g = gate();
  if (!g.pending.load(std::memory_order_acquire)) return;
  std::unique_lock lock(g.mutex);
  if (!g.pending.load(std::memory_order_relaxed)) return;
  // Runs with the mutex held, so it must not call `expect`, `settle` or `wait`.
  if (g.waiting != nullptr) g.waiting();
  g.settled.wait(lock, [&] { return !g.pending.load(std::memory_order_relaxed); });
}

std::optional<std::string> get() {
  wait();
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return std::string(path);
}

void set_variable(const char* name, const char* value) {
  if (std::getenv(name) != nullptr) {
    ::setenv(name, value, 1);
    return;
  }
  struct Kept {
    std::mutex mutex;
    std::vector<std::unique_ptr<char*[]>> arrays;
    std::vector<std::unique_ptr<char[]>> texts;
  };
  // Never freed: `environ` goes on pointing into these arrays and texts.
  static auto* kept = new Kept();
  std::lock_guard lock(kept->mutex);
  const std::string entry = std::string(name) + "=" + value;
  auto& text = kept->texts.emplace_back(std::make_unique<char[]>(entry.size() + 1));
  std::memcpy(text.get(), entry.c_str(), entry.size() + 1);
  std::size_t count = 0;
  while (environ != nullptr && environ[count] != nullptr) ++count;
  // Room for the new entry and the closing null: 3 variables take 5 slots, the entry at index 3.
  auto& grown = kept->arrays.emplace_back(std::make_unique<char*[]>(count + 2));
  std::copy_n(environ, count, grown.get());
  grown[count] = text.get();
  grown[count + 1] = nullptr;
  // Swapped in only once filled, so a reader loading `environ` never meets a half-built array.
  __atomic_store_n(&environ, grown.get(), __ATOMIC_RELEASE);
}

}  // namespace base::search_path
