/*
 * Flattens a JSON value to text: null gives nothing, a string itself, a list its text and image
 * elements on separate lines, and everything else its JSON dump.
 */
#include "tavik_provider/text_of.hpp"

#include "base/json_nlohmann.hpp"

namespace tavik_provider {

std::string text_of(const base::json::Value& value) {
  const nlohmann::ordered_json& json = base::json::raw(value);
  if (json.is_null()) return {};
  if (json.is_string()) return json.get<std::string>();
  if (!json.is_array()) return value.dump();
  std::string out;
  // Testing out.empty() instead would lose the newline after an empty first line.
  bool first = true;
  auto add = [&](const std::string& line) {
    if (!first) out += '\n';
    out += line;
    first = false;
  };
  for (const auto& element : json) {
    if (!element.is_object()) continue;
    auto type = element.find("type");
    if (type == element.end() || !type->is_string()) continue;
    if (*type == "text") {
      auto text = element.find("text");
      if (text != element.end() && text->is_string()) add(text->get<std::string>());
    } else if (*type == "image") {
      add("[image]");
    }
  }
  return out;
}

}  // namespace tavik_provider
