// The record readers' error texts, in the usual JSON reader wording:
// "invalid type: integer `5`, expected a string at line 1 column 9".

#include <algorithm>
#include <string>
#include <vector>
#include <string_view>

#include "base/json.hpp"
#include "base/json_answer.hpp"
#include "base/json_union.hpp"

namespace base::json::detail {
namespace {

// The found value is reported where the reader stood: past a scalar, or on a container's
// opening bracket.
std::uint32_t offset_of(const Node& n) {
  return n.kind == Kind::object || n.kind == Kind::array ? n.begin : n.end;
}

// Escapes only the quote and the backslash, so a"b comes out as "a\"b". Other bytes, control
// characters included, are copied as they are; found_text passes the result through append_plain
// before it reaches a message.
void append_string_literal(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// "(41 bytes)": how logs show a text from the input, which may be a token.
std::string size_text(std::string_view text) {
  return "(" + std::to_string(text.size()) + (text.size() == 1 ? " byte)" : " bytes)");
}

void append_expected_variants(std::string& out, const std::string_view* names, std::size_t count) {
  if (count == 0) {
    out += "nothing";  // an enumeration without values takes none
    return;
  }
  out += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
}

}  // namespace

// Gives the "found" half of a message. With for_log set, a string is reduced to its size, so a
// text of 41 bytes reads string (41 bytes) and its contents stay out of the log; numbers and
// booleans read the same in both forms.
std::string found_text(const Document& doc, const Node& n, bool null_as_unit, bool for_log) {
  std::string out;
  switch (n.kind) {
    case Kind::null: return null_as_unit ? "unit value" : "null";
    case Kind::boolean: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::negative:
      out = "integer `";
      write_signed(out, n.negative);
      out += '`';
      return out;
    case Kind::natural:
      out = "integer `";
      write_unsigned(out, n.natural);
      out += '`';
      return out;
    case Kind::floating:
      out = "floating point `";
      write_double(out, n.floating);
      out += '`';
      return out;
    case Kind::string: {
      if (for_log) return "string " + size_text(doc.text(n));
      std::string quoted;
      append_string_literal(quoted, doc.text(n));
      out = "string ";
      append_plain(out, quoted);
      return out;
    }
    case Kind::object: return "map";
    case Kind::array: return "sequence";
  }
  // Each case above returns, so this is reached only by a kind that has no case.
  return "value";
}

// Holds the given text itself, so it suits the message but not the log; unknown_variant builds the
// log text separately, with size_text in its place.
std::string unknown_variant_text(std::string_view given, const std::string_view* names, std::size_t count) {
  std::string out = "unknown variant `";
  append_plain(out, given);
  out += "`, expected ";
  append_expected_variants(out, names, count);
  return out;
}

}  // namespace base::json::detail

namespace base::json {

Error unknown_variant_of_two(std::string_view given, std::string_view first, std::string_view second) {
  // Starts with the backtick that closes the given name. The log shows a size without backticks,
  // so substr(1) below drops that one character: a name of 41 bytes logs as unknown variant (41
  // bytes), expected `a` or `b`.
  const std::string expected = "`, expected `" + std::string(first) + "` or `" + std::string(second) + '`';
  std::string message = "unknown variant `";
  detail::append_plain(message, given);
  return Error(message + expected).with_log_text("unknown variant " + detail::size_text(given) + expected.substr(1));
}

}  // namespace base::json

namespace base::json::detail {

std::string elements_text(std::string_view what, std::size_t minimum, std::size_t total) {
  std::string out(what);
  // A minimum of 2 with a total of 3 gives "with at least 2 elements"; when both are 2 the count
  // is exact and "at least" is left out.
  out += minimum < total ? " with at least " : " with ";
  out += std::to_string(minimum);
  out += minimum == 1 ? " element" : " elements";
  return out;
}

// An underscore is dropped and makes the next character start a word, so read_only becomes
// ReadOnly. Only a to z are raised; a digit in that place is kept, and letters inside a word keep
// their case.
std::string upper_camel(std::string_view tag) {
  std::string out;
  bool start = true;
  for (const char c : tag) {
    if (c == '_') {
      start = true;
      continue;
    }
    out += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    start = false;
  }
  return out;
}

// null_as_unit_ reads held_, and members are initialised in the order the class declares them, so
// held_ has to be declared ahead of it.
Reader::Reader(const Document& document, ReadOptions options)
    : doc(document),
      held_(!document.from_text || options.as_held_value),
      null_as_unit_(options.null_wording == NullWording::unit_value ||
                    (options.null_wording == NullWording::automatic && held_)) {}

// Keeps both texts and the offset for error(), and returns false so that the other reporting
// methods can end by returning its result. A later failure overwrites an earlier one.
bool Reader::fail(std::string message, std::string log_message, std::uint32_t offset) {
  message_ = std::move(message);
  log_message_ = std::move(log_message);
  offset_ = offset;
  return false;
}

bool Reader::invalid_type(std::uint32_t index, std::string_view expected) {
  const Node& n = node(index);
  std::string message = "invalid type: " + found_text(doc, n, null_as_unit_) + ", expected ";
  std::string log = "invalid type: " + found_text(doc, n, null_as_unit_, true) + ", expected ";
  message += expected;
  log += expected;
  return fail(std::move(message), std::move(log), offset_of(n));
}

bool Reader::invalid_value(std::uint32_t index, std::string_view expected) {
  const Node& n = node(index);
  std::string message = "invalid value: " + found_text(doc, n, null_as_unit_) + ", expected ";
  std::string log = "invalid value: " + found_text(doc, n, null_as_unit_, true) + ", expected ";
  message += expected;
  log += expected;
  return fail(std::move(message), std::move(log), offset_of(n));
}

// Uses the node's end even for a container, where offset_of would give the opening bracket.
bool Reader::invalid_length(std::uint32_t index, std::size_t length, std::string_view expected) {
  std::string message = "invalid length " + std::to_string(length) + ", expected ";
  message += expected;
  return fail(message, message, node(index).end);
}

bool Reader::missing_field(std::string_view name, std::uint32_t object) {
  std::string message = "missing field `";
  message += name;
  message += '`';
  return fail(message, message, node(object).end);
}

// Uses the node's begin even for a scalar, where offset_of would give its end. The name itself
// goes into the log here, whereas unique_members logs only its size.
bool Reader::duplicate_field(std::string_view name, std::uint32_t index) {
  std::string message = "duplicate field `";
  append_plain(message, name);
  message += '`';
  return fail(message, message, node(index).begin);
}

bool Reader::unknown_variant(std::uint32_t index, std::string_view given, const std::string_view* names,
                             std::size_t count) {
  std::string log = "unknown variant " + size_text(given) + ", expected ";
  append_expected_variants(log, names, count);
  return fail(unknown_variant_text(given, names, count), std::move(log), node(index).end);
}

// An empty log_message makes the message serve as the log text too, so a caller whose message
// quotes input has to pass a separate one.
bool Reader::fail_at(std::uint32_t index, std::string message, std::string log_message) {
  std::string plain;
  append_plain(plain, message);
  std::string plain_log;
  append_plain(plain_log, log_message.empty() ? message : log_message);
  return fail(std::move(plain), std::move(plain_log), offset_of(node(index)));
}

bool Reader::unique_members(std::uint32_t index, bool deep) {
  if (!doc.has_duplicates) return true;
  // A container's descendants directly follow it, and next is the index just past the last of
  // them, so a deep check covers nested objects in one flat loop. A shallow check looks at this
  // node alone.
  const std::uint32_t end = deep ? node(index).next : index + 1;
  std::vector<std::string_view> names;
  for (std::uint32_t i = index; i < end; ++i) {
    const Node& n = node(i);
    if (n.kind != Kind::object || n.count < 2) continue;
    names.clear();
    std::uint32_t child = i + 1;
    for (std::uint32_t k = 0; k < n.count; ++k) {
      names.push_back(doc.key(node(child)));
      child = node(child).next;
    }
    // Sorting brings equal names together, so comparing neighbours is enough. The name reported is
    // the lowest in byte order, not the first one repeated in the input: for b, b, a, a it is a.
    std::sort(names.begin(), names.end());
    const auto twice = std::adjacent_find(names.begin(), names.end());
    if (twice != names.end()) {
      // A free-form member's names come from the input.
      std::string message = "duplicate field `";
      append_plain(message, *twice);
      message += '`';
      return fail(std::move(message), "duplicate field " + size_text(*twice), n.begin);
    }
  }
  return true;
}

Error Reader::error() const {
  // An error about a held value carries no position; otherwise the same position is added to both
  // texts.
  if (held_) return Error(message_).with_log_text(log_message_);
  const std::string position = position_text(doc.source, offset_);
  return Error(message_ + position).with_log_text(log_message_ + position);
}

}  // namespace base::json::detail
