#pragma once
// The why card without drawing: what it shows of a proposal's explanation (what started the run,
// what the user wrote, what the bot did first and said, which rule decided, whether the audit log
// holds, and which actions it offers), and its two actions, replaying the run and asking for a
// signed audit record, on the main view.

#include <optional>
#include <string>
#include <vector>

#include "base/local_zone.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/explain.hpp"

namespace orbrand::view {

class Orbrand;

namespace why {

// A block quoted from the user or the bot: one row per line of the text, empty lines kept.
using Quote = std::vector<std::string>;
Quote quote(std::string_view text);

// One tool call of "What it did first".
struct StepLine {
  std::string time;  // local "%H:%M:%S"
  std::string tool;  // the tool's name, and " (failed)" when the call failed
  bool failed = false;
  std::string detail;
  friend bool operator==(const StepLine&, const StepLine&) = default;
};

// What the trigger reads as, its quoted detail, and whether the run can be replayed.
struct Started {
  std::string text;
  std::optional<Quote> detail;
  bool replay = false;
  friend bool operator==(const Started&, const Started&) = default;
};
Started started(const orbrand_ipc::Trigger& trigger, orbrand_i18n::Lang lang);

// The rule's text, with the proposal's class label (empty without one) and the decision now.
std::string rule_text(const orbrand_ipc::Explanation& explanation, std::optional<orbrand_policy::ActionClass> klass,
                      orbrand_i18n::Lang lang);
// "wait for you", "go without asking, logged" or "go without asking".
std::string decision_text(orbrand_policy::Decision decision, orbrand_i18n::Lang lang);

// Everything the card draws, top to bottom. `ready` is false while the explanation is awaited:
// then only the loading text shows.
struct Face {
  bool ready = false;
  std::string action;
  Started started;
  std::vector<Quote> asked;
  std::vector<StepLine> steps;
  std::vector<Quote> said;
  std::string rule;
  std::optional<std::string> changed;  // the rules then, only when they changed since
  bool audit_intact = false;
  std::string audit;
  bool replay = false;  // "replay-<action>"
  bool proof = false;   // "proof-<action>", after replay
  std::string below;    // the notice, else the blurb of the first offered action; empty without actions
};
// `decided`: the proposal's status is neither pending nor simulated.
Face face(const orbrand_ipc::Explanation* explanation, std::optional<orbrand_policy::ActionClass> klass, bool decided,
          const std::string* notice, orbrand_i18n::Lang lang, const base::TimeZone& zone);

// "Replay this run": sends `replay` with the bot's settings as they are now and takes the
// proposal's notice away until the reply comes; nothing while not connected.
void replay(Orbrand& view, const std::string& action);
// "Audit record" for a proposal, or with none the selected bot's last 30 days (the palette's).
// The reply opens the PDF; only a proposal's record sets its notice.
void proof(Orbrand& view, std::optional<std::string> action);

}  // namespace why
}  // namespace orbrand::view
