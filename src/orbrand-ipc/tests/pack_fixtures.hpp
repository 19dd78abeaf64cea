#pragma once
// Pack file texts for the tests, built as text so that a test can repeat, drop or misspell any
// member: a sound payload whose members can be replaced, and the file around it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_value.hpp"

namespace pack_test {

// The JSON string of a text.
inline std::string json_string(std::string_view text) { return base::json::Value(text).dump(); }

inline constexpr const char* minimal_recipe = R"({"orbrand_recipe":1,"name":"Post"})";

// One member of a payload as raw JSON; none drops a member of the sound payload.
using Member = std::pair<std::string, std::optional<std::string>>;

// A sound payload (id, version, name and one minimal recipe); each change replaces the member of
// that name, drops it (none) or, for a new name, is added at the end. A name already changed is
// added again, so a test can repeat a member.
inline std::string payload(const std::vector<Member>& changes = {}) {
  std::vector<Member> members = {
      {"id", json_string("no.acme.pack")},
      {"version", json_string("1.0.0")},
      {"name", json_string("Acme")},
      {"recipes", std::string("[") + minimal_recipe + "]"},
  };
  std::vector<bool> changed(members.size(), false);
  for (const auto& change : changes) {
    bool replaced = false;
    for (std::size_t i = 0; i < changed.size(); ++i) {
      if (members[i].first == change.first && !changed[i]) {
        members[i].second = change.second;
        changed[i] = true;
        replaced = true;
        break;
      }
    }
    if (!replaced) members.push_back(change);
  }
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (!value) continue;
    if (out.size() > 1) out += ',';
    out += json_string(name) + ":" + *value;
  }
  return out + "}";
}

// The file around a payload text; `signature` is the raw JSON of the member's value, if any.
inline std::string file(std::string_view payload_text, std::optional<std::string> signature = std::nullopt) {
  std::string out = R"({"orbrand_pack":1,"payload":)" + json_string(payload_text);
  if (signature) out += R"(,"signature":)" + *signature;
  return out + "}";
}

inline std::string signature(std::string_view key, std::string_view sig) {
  return R"({"publisher":"Someone","key":)" + json_string(key) + R"(,"sig":)" + json_string(sig) + "}";
}

}  // namespace pack_test
