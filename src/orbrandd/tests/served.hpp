#pragma once
// The daemon's server run in the test's process with a mock in the engine's place, and its
// clients: lines asked one at a time from C++, or a scripted python3 client (socket_client.py)
// that checks every line it reads with an independent JSON reader.

#include <gmock/gmock.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child.hpp"
#include "mock_engine.hpp"
#include "serve_support.hpp"
#include "testing/support.hpp"

namespace orbrandd_test {

using Mock = testing::StrictMock<MockEngine>;

// The protocol's golden lines.
std::filesystem::path golden_folder();

class Served {
 public:
  // `expect` sets the mock's expectations before the daemon starts. A call a python3 client's
  // request causes is ordered after them only through that other process, which
  // ThreadSanitizer cannot see, and gmock reads expectations without a lock.
  explicit Served(orbrandd::ConnectionLimits limits = {}, const std::function<void(Mock&)>& expect = {});

  Mock& mock() { return *mock_; }
  bool listening() const { return daemon_.wait_listening(); }
  std::filesystem::path socket() const;
  const std::filesystem::path& home() const { return home_.path(); }
  const LogLines& log() const { return daemon_.log(); }

 private:
  testing_support::TempHome home_;
  testing_support::ScopedEnv socket_env_{"ORBRAND_SOCKET", nullptr};
  std::shared_ptr<Mock> mock_;
  InProcessDaemon daemon_;
};

// One connection, one line asked and answered at a time.
class Session {
 public:
  explicit Session(const Served& served) : client_(served.socket()) {}
  // The reply line, or "(not sent)" / "(no reply)".
  std::string ask(const std::string& line);
  const std::vector<std::string>& written() const { return written_; }

 private:
  Client client_;
  std::vector<std::string> written_;
};

// Every line loads with json.loads(…, object_pairs_hook=list) as one object without a repeated
// key, its envelope's keys in the protocol's order (wire_check.py).
void expect_sound_lines(const std::vector<std::string>& lines);

// src/orbrandd/tests/socket_client.py on the socket, running the steps.
std::unique_ptr<Child> python_client(const std::filesystem::path& socket, const std::vector<std::string>& steps);

}  // namespace orbrandd_test
