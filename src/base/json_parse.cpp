// JSON text to the toolkit's tree, through nlohmann's SAX interface: a parsed nlohmann value
// keeps only one of two equal member names, so duplicates must be caught while parsing.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_census.hpp"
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
  std::size_t keys_begin;  // index into Tree::keys_
  std::unique_ptr<std::unordered_set<std::string>> many_keys;
};

// The first fault a reader's sink met, with its offset in the text.
class Faults {
 public:
  bool fail(std::string message, std::size_t offset) {
    failed_ = true;
    message_ = std::move(message);
    offset_ = offset;
    return false;
  }

  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  // The message for logs, where it differs: the only one that quotes the text read.
  const std::string& log_message() const { return log_message_.empty() ? message_ : log_message_; }
  std::size_t offset() const { return offset_; }

 protected:
  std::string log_message_;

 private:
  bool failed_ = false;
  std::string message_;
  std::size_t offset_ = 0;
};

// What the readers hand their values to: the tree as both build it, or the census that only
// counts. Every step is given the byte offset it stands at: just past a scalar, just past a
// container's opening bracket, just past its closing one. A string's or a name's text is what
// the reader's strings buffer holds from the offset given to its end.
class Tree : public Faults {
 public:
  Tree(Document& doc, ParseOptions options) : doc_(doc), options_(options) {}

  std::size_t depth() const { return open_.size(); }
  bool in_object() const { return doc_.nodes[open_.back().node].kind == Kind::object; }

  void null(std::uint32_t at) { add(Kind::null, at); }
  void boolean(bool value, std::uint32_t at) { add(Kind::boolean, at).boolean = value; }
  void natural(std::uint64_t value, std::uint32_t at) { add(Kind::natural, at).natural = value; }
  void negative(std::int64_t value, std::uint32_t at) { add(Kind::negative, at).negative = value; }
  void floating(double value, std::uint32_t at) { add(Kind::floating, at).floating = value; }
  // The string that the strings buffer holds from `offset` to its end.
  void string(std::uint32_t offset, std::uint32_t at) {
    add(Kind::string, at).string = {offset, static_cast<std::uint32_t>(doc_.strings.size()) - offset};
  }

  bool open(Kind kind, std::uint32_t at) {
    if (open_.size() >= max_depth) return fail("recursion limit exceeded", at);
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    add(kind, at);
    open_.push_back(OpenContainer{index, keys_.size(), nullptr});
    return true;
  }

  void close(std::uint32_t at) {
    OpenContainer& frame = open_.back();
    Node& n = doc_.nodes[frame.node];
    n.end = at;
    n.next = static_cast<std::uint32_t>(doc_.nodes.size());
    keys_.resize(frame.keys_begin);
    open_.pop_back();
  }

  // The name of the next member, which the strings buffer holds from `offset` to its end. False
  // when it names a member a second time and duplicates are refused.
  bool key(std::uint32_t offset, std::uint32_t at) {
    const auto size = static_cast<std::uint32_t>(doc_.strings.size()) - offset;
    const std::string_view name(doc_.strings.data() + offset, size);
    OpenContainer& frame = open_.back();
    const std::size_t members = keys_.size() - frame.keys_begin;
    if (frame.many_keys) {
      if (!frame.many_keys->emplace(name).second && !duplicate(name, at)) return false;
    } else {
      for (std::size_t k = frame.keys_begin; k < keys_.size(); ++k) {
        if (std::string_view(doc_.strings.data() + keys_[k].first, keys_[k].second) == name) {
          if (!duplicate(name, at)) return false;
          break;
        }
      }
      if (members + 1 > linear_key_limit) {
        frame.many_keys = std::make_unique<std::unordered_set<std::string>>();
        for (std::size_t k = frame.keys_begin; k < keys_.size(); ++k) {
          frame.many_keys->emplace(doc_.strings.data() + keys_[k].first, keys_[k].second);
        }
        frame.many_keys->emplace(name);
      }
    }
    keys_.emplace_back(offset, size);
    pending_key_offset_ = offset;
    pending_key_size_ = size;
    return true;
  }

 private:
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

  // Kept when asked (the readers decide then), else the text is refused.
  bool duplicate(std::string_view key, std::uint32_t at) {
    if (options_.keep_duplicates) {
      doc_.has_duplicates = true;
      return true;
    }
    std::string message = "duplicate field `";
    append_plain(message, key);
    message += '`';
    log_message_ = "duplicate field (" + std::to_string(key.size()) + " bytes)";
    return fail(std::move(message), at);
  }

