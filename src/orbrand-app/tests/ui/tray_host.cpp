/*
 * Exchanges newline-ended JSON with the host, one request and one answer at a time; waiting for a
 * menu state builds on that exchange, and its result can be flattened to labels.
 */
#include "tray_host.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "harness.hpp"
#include "testing/must.hpp"

namespace ui_testing {

using nlohmann::json;

TrayHost::TrayHost(const std::string& socket) : fd_(MUST(orbrand::client::connect_socket(socket))) {}

json TrayHost::ask(const json& request) {
  const std::string line = request.dump() + "\n";
  ::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer;
  const bool got = wait_until(
      [&] {
        // The zero timeout takes only bytes already there, so the wait never blocks here; a
        // partial line stays in answer for the next pass.
        pollfd ready{fd_.get(), POLLIN, 0};
        while (::poll(&ready, 1, 0) > 0) {
          char c;
          if (::recv(fd_.get(), &c, 1, 0) != 1) return true;
          if (c == '\n') return true;
          answer += c;
        }
        return false;
      },
      std::chrono::seconds(30));
  // This object has no menu, so item_when keeps asking after it.
  if (!got || answer.empty()) return json{{"error", "no answer from the tray host"}};
  return json::parse(answer);
}

json TrayHost::item_when(const std::string& first_entry) {
  json shown;
  wait_until([&] {
    shown = item();
    return shown.contains("menu") && !shown["menu"]["children"].empty() &&
           shown["menu"]["children"][0].value("label", "") == first_entry;
  });
  // After a timeout this is the last answer, matching or not.
  return shown;
}

// Needs an answer that has a menu with children.
std::vector<std::string> labels(const json& shown) {
  std::vector<std::string> out;
  for (const auto& entry : shown["menu"]["children"])
    out.push_back(entry.value("type", "") == "separator" ? "---" : entry.value("label", ""));
  return out;
}

}  // namespace ui_testing
