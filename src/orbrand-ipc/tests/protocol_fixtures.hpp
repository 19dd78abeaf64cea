#pragma once
// The protocol tests' fixtures are data: the golden lines in tests/golden/, one file of requests,
// replies and events each with every optional part set, and one each with none ("bare_"). The
// test files reach the wire model through its entry points only (`encode`, `read_client_message`,
// `write_server_message`, `read_server_message`) and compare messages with `same_request` and
// `same_message`, compiled once in protocol_fixtures.cpp and printed as their lines.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "orbrand_ipc/protocol.hpp"
#include "records_fixtures.hpp"

namespace orbrand_ipc {

// A message in a failure report: its line.
void PrintTo(const ClientMessage& message, std::ostream* out);
void PrintTo(const ServerMessage& message, std::ostream* out);

}  // namespace orbrand_ipc

namespace protocol_test {

using namespace orbrand_ipc;
using records_test::at;
using records_test::json;

inline constexpr const char* bot_id = "0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d";
inline constexpr const char* action_id = "0190a5c3-0000-7000-8000-000000000001";

// The lines of a file under tests/golden, each with its line feed: "requests.jsonl" (the 77
// request kinds, ids 1 to 77), "replies.jsonl" (the 43 reply kinds, ids 1 to 43), "events.jsonl"
// (the 16 event kinds) and their "bare_" twins. With ORBRAND_WRITE_GOLDEN=1 the file is first
// rewritten through the current reader and writer, so a change of the wire form shows up in the
// diff for review.
std::vector<std::string> golden_lines(const std::string& name);

// The line without its line feed.
std::string without_line_feed(std::string line);

inline ServerMessage reply(std::uint64_t id, Response response) { return Reply{id, std::move(response), {}}; }

// Whether two messages are equal, member by member.
bool same_request(const ClientMessage& a, const ClientMessage& b);
bool same_message(const ServerMessage& a, const ServerMessage& b);

}  // namespace protocol_test
