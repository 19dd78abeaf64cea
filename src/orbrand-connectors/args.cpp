// The argument readers and small mail texts every connector shares.

#include "orbrand_connectors/args.hpp"

#include <utility>

#include "base/characters.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/attachment.hpp"
#include "orbrand_policy/mailbox.hpp"

namespace orbrand_connectors {

namespace {

// The member's text when args is an object holding it as a string.
const std::string* string_member(const base::json::Value& args, std::string_view name) {
  // The pointer refers to the string inside args, not to a copy, so it is valid only while args
  // lives unchanged. A number or null under the name counts as absent, the same as a missing
  // member.
  const auto& json = base::json::raw(args);
  if (!json.is_object()) return nullptr;
  const auto found = json.find(name);
  if (found == json.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// Blank pieces are dropped here, which lets the callers split without checking for stray commas.
void add_trimmed(std::vector<std::string>& out, std::string_view piece) {
  const std::string_view trimmed = base::utf8::trim_white_space(piece);
  if (!trimmed.empty()) out.emplace_back(trimmed);
}

}  // namespace

base::Result<std::string> arg_str(const base::json::Value& args, std::string_view name) {
  const std::string* text = string_member(args, name);
  // A text of nothing but white space is reported as missing too.
  if (text == nullptr || base::utf8::trim_white_space(*text).empty()) {
    return base::fail("missing `" + std::string(name) + "`");
  }
  // The trimming above is only a test; the text goes back with its outer spaces intact.
  return *text;
}

std::vector<std::string> arg_list(const base::json::Value& args, std::string_view name) {
  std::vector<std::string> out;
  const auto& json = base::json::raw(args);
  if (!json.is_object()) return out;
  const auto found = json.find(name);
  if (found == json.end()) return out;
  if (found->is_string()) {
    std::string_view rest = found->get_ref<const std::string&>();
    for (;;) {
      // Without a comma, substr takes the whole rest, so the last piece is added before the loop
      // ends. "a, ,b," gives "a" and "b".
      const auto comma = rest.find(',');
      add_trimmed(out, rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (found->is_array()) {
    // Array elements are not split: ["a,b"] stays one entry. Elements that are not strings are
    // skipped.
    for (const auto& element : *found) {
      if (element.is_string()) add_trimmed(out, element.get_ref<const std::string&>());
    }
  }
  return out;
}

// The value of "id" comes before that of "in_reply_to", and equal values are both kept.
std::vector<std::string> named_ids(const base::json::Value& args) {
  std::vector<std::string> out;
  for (const std::string_view name : {"id", "in_reply_to"}) {
    if (const std::string* text = string_member(args, name)) add_trimmed(out, *text);
  }
  return out;
}

bool to_alias(std::string_view alias, const std::vector<std::string>& addresses) {
  // Mail often names an international domain in its "xn--" form, which the alias may not.
  const std::string wanted = orbrand_policy::comparable_address(base::utf8::trim_white_space(alias));
  // A blank alias ends here, so it can't equal an address whose comparable form is empty too.
  if (wanted.empty()) return false;
  for (const auto& header : addresses) {
    std::string_view rest = header;
    for (;;) {
      // One header may list several mailboxes, so each piece between commas is parsed by itself; a
      // piece that does not parse is passed over.
      const auto comma = rest.find(',');
      if (auto mailbox = orbrand_policy::Mailbox::parse(rest.substr(0, comma))) {
        if (orbrand_policy::comparable_address(mailbox->address) == wanted) return true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string nothing_found(const MailSearch& search) {
  const bool filtered = search.query || search.since || search.before || search.include_archive ||
                        search.only_with_attachments;
  return filtered ? "No mail matches." : "The inbox is empty.";
}

std::string notes(std::string_view text) { return cut(text, notes_limit); }

// White space is trimmed before counting, so it uses up none of the limit. The ellipsis comes on
// top of it: "abcdef" with limit 3 gives "abc…".
std::string cut(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = base::utf8::trim_white_space(text);
  const std::string_view kept = base::first_characters(trimmed, limit);
  if (kept.size() == trimmed.size()) return std::string(trimmed);
  return std::string(kept) + "…";
}

std::string_view mime_of(std::string_view file_name) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"md", "text/plain"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"csv", "text/csv"},
      {"tsv", "text/tab-separated-values"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"rtf", "application/rtf"},
      {"pdf", "application/pdf"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"heic", "image/heic"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"odt", "application/vnd.oasis.opendocument.text"},
  };
  // extension_of gives lower case, so "SCAN.PDF" finds "pdf". A name without an extension gives an
  // empty string, which matches no row and falls to the general binary type. New rows must be in
  // lower case.
  const std::string extension = attachment::extension_of(file_name);
  for (const auto& [known, type] : types) {
    if (extension == known) return type;
  }
  return "application/octet-stream";
}

}  // namespace orbrand_connectors
