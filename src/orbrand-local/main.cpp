// orbrand-local: answers one request of the daemon for the on-device language model.
//
// The request is one JSON object read from all of standard input ("instructions" and "prompt",
// strings, and "check", a boolean; each may be absent or null, other members are ignored). The
// answer is one compact JSON object and a line feed on standard output, and the exit status is 0
// whatever happened: failures are told inside the answer. This system has no on-device language
// model, so every request is answered as unavailable; input that is not a request is told so.
//
// It links nothing of the daemon: the request and answer on its standard input and output are
// the whole of what the two share.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view no_model = "no on-device language model on this system";

std::string read_all(int fd) {
  std::string input;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      input.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return input;  // the end, or an input that cannot be read: whatever came is the request
    }
  }
}

// A write the reader no longer takes is given up: the answer has nowhere to go.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    } else if (!(wrote < 0 && errno == EINTR)) {
      return;
    }
  }
}

bool absent_or(const Json& request, const char* key, bool (Json::*is_kind)() const noexcept) {
  const auto found = request.find(key);
  return found == request.end() || found->is_null() || ((*found).*is_kind)();
}

// One JSON object (white space around it allowed) whose known members have their kinds.
bool is_request(std::string_view input) {
  const Json request = Json::parse(input, nullptr, /*allow_exceptions=*/false);
  return request.is_object() && absent_or(request, "instructions", &Json::is_string) &&
         absent_or(request, "prompt", &Json::is_string) && absent_or(request, "check", &Json::is_boolean);
}

void answer(const Json& body) {
  write_all(STDOUT_FILENO, body.dump());
  write_all(STDOUT_FILENO, "\n");
}

}  // namespace

int main() {
  // A daemon that stopped listening must not turn the answer into a death by signal.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string input = read_all(STDIN_FILENO);
  Json body = Json::object();
  if (!is_request(input)) {
    body["error"] = "not a request";
    body["unavailable"] = false;
  } else {
    body["error"] = no_model;
    body["unavailable"] = true;
  }
  answer(body);
  return 0;
}
