#pragma once
// The one connector of the tests: made from a small description (also readable from a JSON
// file), it answers every operation as scripted and records each call with its arguments. Tests
// that need more of a connector extend the description rather than write another connector.
//
// A description in JSON:
//   {"id": "mail", "label": "Test mail", "available_to": ["bot-1"],
//    "state_key": "3", "new_mail": {"count": 2}, "meetings": {"error": "calendar down"},
//    "find_mail": {"count": 1}, "attachment": {"count": 3}, "message_fate": {"count": 1},
//    "create_event": {"error": "read only"},
//    "fates": {"m1": {"gone": true, "answered": null}, "m2": {"error": "no message m2"}},
//    "tools": [{"name": "mail_send", "class": "send", "description": "Sends mail",
//               "schema": {"type": "object", "properties": {"to": {"type": "string"}}},
//               "answer": {"kind": "text", "text": "sent"},
//               "class_of": "finance", "refuse": "no", "always_ask": true, "undoable": false,
//               "prepare": {"to": "ann@example.com"}, "recipients": ["ann@example.com"],
//               "describe": {"title": "Send mail", "subject": null},
//               "title_offline": "Mail to Ann", "execute": {"kind": "error", "message": "down"},
//               "by_id": {"m1": {"kind": "text", "text": "Subject: Hello"}}}]}
// Every member but "id" and a tool's "name" may be left out: a tool is then a read with an empty
// description and the schema {"type":"object"} that answers "ok", and each unscripted operation
// answers as the interface's default does. A scripted mail question answers with `count`: that
// many hits (ids "{id}-1" …), an attachment of that many bytes sent by the connector's id, a
// fate that is gone when the count is not 0, or a confirmation "created by {id}". A message named
// in "fates" gets its own fate (gone or kept, answered yes, no or null for unknown) or its error,
// ahead of "message_fate"; a tool's "by_id" answers a call whose "id" argument names a message,
// ahead of its "answer". Answers are of the kinds "text" {text}, "outside"
// {source, text}, "picture" {source, data, text} and "error" {message}; an empty source is the
// connector's id.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/connector.hpp"

namespace orbrand_connectors::testing {

namespace scripted {
struct Text {
  std::string text;
};
struct Outside {
  std::string source;
  std::string text;
};
struct Picture {
  std::string source;
  std::string data;
  std::string text;
};
struct Error {
  std::string message;
  bool outcome_unknown = false;  // the call may have reached its service before it failed
};
}  // namespace scripted

// What a scripted `call` or `execute` answers.
using Answer = std::variant<scripted::Text, scripted::Outside, scripted::Picture, scripted::Error>;

struct ScriptedTool {
  std::string name;
  ActionClass klass = ActionClass::Read;
  std::string description;
  base::json::Value schema;             // {"type":"object"} when left out
  std::optional<Answer> answer;         // of `call`; none: the text "ok"
  std::optional<ActionClass> class_of;  // none: the default's
  std::optional<std::string> refuse;
  bool always_ask = false;
  std::optional<bool> undoable;
  std::optional<base::json::Value> prepare;  // the prepared arguments; none: unchanged
  std::optional<orbrand_ipc::Proposal> describe;  // none: a card titled with the tool name
  std::optional<std::string> title_offline;       // none: the default's
  std::vector<std::string> recipients;
  std::optional<Answer> execute;  // none: the default's (`call`, then its text)
  std::map<std::string, Answer> by_id;  // of `call`, by the arguments' "id"; ahead of `answer`
};

// What a mail or calendar question answers: that many items, or the error.
struct ScriptedService {
  std::uint32_t count = 0;
  std::optional<std::string> error;
};

// What `message_fate` answers for one message: its fate, or the error.
struct ScriptedFate {
  bool gone = false;
  std::optional<bool> answered;  // none: the mailbox cannot tell
  std::optional<std::string> error;
};

struct Description {
  std::string id;
  std::string label;
  std::optional<std::vector<std::string>> available_to;  // none: every bot
  std::optional<std::string> state_key;                  // the same for every bot
  std::optional<ScriptedService> new_mail;               // none: the default's
  std::optional<ScriptedService> meetings;               // none: the default's
  std::optional<ScriptedService> find_mail;
  std::optional<ScriptedService> attachment;
  std::optional<ScriptedService> message_fate;
  std::optional<ScriptedService> create_event;
  std::map<std::string, ScriptedFate> fates;  // by message id; ahead of `message_fate`
  std::vector<ScriptedTool> tools;
};

class TestConnector final : public Connector {
 public:
  // One operation as it was called; "bot" and "tool" are empty where the operation takes none.
  // A mail question about one message has its id as {"id": …} in "arguments".
  struct Call {
    std::string operation;  // the operation's name: "call", "available_for", "tools", ...
    std::string bot;
    std::string tool;
    base::json::Value arguments;
  };

  explicit TestConnector(Description description);

  static base::Result<Description> read_description(std::string_view json);
  static base::Result<std::shared_ptr<TestConnector>> from_json(std::string_view json);
  static base::Result<std::shared_ptr<TestConnector>> from_file(const std::filesystem::path& path);

  // Changes the description while the connector is in use; its id stays the one it was made with.
  void update(const std::function<void(Description&)>& change);

  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view operation) const;
  void clear_calls();

  std::string_view id() const override { return id_; }
  std::string label() const override;
  std::vector<ToolSpec> tools() const override;
  bool available_for(std::string_view bot) const override;
  std::optional<ActionClass> class_of(std::string_view bot, std::string_view tool,
                                      const base::json::Value& args) const override;
  std::optional<std::string> refuse(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;
  bool always_ask(std::string_view tool) const override;
  bool undoable(std::string_view tool) const override;
  base::json::Value prepare(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  std::optional<std::string> state_key(std::string_view bot) const override;
  ServiceAnswer<std::vector<MailHit>> find_mail(std::string_view bot, const MailSearch& search,
                                                std::uint32_t limit) const override;
  ServiceAnswer<Attachment> attachment(std::string_view bot, std::string_view message_id,
                                       std::string_view file_name) const override;
  ServiceAnswer<std::vector<base::Instant>> new_mail(std::string_view bot, base::Instant since) const override;
  ServiceAnswer<MessageFate> message_fate(std::string_view bot, std::string_view message_id) const override;
  ServiceAnswer<std::string> create_event(std::string_view bot, const Meeting& meeting) const override;
  ServiceAnswer<std::vector<Meeting>> meetings(std::string_view bot, base::Instant from,
                                               base::Instant to) const override;
  std::vector<std::string> recipients(std::string_view tool, const base::json::Value& args) const override;
  base::Result<Outcome> call(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  std::string title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;

 private:
  // Records the call and gives a copy of the tool's script, none for a tool it does not have.
  std::optional<ScriptedTool> script(std::string_view operation, std::string_view bot, std::string_view tool,
                                     const base::json::Value& args) const;
  base::Result<Outcome> answer(const Answer& answer) const;

  const std::string id_;
  mutable std::mutex mutex_;
  Description description_;
  mutable std::vector<Call> calls_;
};

}  // namespace orbrand_connectors::testing
