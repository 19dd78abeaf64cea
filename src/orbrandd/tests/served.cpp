/*
 * Puts a mock behind an in-process daemon and has the lines it writes checked from outside.
 * Expectations are set on the mock first, then the options' operations factory hands it to the
 * daemon. Replies gathered by a Session can go to expect_sound_lines, which gives them to
 * wire_check.py in one run.
 */
#include "served.hpp"

#include "orbrand_ipc/paths.hpp"
#include "testing/support.hpp"

namespace orbrandd_test {

namespace {

const std::string source_dir = testing_support::source_dir().string();

orbrandd::ServeOptions serving_with(std::shared_ptr<Mock> mock, orbrandd::ConnectionLimits limits) {
  auto options = short_waits();
  options.limits = limits;
  // The engine passed in is ignored: each call returns the same mock, which the capture keeps
  // alive.
  options.operations = [mock](std::shared_ptr<orbrandd::Engine>) { return mock; };
  return options;
}

std::shared_ptr<Mock> expecting(const std::function<void(Mock&)>& expect) {
  auto mock = std::make_shared<Mock>();
  if (expect) expect(*mock);
  return mock;
}

}  // namespace

std::filesystem::path golden_folder() { return std::filesystem::path(source_dir) / "src/orbrand-ipc/tests/golden"; }

// Members initialise in the header's order, so the temporary home, the unset ORBRAND_SOCKET and
// the mock's expectations come before the daemon's start.
Served::Served(orbrandd::ConnectionLimits limits, const std::function<void(Mock&)>& expect)
    : mock_(expecting(expect)), daemon_(serving_with(mock_, limits)) {}

std::filesystem::path Served::socket() const { return orbrand_ipc::socket_path(); }

std::string Session::ask(const std::string& line) {
  if (!client_.send(line + "\n")) return "(not sent)";
  auto reply = client_.read_line();
  if (!reply) return "(no reply)";
  // Only real replies are kept; the placeholders for failures never get here.
  written_.push_back(*reply);
  return *reply;
}

void expect_sound_lines(const std::vector<std::string>& lines) {
  // Without python3 the check is skipped, but in CI that is a failure.
  if (!testing_support::have_program("/usr/bin/python3")) {
    if (testing_support::in_ci()) ADD_FAILURE() << "missing outside program /usr/bin/python3";
    return;
  }
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  const auto checked =
      testing_support::run({"/usr/bin/python3", source_dir + "/src/orbrandd/tests/wire_check.py",
                            (golden_folder() / "events.jsonl").string()},
                           input);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  // The count must match too: three lines need "ok 3".
  EXPECT_EQ(checked.out, "ok " + std::to_string(lines.size()) + "\n");
}

std::unique_ptr<Child> python_client(const std::filesystem::path& socket, const std::vector<std::string>& steps) {
  ChildOptions options;
  options.argv = {"/usr/bin/python3", source_dir + "/src/orbrandd/tests/socket_client.py", socket.string(),
                  (golden_folder() / "events.jsonl").string()};
  options.argv.insert(options.argv.end(), steps.begin(), steps.end());
  return std::make_unique<Child>(std::move(options));
}

}  // namespace orbrandd_test
