// Reading a message as the Gmail API gives it: a header, the readable text, the parts that carry
// files, and HTML as plain text. Any member may be missing or of another JSON type; such a member
// reads as absent, never as an error.

#include <utility>

#include "base/base64.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "members.hpp"

namespace orbrand_connectors::gmail {
namespace {

using members::Json;
using members::list_member;
using members::member;
using members::string_member;

bool same_ascii_case_blind(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first part of the type depth first whose data decodes; a part of the type whose data does
// not decode is passed over with its children.
std::optional<std::string> find(const Json& part, std::string_view type) {
  const std::string* mime = string_member(part, "mimeType");
  const Json* body = member(part, "body");
  const std::string* data = body ? string_member(*body, "data") : nullptr;
  if (mime && *mime == type && data) {
    auto decoded = decode_data(*data);
    if (!decoded) return std::nullopt;
    base::utf8::repair_in_place(*decoded);
    return decoded;
  }
  if (const Json* parts = list_member(part, "parts")) {
    for (const auto& child : *parts) {
      if (auto found = find(child, type)) return found;
    }
  }
  return std::nullopt;
}

void walk(const Json& part, std::vector<AttachmentPart>& out) {
  if (const std::string* name = string_member(part, "filename"); name && !name->empty()) {
    const Json* body = member(part, "body");
    out.push_back({*name, base::json::from_raw(body ? *body : Json())});
  }
  if (const Json* parts = list_member(part, "parts")) {
    for (const auto& child : *parts) walk(child, out);
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
    out.append(text, at, found - at);
    out.append(to);
  }
  out.append(text, at);
  text = std::move(out);
}

}  // namespace

std::optional<std::string> decode_data(std::string_view data) {
  std::string_view trimmed = data;
  while (!trimmed.empty() && trimmed.back() == '=') trimmed.remove_suffix(1);
  if (auto decoded = base::base64::decode_url(trimmed)) return decoded;
  // The padded form in the URL-safe alphabet: the standard reader after swapping the two letters
  // that differ, once the standard ones are ruled out.
  if (data.find_first_of("+/") != std::string_view::npos) return std::nullopt;
  std::string standard(data);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return base::base64::decode(standard);
}

std::optional<std::string> header(const base::json::Value& message, std::string_view name) {
  const Json* payload = member(base::json::raw(message), "payload");
  const Json* headers = payload ? list_member(*payload, "headers") : nullptr;
  if (!headers) return std::nullopt;
  for (const auto& entry : *headers) {
    const std::string* entry_name = string_member(entry, "name");
    if (!entry_name || !same_ascii_case_blind(*entry_name, name)) continue;
    const std::string* value = string_member(entry, "value");
    if (!value) return std::nullopt;
    return *value;
  }
  return std::nullopt;
}

std::string body_text(const base::json::Value& payload) {
  const Json& json = base::json::raw(payload);
  if (auto plain = find(json, "text/plain")) return std::move(*plain);
  if (auto html = find(json, "text/html")) return strip_html(*html);
  return {};
}

std::vector<AttachmentPart> attachment_parts(const base::json::Value& payload) {
  std::vector<AttachmentPart> out;
  walk(base::json::raw(payload), out);
  return out;
}

std::string strip_html(std::string_view html) {
  std::string lower(html);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view folded = lower;
  std::string text;
  text.reserve(html.size());
  bool in_tag = false;
  std::string_view skip_to;
  // Bytes are walked one by one: every marker is ASCII, so a character of several bytes is kept
  // or dropped whole.
  for (std::size_t i = 0; i < html.size(); ++i) {
    const std::string_view here = folded.substr(i);
    if (!skip_to.empty()) {
      if (here.starts_with(skip_to)) skip_to = {};
      continue;
    }
    const char c = html[i];
    if (c == '<') {
      if (here.starts_with("<style")) skip_to = "</style";
      if (here.starts_with("<script")) skip_to = "</script";
      if (here.starts_with("<br") || here.starts_with("<p") || here.starts_with("</p")) text.push_back('\n');
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      text.push_back(c);
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> entities[] = {
      {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
  for (const auto& [entity, letter] : entities) replace_all(text, entity, letter);

  std::string out;
  std::string_view rest = text;
  for (;;) {
    const auto feed = rest.find('\n');
    const std::string_view line = base::utf8::trim_white_space(rest.substr(0, feed));
    if (!line.empty()) {
      if (!out.empty()) out.push_back('\n');
      out.append(line);
    }
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  return out;
}

base::Result<std::string> gmail_id(std::string_view text) {
  bool valid = !text.empty();
  for (const char c : text) {
    valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  }
  if (!valid) return base::fail("«" + std::string(text) + "» is not a Gmail id");
  return std::string(text);
}

}  // namespace orbrand_connectors::gmail