  Document& doc_;
  ParseOptions options_;
  std::vector<OpenContainer> open_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keys_;  // names of the open objects' members
  std::uint32_t pending_key_offset_ = 0;
  std::uint32_t pending_key_size_ = 0;
};

// Counts what a text holds as the tree would hold it, and keeps none of it: each string leaves
// the strings buffer as soon as it is read. Nesting is counted rather than refused, and member
// names are not compared.
class Counter : public Faults {
 public:
  explicit Counter(std::string& strings) : strings_(strings) {}

  std::size_t depth() const { return open_.size(); }
  bool in_object() const { return open_.back(); }

  void null(std::uint32_t) { add(); }
  void boolean(bool, std::uint32_t) { add(); }
  void natural(std::uint64_t, std::uint32_t) { add(); }
  void negative(std::int64_t, std::uint32_t) { add(); }
  void floating(double, std::uint32_t) { add(); }
  void string(std::uint32_t offset, std::uint32_t) {
    strings_.resize(offset);
    add();
  }
  bool open(Kind kind, std::uint32_t) {
    add();
    open_.push_back(kind == Kind::object);
    census_.depth = std::max(census_.depth, open_.size());
    if (open_.size() == 1 && kind == Kind::array) census_.elements = 0;
    return true;
  }
  void close(std::uint32_t) { open_.pop_back(); }
  bool key(std::uint32_t offset, std::uint32_t) {
    strings_.resize(offset);
    return true;
  }

  const Census& census() const { return census_; }

 private:
  void add() {
    ++census_.values;
    if (open_.size() == 1 && census_.elements) ++*census_.elements;
  }

  std::string& strings_;
  std::vector<bool> open_;  // of each open container, whether it is an object
  Census census_;
};

// nlohmann's SAX events to a sink, with positions from the counting iterator.
template <class Sink>
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Builder(std::string_view text, std::string& strings, const char* const* read_up_to, Sink& sink)
      : text_(text), strings_(strings), read_up_to_(read_up_to), tree_(sink) {}

  bool null() {
    tree_.null(consumed());
    return true;
  }
  bool boolean(bool value) {
    tree_.boolean(value, consumed());
    return true;
  }
  bool number_integer(number_integer_t value) {
    if (value < 0) {
      tree_.negative(value, number_end());
    } else {
      tree_.natural(static_cast<std::uint64_t>(value), number_end());
    }
    return true;
  }
  bool number_unsigned(number_unsigned_t value) {
    tree_.natural(value, number_end());
    return true;
  }
  bool number_float(number_float_t value, const string_t& literal) {
    // An integer beyond 64 bits arrives here as a double; it would silently lose digits.
    const bool integer_literal = literal.find_first_of(".eE") == std::string::npos;
    if (integer_literal || !std::isfinite(value)) return tree_.fail("number out of range", number_end());
    tree_.floating(value, number_end());
    return true;
  }
  bool string(string_t& value) {
    tree_.string(store(value), consumed());
    return true;
  }
  bool binary(binary_t&) { return tree_.fail("binary values are not JSON", consumed()); }

  bool start_object(std::size_t) { return tree_.open(Kind::object, consumed()); }
  bool start_array(std::size_t) { return tree_.open(Kind::array, consumed()); }
  bool end_object() {
    tree_.close(consumed());
    return true;
  }
  bool end_array() {
    tree_.close(consumed());
    return true;
  }

  bool key(string_t& value) { return tree_.key(store(value), consumed()); }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& error) {
    if (!tree_.failed()) {
      const std::string_view what = error.what();
      // A string, number or word that is well formed but out of place is reported at its first
      // byte; anything else where reading stopped. (nlohmann's token text is only reliable for
      // these tokens: for brackets and commas it still holds the token before.)
      const bool literal_out_of_place = what.find("- unexpected ") != std::string_view::npos &&
                                        what.find(" literal;") != std::string_view::npos;
      if (literal_out_of_place && position >= last_token.size()) position = position - last_token.size() + 1;
      tree_.fail(syntax_message(what), std::min(position, text_.size()));
    }
    return false;
  }

 private:
  std::uint32_t consumed() const { return static_cast<std::uint32_t>(*read_up_to_ - text_.data()); }

  // The parser reads one byte past a number before it reports it (except at the end).
  std::uint32_t number_end() const {
    std::uint32_t end = consumed();
    if (end > 0 && !is_number_byte(text_[end - 1])) --end;
    return end;
  }

  std::uint32_t store(std::string_view value) {
    const auto offset = static_cast<std::uint32_t>(strings_.size());
    strings_.append(value);
    return offset;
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
  std::string& strings_;
  const char* const* read_up_to_;
  Sink& tree_;
};

