#pragma once
// A browser at the other end of a DevTools pipe pair, in the test's own process: a thread reads
// the NUL-ended commands, records them and hands each to a script that may reply, stay silent
// or do anything else; the test writes events, garbage or cut messages whenever it likes.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace browser_testing {

class FakeBrowser {
 public:
  using Script = std::function<void(FakeBrowser&, const nlohmann::json& command)>;

  // `script` runs on the fake's thread for each command that parses as JSON.
  explicit FakeBrowser(Script script = {});
  ~FakeBrowser();
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  // The connection's ends, handed over once: what the browser writes, what it reads.
  int from_browser();
  int to_browser();

  // One message and its NUL.
  void write(std::string_view message);
  // The bytes as they are.
  void write_raw(std::string_view bytes);
  // A reply to the command with this id.
  void reply(std::uint64_t id, const nlohmann::json& result);

  // The browser goes: its write end closes, so the connection reads the end of input.
  void exit();

  std::vector<std::string> commands() const;
  // Waits until at least `count` commands have arrived; false when the limit ran out.
  bool wait_for_commands(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  void run();

  Script script_;
  int from_browser_[2] = {-1, -1};  // [0] for the connection, [1] the browser's
  int to_browser_[2] = {-1, -1};    // [0] the browser's, [1] for the connection
  int stop_[2] = {-1, -1};
  std::mutex write_mutex_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace browser_testing
