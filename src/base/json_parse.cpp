// JSON text to the toolkit's tree, through nlohmann's SAX interface: a parsed nlohmann value
// keeps only one of two equal member names, so duplicates must be caught while parsing.

#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace base::json::detail {
namespace {

using Json = nlohmann::ordered_json;

// nlohmann reads through an iterator and tells its SAX handler nothing about positions; this
// iterator publishes how far the parser has read, so errors can name a line and column.
//
// nlohmann's lexer also takes a NUL byte for the end of the input, which would read
// `{"a":1}` NUL `{"b":2}` as its first value. A raw NUL is never valid JSON (inside a string it
// must be escaped), so it is shown to the lexer as another control character, which it refuses
// wherever it stands.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** published) : at_(at), published_(published) {}

  value_type operator*() const { return *at_ == '\0' ? '\x01' : *at_; }
  CountingIterator& operator++() {
    ++at_;
    *published_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }
  friend bool operator!=(const CountingIterator& a, const CountingIterator& b) { return a.at_ != b.at_; }

 private:
  const char* at_;
  const char** published_;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Objects with more members than this switch from a linear scan to a hash set for duplicates.
constexpr std::size_t linear_key_limit = 24;

struct OpenContainer {
  std::uint32_t node;
  std::size_t keys_begin;  // index into Builder::keys_
  std::unique_ptr<std::unordered_set<std::string>> many_keys;
};

class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Builder(std::string_view text, Document& doc, const char* const* read_up_to, ParseOptions options)
      : text_(text), doc_(doc), read_up_to_(read_up_to), options_(options) {}

  bool null() {
    scalar(Kind::null, consumed());
    return true;
  }
  bool boolean(bool value) {
    scalar(Kind::boolean, consumed()).boolean = value;
    return true;
  }
  bool number_integer(number_integer_t value) {
    Node& n = scalar(value < 0 ? Kind::negative : Kind::natural, number_end());
    if (value < 0) {
      n.negative = value;
    } else {
      n.natural = static_cast<std::uint64_t>(value);
    }
    return true;
  }
  bool number_unsigned(number_unsigned_t value) {
    scalar(Kind::natural, number_end()).natural = value;
    return true;
  }
  bool number_float(number_float_t value, const string_t& literal) {
    // An integer beyond 64 bits arrives here as a double; it would silently lose digits.
    const bool integer_literal = literal.find_first_of(".eE") == std::string::npos;
    if (integer_literal || !std::isfinite(value)) return fail("number out of range", number_end());
    scalar(Kind::floating, number_end()).floating = value;
    return true;
  }
  bool string(string_t& value) {
    const std::uint32_t offset = store(value);
    Node& n = scalar(Kind::string, consumed());
    n.string = {offset, static_cast<std::uint32_t>(value.size())};
    return true;
  }
  bool binary(binary_t&) { return fail("binary values are not JSON", consumed()); }

  bool start_object(std::size_t) { return open(Kind::object); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& value) {
    OpenContainer& frame = open_.back();
    const std::size_t members = keys_.size() - frame.keys_begin;
    if (frame.many_keys) {
      if (!frame.many_keys->insert(value).second && !duplicate(value)) return false;
    } else {
      for (std::size_t k = frame.keys_begin; k < keys_.size(); ++k) {
        const auto [offset, size] = keys_[k];
        if (std::string_view(doc_.strings.data() + offset, size) == value) {
          if (!duplicate(value)) return false;
          break;
        }
      }
      if (members + 1 > linear_key_limit) {
        frame.many_keys = std::make_unique<std::unordered_set<std::string>>();
        for (std::size_t k = frame.keys_begin; k < keys_.size(); ++k) {
          frame.many_keys->emplace(doc_.strings.data() + keys_[k].first, keys_[k].second);
        }
        frame.many_keys->insert(value);
      }
    }
    const std::uint32_t offset = store(value);
    keys_.emplace_back(offset, static_cast<std::uint32_t>(value.size()));
    pending_key_offset_ = offset;
    pending_key_size_ = static_cast<std::uint32_t>(value.size());
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& error) {
    if (!failed_) {
      failed_ = true;
      const std::string_view what = error.what();
      message_ = syntax_message(what);
      // A string, number or word that is well formed but out of place is reported at its first
      // byte; anything else where reading stopped. (nlohmann's token text is only reliable for
      // these tokens: for brackets and commas it still holds the token before.)
      const bool literal_out_of_place = what.find("- unexpected ") != std::string_view::npos &&
                                        what.find(" literal;") != std::string_view::npos;
      if (literal_out_of_place && position >= last_token.size()) position = position - last_token.size() + 1;
      offset_ = std::min(position, text_.size());
    }
    return false;
  }

  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  // The message for logs, where it differs: the only one that quotes the text read.
  const std::string& log_message() const { return log_message_.empty() ? message_ : log_message_; }
  std::size_t offset() const { return offset_; }

 private:
  std::uint32_t consumed() const { return static_cast<std::uint32_t>(*read_up_to_ - text_.data()); }

  // The parser reads one byte past a number before it reports it (except at the end).
  std::uint32_t number_end() const {
    std::uint32_t end = consumed();
    if (end > 0 && !is_number_byte(text_[end - 1])) --end;
    return end;
  }

  std::uint32_t store(std::string_view value) {
    const auto offset = static_cast<std::uint32_t>(doc_.strings.size());
    doc_.strings.append(value);
    return offset;
  }

  Node& add(Kind kind, std::uint32_t position) {
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    Node& n = doc_.nodes.emplace_back();
    n.kind = kind;
    n.begin = position;
    n.end = position;
    n.next = index + 1;
    if (!open_.empty()) {
      Node& parent = doc_.nodes[open_.back().node];
      ++parent.count;
      if (parent.kind == Kind::object) {
        n.key_offset = pending_key_offset_;
        n.key_size = pending_key_size_;
      }
    }
    return n;
  }