// The reader for texts as they usually come: well formed, byte by byte in one pass. It takes
// exactly the texts the nlohmann reader takes and builds the same tree, but it gives up at the
// first thing it does not expect (an error of any kind, a byte order mark, a number it cannot
// hold), leaving the reason and its position to the nlohmann reader, which reads the text again.
template <class Sink>
class FastReader {
 public:
  FastReader(std::string_view text, std::string& strings, Sink& sink)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), strings_(strings), tree_(sink) {}

  bool read() {
    skip_white();
    while (true) {
      // A value is due.
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          if (!tree_.open(Kind::object, at())) return false;
          skip_white();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            tree_.close(at());
            break;
          }
          if (!member_name()) return false;
          continue;
        case '[':
          ++p_;
          if (!tree_.open(Kind::array, at())) return false;
          skip_white();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            tree_.close(at());
            break;
          }
          continue;
        case '"': {
          ++p_;
          const auto offset = static_cast<std::uint32_t>(strings_.size());
          if (!string_body()) return false;
          tree_.string(offset, at());
          break;
        }
        case 't':
          if (!word("true")) return false;
          tree_.boolean(true, at());
          break;
        case 'f':
          if (!word("false")) return false;
          tree_.boolean(false, at());
          break;
        case 'n':
          if (!word("null")) return false;
          tree_.null(at());
          break;
        default:
          if (!number()) return false;
          break;
      }
      // A value has ended: close what it ends, or go on to the next member or element.
      bool more = false;
      while (!more) {
        skip_white();
        if (tree_.depth() == 0) return p_ == end_;
        if (p_ == end_) return false;
        const char c = *p_++;
        const bool object = tree_.in_object();
        if (c == ',') {
          skip_white();
          if (object && !member_name()) return false;
          more = true;
        } else if (c == (object ? '}' : ']')) {
          tree_.close(at());
        } else {
          return false;
        }
      }
    }
  }

 private:
  std::uint32_t at() const { return static_cast<std::uint32_t>(p_ - begin_); }

  static bool white(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void skip_white() {
    while (p_ < end_ && white(*p_)) ++p_;
  }

  // `"name"` and the colon after it, with the white space around the colon.
  bool member_name() {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    const auto offset = static_cast<std::uint32_t>(strings_.size());
    if (!string_body()) return false;
    if (!tree_.key(offset, at())) return false;
    skip_white();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_white();
    return true;
  }

  bool word(std::string_view expected) {
    if (static_cast<std::size_t>(end_ - p_) < expected.size() || std::string_view(p_, expected.size()) != expected)
      return false;
    p_ += expected.size();
    return true;
  }

  // The high bit of each of eight bytes (the first in memory lowest) that is a quote, a
  // backslash, a control character or not ASCII. A borrow can only flag bytes above a flagged
  // one, so the lowest flag is always exact.
  static std::uint64_t special_bytes(std::uint64_t eight) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto zero_bytes = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (eight - ones * 0x20) & ~eight & highs;
    return below_space | zero_bytes(eight ^ (ones * '"')) | zero_bytes(eight ^ (ones * '\\')) | (eight & highs);
  }

  // Moves p_ to the first quote, backslash, control character or byte that is not ASCII, or to
  // the end.
  void skip_plain() {
    if constexpr (std::endian::native == std::endian::little) {
      while (end_ - p_ >= 8) {
        std::uint64_t eight;
        std::memcpy(&eight, p_, 8);
        if (const std::uint64_t special = special_bytes(eight); special != 0) {
          p_ += std::countr_zero(special) / 8;
          return;
        }
        p_ += 8;
      }
    }
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return;
      ++p_;
    }
  }

  // The text of a string after its opening quote, unescaped onto the strings buffer; ends past
  // the closing quote.
  bool string_body() {
    while (true) {
      const char* run = p_;
      skip_plain();
      strings_.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c >= 0x80) {
        // One well-formed sequence: no overlong form, no surrogate, nothing past U+10FFFF.
        std::size_t after = static_cast<std::size_t>(p_ - begin_);
        if (!utf8::decode(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)), after)) return false;
        strings_.append(p_, begin_ + after - p_);
        p_ = begin_ + after;
      } else {
        return false;  // a control character
      }
    }
  }

  bool escape() {
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"': strings_ += '"'; return true;
      case '\\': strings_ += '\\'; return true;
      case '/': strings_ += '/'; return true;
      case 'b': strings_ += '\b'; return true;
      case 'f': strings_ += '\f'; return true;
      case 'n': strings_ += '\n'; return true;
      case 'r': strings_ += '\r'; return true;
      case 't': strings_ += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    int code = hex4();
    if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(strings_, static_cast<char32_t>(code));
    return true;
  }

  // Four hex digits, or -1.
  int hex4() {
    if (end_ - p_ < 4) return -1;
    int code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      int digit_value;
      if (c >= '0' && c <= '9') {
        digit_value = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit_value = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit_value = c - 'A' + 10;
      } else {
        return -1;
      }
      code = code * 16 + digit_value;
    }
    return code;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? ; integers within 64 bits, finite doubles.
  bool number() {
    const char* start = p_;
    const bool minus = *p_ == '-';
    if (minus) ++p_;
    const char* digits = p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    const char* digits_end = p_;
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      integer = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      integer = false;
    }
    if (integer) {
      std::uint64_t magnitude = 0;
      const auto [stop, error] = std::from_chars(digits, digits_end, magnitude);
      if (error != std::errc() || stop != digits_end) return false;
      if (!minus || magnitude == 0) {
        tree_.natural(magnitude, at());
      } else if (magnitude <= std::uint64_t{1} << 63) {
        tree_.negative(static_cast<std::int64_t>(std::uint64_t{0} - magnitude), at());
      } else {
        return false;
      }
      return true;
    }
    double value = 0;
    const auto [stop, error] = std::from_chars(start, p_, value);
    if (error != std::errc() || stop != p_ || !std::isfinite(value)) return false;
    tree_.floating(value, at());
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::string& strings_;
  Sink& tree_;
};

