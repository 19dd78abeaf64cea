// Repairing invalid UTF-8 inside a free-form value.

#include <string>
#include <utility>
#include <vector>

#include "base/json_nlohmann.hpp"
#include "base/json_repair.hpp"
#include "base/utf8.hpp"

namespace base::json {
namespace {

using Json = nlohmann::ordered_json;
using Members = Json::object_t::Container;

// Member names are const inside the object, so an object with a bad name is rebuilt.
void repair_names(Json& object) {
  auto& members = static_cast<Members&>(*object.get_ptr<Json::object_t*>());
  bool bad = false;
  for (const auto& member : members) bad = bad || !utf8::is_valid(member.first);
  if (!bad) return;
  Json rebuilt = Json::object();
  auto& into = static_cast<Members&>(*rebuilt.get_ptr<Json::object_t*>());
  for (auto& member : members) {
    std::string name = utf8::repair(member.first);
    bool taken = false;
    // The first member to take a name wins: two names of one bad byte each, FF and FE, both become
    // U+FFFD, and the second is dropped with its value. The search is linear for each name, but
    // runs only for an object with a bad name.
    for (const auto& kept : into) taken = taken || kept.first == name;
    if (!taken) into.emplace_back(std::move(name), std::move(member.second));
  }
  object = std::move(rebuilt);
}

}  // namespace

void repair_value_text(Value& value) {
  if (!value.impl()) return;  // null
  std::vector<Json*> pending{&raw(value)};
  while (!pending.empty()) {
    Json& j = *pending.back();
    pending.pop_back();
    switch (j.type()) {
      case Json::value_t::string: utf8::repair_in_place(*j.get_ptr<std::string*>()); break;
      case Json::value_t::array:
        for (auto& item : *j.get_ptr<Json::array_t*>()) pending.push_back(&item);
        break;
      case Json::value_t::object:
        // Names go first, because the repair may replace the whole member list and leave pointers
        // to its old values dangling. A nested object rebuilt later is assigned in place, so the
        // pointers pushed here stay good.
        repair_names(j);
        for (auto& member : static_cast<Members&>(*j.get_ptr<Json::object_t*>())) pending.push_back(&member.second);
        break;
      default: break;
    }
  }
}

}  // namespace base::json