  Node& scalar(Kind kind, std::uint32_t position) { return add(kind, position); }

  bool open(Kind kind) {
    if (open_.size() >= max_depth) return fail("recursion limit exceeded", consumed());
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    add(kind, consumed());
    open_.push_back(OpenContainer{index, keys_.size(), nullptr});
    return true;
  }

  bool close() {
    OpenContainer& frame = open_.back();
    Node& n = doc_.nodes[frame.node];
    n.end = consumed();
    n.next = static_cast<std::uint32_t>(doc_.nodes.size());
    keys_.resize(frame.keys_begin);
    open_.pop_back();
    return true;
  }

  // Kept when asked (the readers decide then), else the text is refused.
  bool duplicate(std::string_view key) {
    if (options_.keep_duplicates) {
      doc_.has_duplicates = true;
      return true;
    }
    std::string message = "duplicate field `";
    append_plain(message, key);
    message += '`';
    log_message_ = "duplicate field (" + std::to_string(key.size()) + " bytes)";
    return fail(std::move(message), consumed());
  }

  bool fail(std::string message, std::size_t offset) {
    failed_ = true;
    message_ = std::move(message);
    offset_ = offset;
    return false;
  }

  // nlohmann's messages name its own grammar states; say what went wrong in the usual words.
  static std::string syntax_message(std::string_view what) {
    auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (has("unexpected end of input")) {
      if (has("while parsing object")) return "EOF while parsing an object";
      if (has("while parsing array")) return "EOF while parsing a list";
      return "EOF while parsing a value";
    }
    if (has("ill-formed UTF-8")) return "invalid UTF-8 in string";
    if (has("must be followed by U+DC00")) return "lone leading surrogate in hex escape";
    if (has("must follow U+D800")) return "lone trailing surrogate in hex escape";
    if (has("4 hex digits") || has("after backslash")) return "invalid escape";
    if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("number overflow")) return "number out of range";
    if (has("invalid number")) return "invalid number";
    if (has("expected end of input")) return "trailing characters";
    if (has("while parsing object key")) return "key must be a string";
    if (has("while parsing object separator")) return "expected `:`";
    if (has("while parsing object")) return "expected `,` or `}`";
    if (has("while parsing array")) return "expected `,` or `]`";
    return "expected value";
  }

  std::string_view text_;
  Document& doc_;
  const char* const* read_up_to_;
  ParseOptions options_;
  std::vector<OpenContainer> open_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keys_;  // names of the open objects' members
  std::uint32_t pending_key_offset_ = 0;
  std::uint32_t pending_key_size_ = 0;
  bool failed_ = false;
  std::string message_;
  std::string log_message_;
  std::size_t offset_ = 0;
};

}  // namespace

// Copies text into a message, escaping control characters so the message stays on one line and
// showing bytes that are not UTF-8 as U+FFFD so it stays text.
void append_plain(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      // A name handed over as raw bytes may not be UTF-8; the message shows U+FFFD for them.
      const std::size_t start = pos;
      if (utf8::decode(text, pos)) {
        out.append(text, start, pos - start);
      } else {
        utf8::append(out, utf8::replacement);
      }
      continue;
    }
    ++pos;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\u{";
      out += hex[u >> 4];
      out += hex[u & 15];
      out += '}';
    } else {
      out += c;
    }
  }
}

namespace {

// Past this the spare is freed rather than kept: one huge line must not hold its memory for the
// life of the thread.
constexpr std::size_t largest_spare_bytes = std::size_t{8} << 20;

std::unique_ptr<Document>& spare_document() {
  thread_local std::unique_ptr<Document> spare;
  return spare;
}

}  // namespace

void DocumentReturn::operator()(Document* doc) const noexcept {
  std::unique_ptr<Document> owned(doc);
  if (owned->nodes.capacity() * sizeof(Node) + owned->strings.capacity() > largest_spare_bytes) return;
  owned->nodes.clear();
  owned->strings.clear();
  owned->source = {};
  owned->from_text = false;
  owned->has_duplicates = false;
  auto& spare = spare_document();
  if (!spare) spare = std::move(owned);
}

DocumentLease lease_document() {
  auto& spare = spare_document();
  if (spare) return DocumentLease(spare.release());
  return DocumentLease(new Document());
}

Result<void> parse_reference(std::string_view text, Document& out, ParseOptions options) {
  out.nodes.clear();
  out.strings.clear();
  out.source = text;
  out.from_text = true;
  out.has_duplicates = false;
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return fail("JSON text too large");
  try {
    out.nodes.reserve(std::min<std::size_t>(text.size() / 8 + 4, 4096));
    out.strings.reserve(text.size() / 2 + 16);
    const char* read_up_to = text.data();
    Builder builder(text, out, &read_up_to, options);
    const char* const begin = text.data();
    const char* const end = text.data() + text.size();
    const bool ok = Json::sax_parse(CountingIterator(begin, &read_up_to), CountingIterator(end, &read_up_to),
                                    &builder, nlohmann::detail::input_format_t::json, true, false);
    if (ok && !builder.failed()) return {};
    if (!builder.failed()) return fail("expected value" + position_text(text, text.size()));
    const std::string position = position_text(text, builder.offset());
    return fail(builder.message() + position).with_log_text(builder.log_message() + position);
  } catch (const std::exception& e) {
    return fail(std::string("reading JSON: ") + e.what());
  }
}

Result<void> parse(std::string_view text, Document& out, ParseOptions options) {
  return parse_reference(text, out, options);
}

std::string position_text(std::string_view source, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < source.size(); ++i) {
    if (source[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

}  // namespace base::json::detail
