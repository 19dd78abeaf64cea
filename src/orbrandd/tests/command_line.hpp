#pragma once
// What the command line's tests share: the real program run with words, the lines of replies,
// events and requests as the fake daemon (tests/fakes/fake_daemon.py) sends and receives them,
// and one table runner of argv → (exit status, stdout, stderr, lines the fake received).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orbrand_ipc/protocol.hpp"
#include "testing/support.hpp"

namespace command_line_test {

inline const std::string hello_line = R"({"id":1,"method":"hello","params":{"version":1}})";

// Runs this build's orbrandd with the words, the input on a pipe as its standard input.
testing_support::RunOutput run_orbrandd(const std::vector<std::string>& words, const std::string& input = {},
                                        const std::vector<std::string>& extra_env = {});

// The line of a reply, without its line feed.
std::string reply_line(std::uint64_t id, orbrand_ipc::Response result);
// {"result":…} for the fake's "replies", which adds the kind and the request's id.
std::string result_json(orbrand_ipc::Response result);
// The line of an event, without its line feed.
std::string event_line(orbrand_ipc::Event event);
// An `item` event of the bot holding the content.
std::string item_line(const std::string& bot, tavik_core::model::ItemContent content);
// The request line a client writes, without its line feed.
std::string request_line(std::uint64_t id, orbrand_ipc::Request request);

orbrand_ipc::Bot bot(std::string id, std::string name, orbrand_ipc::BotStatus status,
                     std::optional<std::string> last_line);

// A script whose `method` gets no automatic reply; the lines go out after it instead.
std::string script_with_lines(const std::string& method, const std::vector<std::string>& lines);
// A script of replies (method, reply JSON or "null") and lines sent after the reply to `after`,
// then the connection closed.
std::string script(const std::vector<std::pair<std::string, std::string>>& replies, const std::string& after = {},
                   const std::vector<std::string>& lines = {});

struct Case {
  std::string name;
  std::vector<std::string> words;
  std::string script;
  int status;
  std::string out;
  std::string err;
  std::vector<std::string> sent;  // the request lines the fake received; empty: no connection at all
  std::string input = {};         // standard input
  std::vector<std::string> env = {};  // NAME=value for the program
};

// Runs each case against a fresh fake daemon in a temporary home.
void run_cases(const std::vector<Case>& cases);

}  // namespace command_line_test
