/*
 * Writes a small Python program to disk that stands in for the real one, and reads back what it
 * noted about its runs. The constructor lays down the two answers and the script; each start of
 * the script then leaves its traces as files in the same folder. The accessors read those files
 * afresh on each call, so they show the state at that moment.
 */
#include "fake_local.hpp"

#include <fstream>
#include <sstream>

namespace engine_tests {

namespace {

// Ends every line with a newline, so "a\nb" becomes "a\nb\n" and the script's next statement
// starts on its own line. An empty text adds nothing. The lines land at the script's top level and
// must be unindented.
std::string python_lines(const std::string& lines) {
  std::string out;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) out += line + "\n";
  return out;
}

}  // namespace

// A file that cannot be opened reads as empty, so before the first start `starts` gives no ids and
// the other accessors an empty text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

FakeLocal::FakeLocal(const std::filesystem::path& folder, const FakeAnswers& answers)
    : folder_(folder), program_(folder / "orbrand-local") {
  std::filesystem::create_directories(folder_);
  write_file(folder_ / "check", answers.check);
  write_file(folder_ / "generate", answers.generate);
  // The process id is noted before the inserted lines run, so a start counts even if they never
  // finish; likewise the input is saved before `after_reading`. `starts` is appended to, while
  // `stdin` and `stderr` keep the last start only. The check request is matched byte for byte: a
  // space after the colon would already get the `generate` answer.
  write_file(program_, "#!/usr/bin/python3\n"
                       "import json, os, sys, time\n"
                       "here = os.path.dirname(os.path.abspath(__file__))\n"
                       "with open(os.path.join(here, 'starts'), 'a') as f:\n"
                       "    f.write('%d\\n' % os.getpid())\n" +
                           python_lines(answers.before_reading) +
                           "data = sys.stdin.buffer.read()\n"
                           "with open(os.path.join(here, 'stdin'), 'wb') as f:\n"
                           "    f.write(data)\n"
                           "with open(os.path.join(here, 'stderr'), 'w') as f:\n"
                           "    f.write(os.readlink('/proc/self/fd/2'))\n" +
                           python_lines(answers.after_reading) +
                           "name = 'check' if data == b'{\"check\":true}' else 'generate'\n"
                           "with open(os.path.join(here, name), 'rb') as f:\n"
                           "    sys.stdout.buffer.write(f.read())\n");
  // A newly written file is not executable, and without that right the script could not be started
  // by its path.
  std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
}

std::vector<pid_t> FakeLocal::starts() const {
  std::vector<pid_t> pids;
  std::istringstream in(read_file(folder_ / "starts"));
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

std::string FakeLocal::last_input() const { return read_file(folder_ / "stdin"); }

std::string FakeLocal::last_stderr() const { return read_file(folder_ / "stderr"); }

}  // namespace engine_tests
