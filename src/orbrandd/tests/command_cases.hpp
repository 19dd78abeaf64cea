#pragma once
// The command line run as the real program against tests/fakes/fake_daemon.py: one table row a
// command, with what it prints, how it ends and the exact request lines the fake received.

#include <cstdint>
#include <string>
#include <vector>

#include "orbrand_ipc/protocol.hpp"
#include "testing/support.hpp"

namespace orbrandd_test {

// The first line every command sends.
inline const std::string hello_line = R"({"id":1,"method":"hello","params":{"version":1}})";

// Runs this build's orbrandd with the words, the input on a pipe as its standard input.
testing_support::RunOutput run_orbrandd(const std::vector<std::string>& words, const std::string& input = {},
                                        const std::vector<std::string>& extra_env = {});

// The line of a reply, without its line feed.
std::string reply_line(std::uint64_t id, orbrand_ipc::Response result);

// {"result":…} for the fake's "replies", which adds the kind and the request's id.
std::string result_json(orbrand_ipc::Response result);

struct CommandCase {
  std::string name;
  std::vector<std::string> words;
  std::string script;  // the fake's script
  int status;
  std::string out;
  std::string err;
  std::vector<std::string> sent;  // the request lines the fake received; empty: no connection at all
  std::string input{};            // standard input, on a pipe
  std::string tz{};               // TZ for the command; empty: as the test has it
};

// Each row in a home of its own with a fake of its own.
void run_command_cases(const std::vector<CommandCase>& cases);

}  // namespace orbrandd_test
