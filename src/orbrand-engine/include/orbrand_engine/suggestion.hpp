#pragma once
// A bot proposed from the user's own words: the instructions a model writes the proposal under,
// the prompt that carries the words, the reader of the model's answer and the weekday the user
// named. Asking the models is the daemon's (Engine::suggest_bot).

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "orbrand_ipc/suggestion.hpp"
#include "tavik_provider/events.hpp"

namespace orbrand_engine::suggestion {

// The designer instructions: what both the on-device model and the designer agent are told.
extern const std::string_view instructions;

// "The user's description:", two line feeds and the description (already trimmed).
std::string prompt(std::string_view description);

// Reads a model's answer: the text from its first "{" to its last "}" as one JSON object, the
// bot's name, role and instructions and an optional routine. Fails in the current language:
// "got no suggestion back", "unreadable suggestion: …", "the suggestion had no name", "the
// routine in the suggestion: …". Never throws, whatever the answer holds.
base::Result<orbrand_ipc::Suggestion> parse_suggestion(std::string_view answer);

// When the description names exactly one weekday (English or Norwegian, also inside a longer
// word, in any case), a weekly routine of the suggestion runs on that day.
void fix_weekday(orbrand_ipc::Suggestion& suggestion, std::string_view description);

// The designer agent's answer, gathered from its session's events: finished assistant messages
// joined without a separator until the turn ends well. A failed turn gives its text ("the agent
// failed" without one), an exit its text ("the agent stopped" without one); every other event
// is passed over.
class DesignerAnswer {
 public:
  // None while the answer goes on; else the whole answer or the failure, in the current language.
  std::optional<base::Result<std::string>> take(const tavik_provider::events::ProviderEvent& event);
  // The failure when the events stop before an outcome: "the agent stopped".
  static base::Error stopped();

 private:
  std::string text_;
};

// The info line, under the engine's log origin, of an on-device attempt that led to the agent.
void note_on_device_failure(std::string_view full_text);

}  // namespace orbrand_engine::suggestion
