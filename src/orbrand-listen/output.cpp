#include "orbrand_listen/output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

namespace orbrand_listen {

std::string json_line(std::string_view key, std::string_view value) {
  std::string line;
  try {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object[std::string(key)] = std::string(value);
    line = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    line = "{}";
  }
  line += '\n';
  return line;
}

namespace {

// One write for the whole line; only a line longer than the pipe takes or an interruption needs
// more. A standard output left non-blocking by the parent is waited on rather than given up, and
// a reader that is gone (the write fails otherwise) ends the attempt.
void write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t wrote = ::write(fd, line.data(), line.size());
    if (wrote > 0) {
      line.remove_prefix(static_cast<std::size_t>(wrote));
    } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else if (!(wrote < 0 && errno == EINTR)) {
      return;
    }
  }
}

}  // namespace

Output::Output(int fd, std::function<void(int status)> ended) : fd_(fd), ended_(std::move(ended)) {}

void Output::say_partial(std::string_view text) { say("partial", text, std::nullopt); }

void Output::say_final(std::string_view text) { say("final", text, 0); }

void Output::say_error(std::string_view message) { say("error", message, 1); }

bool Output::ended() const {
  std::lock_guard lock(mutex_);
  return status_.has_value();
}

std::optional<int> Output::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void Output::say(std::string_view key, std::string_view value, std::optional<int> ending) {
  const std::string line = json_line(key, value);
  std::lock_guard lock(mutex_);
  if (status_) return;
  write_line(fd_, line);
  if (ending) {
    status_ = ending;
    if (ended_) ended_(*ending);
  }
}

}  // namespace orbrand_listen