// The fast reader's one pass; false when it stopped short and the text is the nlohmann
// reader's to read again, into a fresh sink.
template <class Sink>
bool read_fast(std::string_view text, std::string& strings, Sink& sink) {
  // A text starting with a byte order mark goes to the nlohmann reader, which skips the mark.
  if (!text.empty() && text.front() == '\xEF') return false;
  return FastReader<Sink>(text, strings, sink).read();
}

template <class Sink>
Result<void> read_reference(std::string_view text, std::string& strings, Sink& sink) {
  const char* read_up_to = text.data();
  Builder<Sink> builder(text, strings, &read_up_to, sink);
  const char* const begin = text.data();
  const char* const end = text.data() + text.size();
  const bool ok = Json::sax_parse(CountingIterator(begin, &read_up_to), CountingIterator(end, &read_up_to), &builder,
                                  nlohmann::detail::input_format_t::json, true, false);
  if (ok && !sink.failed()) return {};
  if (!sink.failed()) return fail("expected value" + position_text(text, text.size()));
  const std::string position = position_text(text, sink.offset());
  return fail(sink.message() + position).with_log_text(sink.log_message() + position);
}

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

namespace {

void reset(std::string_view text, Document& out) {
  out.nodes.clear();
  out.strings.clear();
  out.source = text;
  out.from_text = true;
  out.has_duplicates = false;
}

}  // namespace

Result<void> parse(std::string_view text, Document& out, ParseOptions options) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return fail("JSON text too large");
  reset(text, out);
  try {
    out.nodes.reserve(std::min<std::size_t>(text.size() / 8 + 4, 4096));
    out.strings.reserve(text.size() / 2 + 16);
    Tree tree(out, options);
    if (read_fast(text, out.strings, tree)) return {};
  } catch (const std::exception& e) {
    return fail(std::string("reading JSON: ") + e.what());
  }
  return parse_reference(text, out, options);
}

Result<void> parse_reference(std::string_view text, Document& out, ParseOptions options) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return fail("JSON text too large");
  reset(text, out);
  try {
    out.nodes.reserve(std::min<std::size_t>(text.size() / 8 + 4, 4096));
    out.strings.reserve(text.size() / 2 + 16);
    Tree tree(out, options);
    return read_reference(text, out.strings, tree);
  } catch (const std::exception& e) {
    return fail(std::string("reading JSON: ") + e.what());
  }
}

}  // namespace base::json::detail

namespace base::json {

Result<Census> census(std::string_view text) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return fail("JSON text too large");
  try {
    std::string strings;
    detail::Counter fast(strings);
    if (detail::read_fast(text, strings, fast)) return fast.census();
    strings.clear();
    detail::Counter reference(strings);
    if (auto read = detail::read_reference(text, strings, reference); !read.ok()) return std::move(read).error();
    return reference.census();
  } catch (const std::exception& e) {
    return fail(std::string("reading JSON: ") + e.what());
  }
}

}  // namespace base::json

namespace base::json::detail {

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
