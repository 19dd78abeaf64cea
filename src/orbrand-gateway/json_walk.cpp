// The string values inside a call's arguments, walked in document order. Member names are never
// read: they are the tool's own words, not values that came from anywhere.

#include <string>
#include <vector>

#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_gateway/flags.hpp"
#include "orbrand_gateway/patterns.hpp"
#include "orbrand_gateway/redact.hpp"

namespace orbrand_gateway {
namespace {

using Json = nlohmann::ordered_json;

// Calls `visit` with each string of the value in document order until it returns false. An
// explicit stack rather than recursion: a value built in memory has no depth cap.
template <class Visit>
void each_string(const base::json::Value& value, Visit visit) {
  std::vector<const Json*> pending{&base::json::raw(value)};
  while (!pending.empty()) {
    const Json* json = pending.back();
    pending.pop_back();
    if (json->is_string()) {
      if (!visit(json->get_ref<const std::string&>())) return;
    } else if (json->is_array()) {
      for (auto it = json->rbegin(); it != json->rend(); ++it) pending.push_back(&*it);
    } else if (json->is_object()) {
      for (auto it = json->rbegin(); it != json->rend(); ++it) pending.push_back(&it.value());
    }
  }
}

}  // namespace

namespace flags {

void values(const base::json::Value& value, std::vector<std::pair<std::string, bool>>& out) {
  each_string(value, [&](const std::string& text) {
    const auto add_trimmed = [&](const Match& match) {
      std::string_view found = match.text();
      while (!found.empty() && (found.back() == '.' || found.back() == ',')) found.remove_suffix(1);
      out.emplace_back(std::string(found), false);
      return true;
    };
    each_match(Pattern::email, text, add_trimmed);
    each_match(Pattern::link, text, add_trimmed);
    each_match(Pattern::account, text, [&](const Match& match) {
      out.emplace_back(std::string(match.text()), true);
      return true;
    });
    return true;
  });
}

void strings(const base::json::Value& value, std::vector<std::string>& out) {
  each_string(value, [&](const std::string& text) {
    out.push_back(text);
    return true;
  });
}

}  // namespace flags

bool has_id_token(const base::json::Value& value) {
  bool found = false;
  each_string(value, [&](const std::string& text) {
    found = !redact::tokens_in(text).empty();
    return !found;
  });
  return found;
}

}  // namespace orbrand_gateway
