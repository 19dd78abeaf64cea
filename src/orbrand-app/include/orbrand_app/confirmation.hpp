#pragma once
// The confirmation card without drawing: a bot's question, in its thread, whether to send (or
// reject) several of its proposals in one answer. What the card shows follows the proposals'
// present state in the window; "No" only closes the card here, and the confirm button decides
// every listed proposal that still waits, as decisions made in the chat.

#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "orbrand_app/approval.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/action.hpp"
#include "tavik_agent_types/question.hpp"

namespace orbrand::view {

class Orbrand;

namespace confirmation {

// The input's "approve" when it is a JSON boolean, else false.
bool approves(const base::json::Value& input);
// The input's "ids": its string elements in order; nothing when it is absent or not an array.
std::vector<std::string> ids(const base::json::Value& input);

struct Card {
  std::string request_id;
  std::string title;
  std::string header;  // the first question's header, else empty
  std::vector<std::string> lines;  // one per listed proposal the window holds, in the order of "ids"
  bool declined = false;
  bool open = false;  // not declined and a listed proposal waits
  std::string status;  // shown while not open: "No thanks" or "Decided"
  std::string confirm;  // the primary button's label
};
Card card(const tavik_agent_types::QuestionRequest& question, const std::unordered_map<std::string, orbrand_ipc::Action>& actions,
          bool declined, orbrand_i18n::Lang lang);

// The answer: "No" closes the card in this window; yes decides each listed proposal that is
// pending, in order, through `decide_via` with via chat.
void confirm(Orbrand& view, std::string request_id, const base::json::Value& input, bool yes);

}  // namespace confirmation
}  // namespace orbrand::view
