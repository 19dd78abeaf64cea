// The golden lines as the protocol tests' fixtures, and the comparisons of whole messages,
// compiled once here for every protocol test file.

#include "protocol_fixtures.hpp"

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <stdexcept>

#include "testing/support.hpp"

namespace orbrand_ipc {

void PrintTo(const ClientMessage& message, std::ostream* out) {
  auto line = encode(message);
  *out << (line.ok() ? *line : "(unwritable: " + line.error().to_string() + ")");
}

void PrintTo(const ServerMessage& message, std::ostream* out) { *out << write_server_message(message); }

}  // namespace orbrand_ipc

namespace protocol_test {
namespace {

std::string golden_path(const std::string& name) {
  return (testing_support::source_dir() / "src/orbrand-ipc/tests/golden" / name).string();
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
  return out;
}

// The line as the current reader and writer give it back; the line itself when it does not read.
std::string rewritten(const std::string& line, bool request) {
  if (request) {
    auto message = read_client_message(without_line_feed(line));
    return message.ok() ? encode(*message).value_or(line) : line;
  }
  auto message = read_server_message(without_line_feed(line));
  return message.ok() ? write_server_message(*message) : line;
}

}  // namespace

std::vector<std::string> golden_lines(const std::string& name) {
  const std::string path = golden_path(name);
  if (const char* write = std::getenv("ORBRAND_WRITE_GOLDEN"); write != nullptr && std::string(write) == "1") {
    const bool requests = name.find("requests") != std::string::npos;
    std::string text;
    for (const auto& line : read_lines(path)) text += rewritten(line, requests);
    std::ofstream(path, std::ios::binary) << text;
  }
  return read_lines(path);
}

std::string without_line_feed(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

bool same_request(const ClientMessage& a, const ClientMessage& b) { return a == b; }
bool same_message(const ServerMessage& a, const ServerMessage& b) { return a == b; }

}  // namespace protocol_test
