#pragma once
// The interface every source of tools implements (each outside service and each engine feature
// that bots use as tools), and the records that cross it. The tool gateway lists, decides,
// describes and carries out calls through it; the engine asks the mail connectors about mail and
// meetings through it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/instant.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/mail.hpp"
#include "orbrand_ipc/proposal.hpp"
#include "orbrand_policy/action_class.hpp"

namespace orbrand_connectors {

using orbrand_policy::ActionClass;

// One tool offered to bots.
struct ToolSpec {
  std::string name;  // the connector's id, "_" and the tool's word; unique across connectors
  std::string description;
  base::json::Value schema;  // a JSON Schema object of the arguments
  ActionClass klass = ActionClass::Read;  // raised per call by `class_of`, never lowered

  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
};

namespace outcome {
// Text the system made itself.
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
// Text from outside the user (a message read, a web page); the gateway fences it.
struct Outside {
  std::string source;  // the connector's id, or where the text came from
  std::string text;
  friend bool operator==(const Outside&, const Outside&) = default;
};
// A picture from outside, as JPEG in Base64, with a caption.
struct Picture {
  std::string source;
  std::string data;
  std::string text;
  friend bool operator==(const Picture&, const Picture&) = default;
};
}  // namespace outcome

// The result of a tool that ran at once.
struct Outcome : std::variant<outcome::Text, outcome::Outside, outcome::Picture> {
  using Variant = std::variant<outcome::Text, outcome::Outside, outcome::Picture>;
  using Text = outcome::Text;
  using Outside = outcome::Outside;
  using Picture = outcome::Picture;
  using Variant::Variant;

  const Variant& variant() const noexcept { return *this; }

  // The text of any variant (a picture's caption); the rest is dropped.
  std::string into_text() &&;
  const std::string& text() const noexcept;
};

// What a mail or calendar question gives: none when the question is not this connector's (the
// caller asks the next one), else the answer or the error that is the answer.
template <class T>
using ServiceAnswer = std::optional<base::Result<T>>;

// One connector, created once and shared by every thread that runs tool calls: every operation
// may be called from several threads at once, so mutable state sits behind the connector's own
// mutex. "bot" is the bot's id, "tool" the full tool name, "args" the call's arguments (an
// object). Declared in slot order; an operation with a body is a default that behaves as a
// connector with nothing to say.
class Connector {
 public:
  virtual ~Connector() = default;

  // The fixed lower-case word that begins every tool name of the connector and names it in
  // stored connections and outcome sources.
  virtual std::string_view id() const = 0;
  // The name shown to the user, in the language current at the call.
  virtual std::string label() const = 0;
  // Every tool the connector has, whatever the bot.
  virtual std::vector<ToolSpec> tools() const = 0;
  // Whether the bot sees this connector's tools now. Default: yes.
  virtual bool available_for(std::string_view bot) const;
  // A class that depends on the arguments; the higher of it and the tool's class counts.
  virtual std::optional<ActionClass> class_of(std::string_view bot, std::string_view tool,
                                              const base::json::Value& args) const;
  // Why the call must be neither run nor proposed. Default: none.
  virtual std::optional<std::string> refuse(std::string_view bot, std::string_view tool,
                                            const base::json::Value& args) const;
  // Yes: every call becomes a proposal whatever the rules say. Default: no.
  virtual bool always_ask(std::string_view tool) const;
  // Whether a carried-out call may wait in the undo window. Default: yes.
  virtual bool undoable(std::string_view tool) const;
  // The arguments to store and propose. Default: an unchanged copy.
  virtual base::json::Value prepare(std::string_view bot, std::string_view tool, const base::json::Value& args) const;
  // The bot's mail that passes the filters, at most `limit` messages.
  virtual ServiceAnswer<std::vector<MailHit>> find_mail(std::string_view bot, const MailSearch& search,
                                                        std::uint32_t limit) const;
  virtual ServiceAnswer<Attachment> attachment(std::string_view bot, std::string_view message_id,
                                               std::string_view file_name) const;
  // The bot's present state in this connector; a call counts as repeated in a run only when it
  // was made in the same state. Default: none.
  virtual std::optional<std::string> state_key(std::string_view bot) const;
  // The arrival times of inbox mail after `since`.
  virtual ServiceAnswer<std::vector<base::Instant>> new_mail(std::string_view bot, base::Instant since) const;
  virtual ServiceAnswer<MessageFate> message_fate(std::string_view bot, std::string_view message_id) const;
  // The events of the account's calendar in the range, by start.
  virtual ServiceAnswer<std::vector<Meeting>> meetings(std::string_view bot, base::Instant from,
                                                       base::Instant to) const;
  // A confirmation naming the new event's id.
  virtual ServiceAnswer<std::string> create_event(std::string_view bot, const Meeting& meeting) const;
  // Every address the call would reach. Default: none.
  virtual std::vector<std::string> recipients(std::string_view tool, const base::json::Value& args) const;
  // Runs a tool whose call may run at once. An outward tool that only `execute` carries out
  // answers with an error.
  virtual base::Result<Outcome> call(std::string_view bot, std::string_view tool,
                                     const base::json::Value& args) const = 0;
  // The card of a proposed call (it may read the service). A connector with nothing more to say
  // gives a card holding the tool name as its title.
  virtual orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                         const base::json::Value& args) const = 0;
  // A short title made without network access. Default: the title of `describe`.
  virtual std::string title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const;
  // Carries out an approved or rule-allowed call; the text becomes the proposal's result and an
  // error marks it failed. Default: `call`, then the text of its outcome.
  virtual base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                            const base::json::Value& args) const;
};

}  // namespace orbrand_connectors
