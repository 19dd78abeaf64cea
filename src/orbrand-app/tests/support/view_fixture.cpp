/*
 * Feeds a view with daemon lines built from format templates. The object builders give JSON text,
 * list() joins it, event_line() and reply_line() wrap it, and Window::take() hands the line to the
 * view. Arguments are inserted unescaped, so text with a quote or backslash must arrive already
 * escaped.
 */
#include "support/view_fixture.hpp"

#include <fmt/format.h>

namespace app_testing {

Window::Window(bool connect) {
  if (!connect) return;
  view.connected(sender);
  // Connecting makes the view send its start-up requests; dropping them here leaves sent() with
  // what the test causes, though their ids stay used.
  sender->take_lines();
}

void Window::take(std::string_view line) {
  view.receive(line.empty() ? orbrand::client::Incoming::closed() : incoming(line));
}

std::string bot_json(std::string_view id, std::string_view status, std::string_view activity,
                     std::string_view created) {
  // An empty activity becomes a bare null, anything else a quoted string.
  const std::string last = activity.empty() ? "null" : fmt::format("\"{}\"", activity);
  return fmt::format(
      R"({{"id":"{0}","name":"Bot {0}","role":"","instructions":"","agent":"tavik","color":1,"status":"{1}",)"
      R"("last_activity_at":{2},"created_at":"{3}"}})",
      id, status, last, created);
}

std::string item_json(std::int64_t seq, std::string_view kind, std::string_view text) {
  std::string content;
  if (kind == "turn_summary") {
    content = R"({"kind":"turn_summary","duration_ms":null,"cost_usd":null,"is_error":false})";
  } else if (kind == "notice") {
    content = fmt::format(R"({{"kind":"notice","text":"{}","is_error":false}})", text);
  } else {
    content = fmt::format(R"({{"kind":"{}","text":"{}"}})", kind, text);
  }
  // Zero-padding puts seq into the last UUID group: 7 gives 000000000007. More than 12 digits
  // would break the form.
  return fmt::format(
      R"({{"id":"0190a5c5-0000-7000-8000-{:012}","thread_id":"0190a5c2-0000-7000-8000-000000000000","seq":{},)"
      R"("content":{},"created_at":"2025-03-01T09:00:00Z"}})",
      seq, seq, content);
}

std::string action_json(std::string_view id, std::string_view status, std::string_view created, std::string_view bot) {
  return fmt::format(
      R"({{"id":"{}","bot":"{}","run":null,"tool":"gmail_send","class":"send","payload":{{}},)"
      R"("proposal":{{"title":"Send {}","recipients":[],"body":"","attachments":[],"flags":[]}},"status":"{}",)"
      R"("result":null,"created_at":"{}","decided_at":null,"executed_at":null,"execute_at":null}})",
      id, bot, id, status, created);
}

std::string case_json(std::string_view id, std::string_view status, std::string_view updated) {
  return fmt::format(
      R"({{"id":"{}","title":"Case {}","status":"{}","members":[],"opened_by":null,)"
      R"("created_at":"2025-03-01T08:00:00Z","updated_at":"{}","entries":0}})",
      id, id, status, updated);
}

std::string event_line(std::string_view kind, std::string_view members) {
  // The members are the inside of an object without its braces and cannot be empty, as a comma
  // stands before them: for kind x, "n":1 gives {"kind":"event","event":"x","n":1}.
  return fmt::format(R"({{"kind":"event","event":"{}",{}}})", kind, members);
}

std::string reply_line(std::uint64_t id, std::string_view type, std::string_view data) {
  // Without data the member is left out, not sent as null.
  if (data.empty()) return fmt::format(R"({{"kind":"reply","id":{},"result":{{"type":"{}"}}}})", id, type);
  return fmt::format(R"({{"kind":"reply","id":{},"result":{{"type":"{}","data":{}}}}})", id, type, data);
}

std::string error_line(std::uint64_t id, std::string_view text) {
  return fmt::format(R"({{"kind":"reply","id":{},"error":"{}"}})", id, text);
}

// No texts give "[]".
std::string list(const std::vector<std::string>& texts) { return fmt::format("[{}]", fmt::join(texts, ",")); }

}  // namespace app_testing
