#pragma once
// A fake orbrand-local for the bridge's tests: a /usr/bin/python3 script named orbrand-local in a
// folder of its own. It notes each start (its process id), keeps the standard input it read and
// where its standard error went, then answers the check request with the bytes of `check` and
// any other request with those of `generate`. Python lines can be run before it reads its input
// and after.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace engine_tests {

struct FakeAnswers {
  std::string check = R"({"available":true})";
  std::string generate = R"({"text":"fake answer"})";
  std::string before_reading{};  // Python lines
  std::string after_reading{};   // Python lines
};

class FakeLocal {
 public:
  FakeLocal(const std::filesystem::path& folder, const FakeAnswers& answers);

  const std::filesystem::path& program() const { return program_; }
  // The process ids of its starts, in order.
  std::vector<pid_t> starts() const;
  // The standard input of its last start.
  std::string last_input() const;
  // Where its last start's standard error led.
  std::string last_stderr() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path program_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace engine_tests
