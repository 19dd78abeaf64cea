#pragma once
// The threads a browser record owns beside its connection, shared by the files that start them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orbrand_browser/browser.hpp"

namespace orbrand_browser {

// The watchers that launch starts on the DevTools connection, and the refusals the guard reports.
// Each thread is joined by the record.
struct Browser::Watchers {
  struct Refusals {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> requested;  // hosts the page itself asked for
    std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> waiting;
    bool stop = false;
  };
  std::shared_ptr<Refusals> refusals = std::make_shared<Refusals>();
  std::atomic<bool> stop{false};
  std::thread navigation;
  std::thread requests;
  std::thread reporter;
  // One per screencast started; each ends with its channel, its subscription or the record.
  std::mutex screencasts_mutex;
  std::vector<std::thread> screencasts;

  // The navigation guard and the reporter stop when told; the request watcher ends with the
  // connection's subscriptions, once the last holder of the connection let go.
  void stop_told() {
    stop = true;
    {
      std::lock_guard lock(refusals->mutex);
      refusals->stop = true;
    }
    refusals->changed.notify_all();
    for (auto* thread : {&navigation, &reporter})
      if (thread->joinable()) thread->join();
    std::lock_guard lock(screencasts_mutex);
    for (auto& thread : screencasts)
      if (thread.joinable()) thread.join();
  }
  void join_requests() {
    if (requests.joinable()) requests.join();
  }
};

}  // namespace orbrand_browser
