#pragma once
// What the coding-app connector hands the engine when a coding thread it followed has ended.

#include <functional>
#include <optional>
#include <string>

namespace orbrand_connectors::workspace {

struct Finished {
  std::string bot;     // whose proposal started or wrote the thread
  std::string thread;  // the coding app's thread id
  std::string title;   // the task's title
  std::string reply;   // the agent's last reply, whole; the error text when the wait failed
  std::string text;    // for the user and the bot's thread: a one-line summary, a blank line, details
  std::optional<std::string> status;  // the thread's status word; none when the wait failed

  friend bool operator==(const Finished&, const Finished&) = default;
};

// The engine's callback: called once for every followed thread, from the connector's thread.
using OnFinished = std::function<void(Finished)>;

}  // namespace orbrand_connectors::workspace
