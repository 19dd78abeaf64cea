// The record readers' error texts, in the usual JSON reader wording:
// "invalid type: integer `5`, expected a string at line 1 column 9".

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace base::json::detail {
namespace {

// The found value is reported where the reader stood: past a scalar, or on a container's
// opening bracket.
std::uint32_t offset_of(const Node& n) {
  return n.kind == Kind::object || n.kind == Kind::array ? n.begin : n.end;
}

void append_string_literal(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string found_text(const Document& doc, const Node& n, bool null_as_unit) {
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
      std::string quoted;
      append_string_literal(quoted, doc.text(n));
      out = "string ";
      append_plain(out, quoted);
      return out;
    }
    case Kind::object: return "map";
    case Kind::array: return "sequence";
  }
  return "value";
}

std::string unknown_variant_text(std::string_view given, const std::string_view* names, std::size_t count) {
  std::string out = "unknown variant `";
  append_plain(out, given);
  out += "`, expected ";
  if (count == 0) {
    out += "nothing";  // an enumeration without values takes none
    return out;
  }
  out += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string elements_text(std::string_view what, std::size_t minimum, std::size_t total) {
  std::string out(what);
  out += minimum < total ? " with at least " : " with ";
  out += std::to_string(minimum);
  out += minimum == 1 ? " element" : " elements";
  return out;
}

Reader::Reader(const Document& document, ReadOptions options)
    : doc(document),
      null_as_unit_(options.null_wording == NullWording::unit_value ||
                    (options.null_wording == NullWording::automatic && !document.from_text)) {}

bool Reader::fail(std::string message, std::uint32_t offset) {
  message_ = std::move(message);
  offset_ = offset;
  return false;
}

bool Reader::invalid_type(std::uint32_t index, std::string_view expected) {
  const Node& n = node(index);
  std::string message = "invalid type: " + found_text(doc, n, null_as_unit_) + ", expected ";
  message += expected;
  return fail(std::move(message), offset_of(n));
}

bool Reader::invalid_value(std::uint32_t index, std::string_view expected) {
  const Node& n = node(index);
  std::string message = "invalid value: " + found_text(doc, n, null_as_unit_) + ", expected ";
  message += expected;
  return fail(std::move(message), offset_of(n));
}

bool Reader::invalid_length(std::uint32_t index, std::size_t length, std::string_view expected) {
  std::string message = "invalid length " + std::to_string(length) + ", expected ";
  message += expected;
  return fail(std::move(message), node(index).end);
}

bool Reader::missing_field(std::string_view name, std::uint32_t object) {
  std::string message = "missing field `";
  message += name;
  message += '`';
  return fail(std::move(message), node(object).end);
}

bool Reader::unknown_variant(std::uint32_t index, std::string_view given, const std::string_view* names,
                             std::size_t count) {
  return fail(unknown_variant_text(given, names, count), node(index).end);
}

bool Reader::fail_at(std::uint32_t index, std::string message) {
  std::string plain;
  append_plain(plain, message);
  return fail(std::move(plain), offset_of(node(index)));
}

Error Reader::error() const {
  if (!doc.from_text) return Error(message_);
  return Error(message_ + position_text(doc.source, offset_));
}

}  // namespace base::json::detail
