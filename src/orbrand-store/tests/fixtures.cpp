/*
 * Helpers that let the store's tests look at one database from two sides: through the sqlite3
 * program in its own process, and through the connection inside an open Store. Failed expectations
 * are recorded here in the helpers, so callers can use results directly. Child drives a spawned
 * process over two pipes; its wait, try_wait and kill share status_, which is set once the process
 * is reaped and answers later calls.
 */
#include "fixtures.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

extern char** environ;

namespace store_tests {

testing_support::RunOutput sqlite_cli(const std::filesystem::path& file, const std::string& input, bool readonly) {
  std::vector<std::string> argv = {sqlite3_program, "-batch"};
  if (readonly) argv.push_back("-readonly");
  argv.push_back(file.string());
  return testing_support::run(argv, input);
}

std::string sqlite_cli_ok(const std::filesystem::path& file, const std::string& input, bool readonly) {
  auto out = sqlite_cli(file, input, readonly);
  EXPECT_EQ(out.exit_code, 0) << "sqlite3 on " << file << " with:\n" << input << "\n" << out.err;
  EXPECT_EQ(out.err, "");
  return out.out;
}

base::Instant at(const char* rfc3339) {
  auto parsed = base::Instant::parse_rfc3339(rfc3339);
  EXPECT_TRUE(parsed.ok()) << rfc3339;
  // EXPECT_TRUE does not stop the test, so a text that fails to parse still needs a value to
  // return.
  return parsed.ok() ? *parsed : base::Instant();
}

void exec(orbrand_store::Store& store, const std::string& sql) {
  auto result = orbrand_store::sql::execute_batch(connection(store), sql);
  ASSERT_TRUE(result.ok()) << sql << "\n" << result.error().to_string();
}

std::string rows(orbrand_store::Store& store, const std::string& sql) {
  sqlite3* db = connection(store);
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; text after it is ignored.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::string("error: ") + sqlite3_errmsg(db);
  }
  std::string out;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) out += "|";
      const auto* text = sqlite3_column_text(stmt, i);
      out += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
    out += "\n";
  }
  // A failure midway replaces the rows gathered so far, so a partial result can't pass for a full
  // one.
  if (rc != SQLITE_DONE) out = std::string("error: ") + sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

Child::Child(const std::vector<std::string>& argv) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the child from inheriting the parent's ends; with its own copy of
  // in_pipe[1] it would never see its input end. The dup2 actions below leave descriptors 0 and 1
  // open.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int rc = posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  if (rc == 0) pid_ = pid;
}

Child::~Child() {
  close_input();
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0 && !status_) kill();
}

std::optional<std::string> Child::read_line() {
  while (true) {
    // One read may bring several lines or part of one: after "a\nb", this call returns "a" and "b"
    // stays in buffer_ for the next.
    const auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

void Child::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<int> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  // An exit code of 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
  if (::waitpid(pid_, &status, WNOHANG) == pid_)
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

void Child::kill() {
  // Once reaped, the pid may belong to another process, so it is signalled only while status_ is
  // empty.
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
  wait();
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  while (!status_) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, 0);
    if (got == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (got < 0 && errno != EINTR) {
      // Errors other than an interrupted call would repeat forever, so -1 is stored to end the
      // loop.
      status_ = -1;
    }
  }
  return *status_;
}

}  // namespace store_tests
