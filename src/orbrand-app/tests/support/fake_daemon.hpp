#pragma once
// The fake daemon of tests/fakes/fake_daemon.py for the app's tests: started on the socket of
// the current ORBRAND_HOME (ORBRAND_SOCKET points there while the object lives), with a script
// given as JSON text, and its record read back as plain values. Killed and reaped when it goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace app_testing {

// One line of the fake's record.
struct Recorded {
  int conn = 0;
  std::string kind;  // "started", "accepted", "line", "eof" or "mark"
  std::string text;  // the request line, or the mark's name
};

// How the fake was started, from its "started" line.
struct Started {
  std::vector<std::string> argv;
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  std::string stdin_target;
};

// Reads a record file the fake wrote (also one written by a copy started as the daemon).
std::vector<Recorded> read_record(const std::filesystem::path& file);
std::optional<Started> read_started(const std::filesystem::path& file);

// The requests the main view sends on connecting, hello first, as their exact lines.
const std::vector<std::string>& start_up_requests();

// Waits, processing nothing else, until the predicate holds or the limit passes.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = std::chrono::seconds(60));

class FakeDaemon {
 public:
  // Starts the fake on `<home>/run/orbrandd.sock` with the script. Check ok() before use.
  explicit FakeDaemon(const std::filesystem::path& home, const std::string& script = "{}");

  bool ok() const { return service_ && service_->ok(); }
  std::string error() const { return service_ ? service_->error() : "not started"; }
  const std::filesystem::path& socket() const { return socket_; }
  const std::filesystem::path& record_file() const { return record_; }

  std::vector<Recorded> records() const { return read_record(record_); }
  // The request lines of one connection (1 is the first), in the order received.
  std::vector<std::string> lines(int conn = 1) const;
  bool saw_eof(int conn = 1) const;
  bool saw_mark(const std::string& name, int conn = 1) const;

 private:
  std::filesystem::path socket_;
  std::filesystem::path record_;
  std::unique_ptr<testing_support::ScopedEnv> socket_env_;
  std::unique_ptr<testing_support::FakeService> service_;
};

// The text as a JSON string, quotes included, for building scripts.
std::string quoted(std::string_view text);

// The fake daemon program as a test places it beside the app: a copy of fake_daemon.py named
// "orbrandd" in `folder`, executable.
std::filesystem::path place_fake_orbrandd(const std::filesystem::path& folder);

// A fresh empty folder below the given one.
std::filesystem::path make_folder(const std::filesystem::path& parent, const std::string& name);

// The processes whose parent is this one, with whether each is a zombie.
struct ChildProcess {
  pid_t pid;
  bool zombie;
};
std::vector<ChildProcess> own_children();

// Kills and reaps every process whose parent is this one: what a test that made itself the
// subreaper of double-forked daemons inherited.
void end_own_children();

// The number of threads of this process.
std::size_t thread_count();

}  // namespace app_testing
