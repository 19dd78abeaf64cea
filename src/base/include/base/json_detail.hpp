#pragma once
// Internals of the JSON record toolkit: the parsed tree that the record readers walk, the writing
// primitives and the error texts. Nothing outside base/json*.hpp should need these names.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.hpp"
#include "base/result.hpp"

namespace base::json {

// How a reader names JSON null in "invalid type" messages.
enum class NullWording : std::uint8_t {
  automatic,   // "null" when reading text, "unit value" when reading an already parsed value
  null,        // always "null"
  unit_value,  // always "unit value"
};

struct ReadOptions {
  NullWording null_wording = NullWording::automatic;
  // Read a part of a parsed text as a member of an already parsed value (a protocol message's
  // parameters): errors carry no position and tagged unions may take their tag as a number.
  bool as_held_value = false;
};

struct ParseOptions {
  // Keep a member given twice instead of refusing the text. The readers then refuse a field
  // given twice, skip an unknown member however often it comes, and refuse a free-form value
  // or map that holds one.
  bool keep_duplicates = false;
};

}  // namespace base::json

namespace base::json::detail {

inline constexpr std::uint32_t max_depth = 128;

enum class Kind : std::uint8_t { null, boolean, negative, natural, floating, string, object, array };

// One value of a parsed tree. The tree is stored in preorder: a container's members follow it,
// and `next` is the index just past its last descendant.
struct Node {
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint32_t count = 0;  // members or elements of a container
  std::uint32_t next = 0;
  std::uint32_t key_offset = 0;  // the member name, when the parent is an object
  std::uint32_t key_size = 0;
  struct Span {
    std::uint32_t offset;
    std::uint32_t size;
  };
  union {
    std::int64_t negative;
    std::uint64_t natural;
    double floating = 0;
    Span string;  // a string's text in Document::strings
  };
  // Byte offsets in the source text, for error positions: just past the opening bracket of a
  // container (or past a scalar), and just past the closing bracket.
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

class Document {
 public:
  std::vector<Node> nodes;
  std::string strings;      // every key and string text, back to back
  std::string_view source;  // the text read; empty for a tree made from a Value
  bool from_text = false;
  bool has_duplicates = false;  // some object holds a member name twice (ParseOptions)

  std::string_view key(const Node& n) const noexcept { return {strings.data() + n.key_offset, n.key_size}; }
  std::string_view text(const Node& n) const noexcept { return {strings.data() + n.string.offset, n.string.size}; }
};

// Returns a document to its thread's spare once a read is done with it.
struct DocumentReturn {
  void operator()(Document* doc) const noexcept;
};
using DocumentLease = std::unique_ptr<Document, DocumentReturn>;

// An empty document for one read: the thread's spare when it has one. Its buffers keep their
// capacity from the last read on this thread, so a large read does not map and fault in fresh
// pages for its tree each time (which cost more than the parse itself); a spare grown past a few
// MiB is freed instead of kept.
DocumentLease lease_document();

// Parses exactly one JSON value. Errors end with " at line L column C".
Result<void> parse(std::string_view text, Document& out, ParseOptions options = {});
// The same through nlohmann's parser: slower, and the one `parse` hands a text to when its own
// pass stops short, so that every error is worded and placed by one reader.
Result<void> parse_reference(std::string_view text, Document& out, ParseOptions options = {});
// Makes a tree from an already parsed value (no positions).
Result<void> from_value(const Value& value, Document& out);
// The free-form value of one node.
Value make_value(const Document& doc, std::uint32_t index);

// Writing primitives. Strings are repaired to U+FFFD where they are not valid UTF-8.
void write_string(std::string& out, std::string_view text);
void write_double(std::string& out, double value);
void write_signed(std::string& out, std::int64_t value);
void write_unsigned(std::string& out, std::uint64_t value);
void write_value(std::string& out, const Value& value, MemberOrder order = MemberOrder::as_held);

// Copies text into an error message, escaping control characters so the message stays one line;
// bytes that are not UTF-8 show as U+FFFD.
void append_plain(std::string& out, std::string_view text);
// What was found, in the words of "invalid type: <found>, expected ..."; for logs a string is
// given by its size only ("string (41 bytes)").
std::string found_text(const Document& doc, const Node& node, bool null_as_unit, bool for_log = false);
// " at line L column C" for a byte offset (1-based lines; columns count bytes of the line read).
std::string position_text(std::string_view source, std::size_t offset);

}  // namespace base::json::detail
