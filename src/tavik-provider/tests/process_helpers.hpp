#pragma once
// Children for the process tests: small /usr/bin/python3 scripts whose every JSON output line
// becomes one Message event carrying the line's compact JSON.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavik_provider/process.hpp"

namespace tavik_provider_test {

using namespace std::chrono_literals;
using tavik_provider::events::ProviderEvent;

inline tavik_provider::process::LineHandler message_per_line() {
  return [](base::json::Value line) {
    std::vector<ProviderEvent> out;
    out.push_back(ProviderEvent::Message{line.dump(), std::nullopt});
    return out;
  };
}

inline tavik_provider::process::Spawn python_child(const std::string& script, std::vector<std::string> extra = {}) {
  tavik_provider::process::Spawn spawn;
  spawn.program = "/usr/bin/python3";
  spawn.args = {"-c", script};
  spawn.args.insert(spawn.args.end(), extra.begin(), extra.end());
  spawn.on_line = message_per_line();
  return spawn;
}

// The next event, failing the test when none comes in time.
inline std::optional<ProviderEvent> next_event(tavik_provider::EventReceiver& events,
                                               std::chrono::milliseconds limit = 60s) {
  if (!events.wait_for(limit)) {
    ADD_FAILURE() << "no event within " << limit.count() << " ms";
    return std::nullopt;
  }
  return events.try_receive();
}

// Every event until the channel closes (bounded).
inline std::vector<ProviderEvent> all_events(tavik_provider::EventReceiver& events,
                                             std::chrono::milliseconds limit = 60s) {
  std::vector<ProviderEvent> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!events.is_closed()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !events.wait_for(left)) {
      ADD_FAILURE() << "the channel did not close within " << limit.count() << " ms";
      break;
    }
    if (auto e = events.try_receive()) out.push_back(std::move(*e));
  }
  return out;
}

inline std::vector<std::string> messages(const std::vector<ProviderEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* m = std::get_if<ProviderEvent::Message>(&e.variant())) out.push_back(m->text);
  return out;
}

// The Exited event's text, checking it is the last event and the only Exited.
inline std::optional<std::string> exit_text(const std::vector<ProviderEvent>& events) {
  int exits = 0;
  for (const auto& e : events) exits += std::holds_alternative<ProviderEvent::Exited>(e.variant());
  EXPECT_EQ(exits, 1);
  if (events.empty()) return "(no events)";
  auto* exited = std::get_if<ProviderEvent::Exited>(&events.back().variant());
  EXPECT_NE(exited, nullptr) << "Exited is not the last event";
  return exited ? exited->text : std::optional<std::string>("(not last)");
}

// A process that exists and is not a zombie.
inline bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return false;
  const auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

// No process of that number at all: ended and reaped.
inline bool reaped(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace tavik_provider_test
