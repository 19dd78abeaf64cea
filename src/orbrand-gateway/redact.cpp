// National identity numbers: the validity test, the account-or-identity judgement from the
// surrounding words, the one-pass replacement walk and the numbered tokens.
//
// The walk works on the UTF-8 bytes of a valid text: digits and the separators that matter are
// ASCII (the no-break space aside), and an ASCII byte in valid UTF-8 is always the character it
// looks like, so a walk over bytes answers exactly as a walk over scalar values would.

#include "orbrand_gateway/redact.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "base/utf8.hpp"

namespace orbrand_gateway::redact {
namespace {

constexpr std::size_t none = std::string_view::npos;

// Matched as substrings of the lower-cased text.
constexpr std::array<std::string_view, 12> identity_words = {
    "fnr", "fødsels", "fodsels", "personn", "person nr", "pers.nr",
    "pers. nr", "persnr", "d-nr", "d-numm", "national id", "personal id",
};
constexpr std::array<std::string_view, 8> account_words = {
    "konto", "kto", "bank", "betal", "account", "iban", "giro", "kid",
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// Tab, comma, semicolon and "|" end a cell both ways; looking forwards the line feed ends one
// too, and looking backwards it begins a line. One table look-up: the walk asks this of every
// byte before a number whose words it must read.
constexpr std::array<bool, 256> cell_ends = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {'\t', ',', ';', '|', '\n'}) table[c] = true;
  return table;
}();
bool ends_cell(char c) { return cell_ends[static_cast<unsigned char>(c)]; }

// Lower-cases one character as full Unicode lower-casing in the root locale does, for the words
// below: it differs from the simple mapping only for "İ" (to "i" and a combining dot) and for a
// final "Σ" (to "ς" instead of "σ", which no word holds), so the simple mapping serves otherwise.
void append_lower(std::string& out, char32_t c) {
  if (c == 0x130) {
    out += 'i';
    base::utf8::append(out, 0x307);
  } else {
    base::utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
}

// Bit i for identity_words[i], bit 12 + i for account_words[i], under each word's first byte.
constexpr std::array<std::uint32_t, 256> words_by_first_byte = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t i = 0; i < identity_words.size(); ++i)
    table[static_cast<unsigned char>(identity_words[i][0])] |= 1u << i;
  for (std::size_t i = 0; i < account_words.size(); ++i)
    table[static_cast<unsigned char>(account_words[i][0])] |= 1u << (identity_words.size() + i);
  return table;
}();

// One character of valid UTF-8 at `pos`, advancing past it; the two-byte forms of the Latin
// letters inline, the rest through the general decoder.
char32_t decode(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead >= 0xC2 && lead <= 0xDF && pos + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[pos + 1]);
    if ((next & 0xC0) == 0x80) {
      pos += 2;
      return static_cast<char32_t>(((lead & 0x1F) << 6) | (next & 0x3F));
    }
  }
  return base::utf8::decode(text, pos).value_or(base::utf8::replacement);
}

constexpr std::array<unsigned char, 128> ascii_lower = [] {
  std::array<unsigned char, 128> table{};
  for (std::size_t c = 0; c < 128; ++c) table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return table;
}();
constexpr std::array<bool, 128> ascii_letter = [] {
  std::array<bool, 128> table{};
  for (std::size_t c = 0; c < 128; ++c) table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return table;
}();

// What the words of one stretch of text say, read once however many numbers stand in it: its
// lower-cased form, where the first identity word ends in it, whether it holds an account word,
// and where its first letter stands.
class Words {
 public:
  Words(std::string_view text, std::size_t start, std::size_t end) : start_(start), end_(end) {
    const std::string_view stretch = text.substr(start, end - start);
    // One pass writing the lower-cased bytes; the buffer grows only past characters whose lower
    // case is longer than they are.
    const auto letter = std::find_if(stretch.begin(), stretch.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte < 0x80 && ascii_letter[byte];
    });
    if (letter != stretch.end()) first_alphabetic_ = start + static_cast<std::size_t>(letter - stretch.begin());
    std::string lowered(stretch.size(), '\0');
    std::size_t out = 0;
    char32_t last = 0;  // the last character beyond ASCII and its lower case, often met again
    std::string last_lower;
    for (std::size_t pos = 0; pos < stretch.size();) {
      const auto byte = static_cast<unsigned char>(stretch[pos]);
      if (byte < 0x80) {
        lowered[out++] = static_cast<char>(ascii_lower[byte]);
        ++pos;
        continue;
      }
      const std::size_t at = pos;
      const char32_t c = decode(stretch, pos);
      if (c != last) {
        last = c;
        last_lower.clear();
        append_lower(last_lower, c);
        // A letter beyond ASCII before the first ASCII letter is the first letter.
        if (start + at < first_alphabetic_ && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) {
          first_alphabetic_ = start + at;
        }
      }
      const std::size_t room = lowered.size() - out;
      const std::size_t still = stretch.size() - pos;
      if (last_lower.size() > room || room - last_lower.size() < still) {
        lowered.resize(out + last_lower.size() + still + stretch.size() / 16);
      }
      lowered.replace(out, last_lower.size(), last_lower);
      out += last_lower.size();
      if (last_lower.size() != pos - at) shifts_.push_back({pos, out});
    }
    lowered.resize(out);
    find_words(lowered);
  }

  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }
  bool identity() const { return identity_end_ != none; }
  bool account() const { return account_; }

  // Whether the lower-cased text from the start up to `position` holds an identity word.
  bool identity_before(std::size_t position) const {
    return identity_end_ != none && identity_end_ <= lowered_offset(position);
  }
  // Whether an alphabetic character stands before `position`.
  bool alphabetic_before(std::size_t position) const { return first_alphabetic_ < position; }

 private:
  // One pass over the lower-cased text, trying at each byte only the words that begin with it.
  void find_words(std::string_view lowered) {
    const char* const text = lowered.data();
    const std::size_t size = lowered.size();
    for (std::size_t pos = 0; pos < size; ++pos) {
      const std::uint32_t words = words_by_first_byte[static_cast<unsigned char>(text[pos])];
      if (words == 0) continue;
      for (std::uint32_t bits = words; bits != 0; bits &= bits - 1) {
        const auto i = static_cast<std::size_t>(__builtin_ctz(bits));
        const std::string_view word = i < identity_words.size() ? identity_words[i] : account_words[i - identity_words.size()];
        if (size - pos < word.size()) continue;
        std::size_t k = 1;  // the words are short: a plain loop beats a call
        while (k < word.size() && text[pos + k] == word[k]) ++k;
        if (k < word.size()) continue;
        if (i < identity_words.size()) {
          identity_end_ = std::min(identity_end_, pos + word.size());
        } else {
          account_ = true;
        }
      }
    }
  }

  // Where a position of the stretch lands in its lower-cased form: characters whose lower case
  // is longer or shorter in UTF-8 shift everything after them.
  std::size_t lowered_offset(std::size_t position) const {
    const std::size_t offset = position - start_;
    const auto after = std::upper_bound(shifts_.begin(), shifts_.end(), offset,
                                        [](std::size_t value, const Shift& shift) { return value < shift.source; });
    if (after == shifts_.begin()) return offset;
    const Shift& shift = *(after - 1);
    return shift.lowered + (offset - shift.source);
  }

  struct Shift {
    std::size_t source;   // offset just after a character whose lower case changed length
    std::size_t lowered;  // the same place in the lower-cased text
  };

  std::size_t start_;
  std::size_t end_;
  std::vector<Shift> shifts_;
  std::size_t identity_end_ = none;  // the earliest end of an identity word in the lower-cased text
  bool account_ = false;
  std::size_t first_alphabetic_ = none;
};

// The lines and cells around the numbers of one text, kept as the walk goes forward so that a
// text is read about once however many numbers stand on one long line.
class Surroundings {
 public:
  explicit Surroundings(std::string_view text) : text_(text) {}

  // [start, end) holds the number; starts must not go backwards from one call to the next.
  bool among_accounts(std::size_t start, std::size_t end) {
    advance_to(start);
    Words& cell = cell_at(cell_start_, end);
    if (cell.identity_before(start)) return false;
    if (cell.account()) return true;
    if (cell.alphabetic_before(start)) return false;

    // No label of its own: the previous cell on the line, or else the whole previous line.
    std::size_t from;
    std::size_t to;
    if (cell_start_ != line_start_) {
      from = previous_cell_start_;
      to = cell_start_ - 1;
    } else if (line_start_ > 0) {
      from = previous_line_start_;
      to = line_start_ - 1;
    } else {
      return false;
    }
    if (!context_ || context_->start() != from || context_->end() != to) context_.emplace(text_, from, to);
    if (context_->identity()) return false;
    return context_->account();
  }

 private:
  void advance_to(std::size_t position) {
    // Within the cell last read nothing ends a cell or a line: no need to look again.
    if (cell_ && cell_->start() == cell_start_ && scanned_ >= cell_start_ && position <= cell_->end()) {
      scanned_ = std::max(scanned_, position);
      return;
    }
    for (; scanned_ < position; ++scanned_) {
      const char c = text_[scanned_];
      if (!ends_cell(c)) continue;
      if (c == '\n') {
        previous_line_start_ = line_start_;
        line_start_ = cell_start_ = previous_cell_start_ = scanned_ + 1;
      } else {
        previous_cell_start_ = cell_start_;
        cell_start_ = scanned_ + 1;
      }
    }
  }

  // The cell from `start` to the first separator at or after `after`.
  Words& cell_at(std::size_t start, std::size_t after) {
    if (cell_ && cell_->start() == start && cell_->end() >= after) return *cell_;
    std::size_t end = after;
    while (end < text_.size() && !ends_cell(text_[end])) ++end;
    cell_.emplace(text_, start, end);
    return *cell_;
  }

  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  std::size_t cell_start_ = 0;
  std::size_t previous_cell_start_ = 0;
  std::size_t previous_line_start_ = 0;
  std::optional<Words> cell_;
  std::optional<Words> context_;
};

}  // namespace

std::string token(std::uint64_t n) { return std::string(token_prefix) + std::to_string(n) + "]"; }

bool is_national_id(std::string_view d) {
  if (d.size() != 11 || !std::all_of(d.begin(), d.end(), digit)) return false;
  const auto at = [&](std::size_t i) { return d[i] - '0'; };

  int month = 10 * at(2) + at(3);
  if (month >= 41 && month <= 52) month -= 40;
  else if (month >= 81 && month <= 92) month -= 80;
  if (month < 1 || month > 12) return false;

  // February always has 29 days: the year is not read.
  static constexpr std::array<int, 12> days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int day = 10 * at(0) + at(1);
  if (day > 40) day -= 40;
  if (day < 1 || day > days[static_cast<std::size_t>(month - 1)]) return false;

  const auto check = [&](const auto& weights) {
    int sum = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) sum += weights[i] * at(i);
    const int k = 11 - sum % 11;
    return k == 10 ? -1 : k == 11 ? 0 : k;
  };
  static constexpr std::array<int, 9> first = {3, 7, 6, 1, 8, 9, 4, 5, 2};
  static constexpr std::array<int, 10> second = {5, 4, 3, 2, 7, 6, 5, 4, 3, 2};
  return check(first) == at(9) && check(second) == at(10);
}

bool among_accounts(std::u32string_view text, std::size_t start, std::size_t end) {
  end = std::min(end, text.size());
  start = std::min(start, end);
  std::string utf8;
  std::size_t start_byte = 0;
  std::size_t end_byte = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == start) start_byte = utf8.size();
    if (i == end) end_byte = utf8.size();
    if (i == text.size()) break;
    const char32_t c = text[i];
    const bool scalar = c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF);
    base::utf8::append(utf8, scalar ? c : base::utf8::replacement);
  }
  return Surroundings(utf8).among_accounts(start_byte, end_byte);
}

Redacted replace_national_ids(std::string_view text,
                              const std::function<void(std::string_view digits, std::string& out)>& replace) {
  std::string repaired;
  if (!base::utf8::is_valid(text)) {
    repaired = base::utf8::repair(text);
    text = repaired;
  }

  Redacted result;
  std::string& out = result.text;
  std::optional<Surroundings> surroundings;  // made for the first number that needs its words
  std::size_t copied = 0;
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    // Only a digit that begins a run of digits opens a candidate.
    if (!digit(text[i]) || (i > 0 && digit(text[i - 1]))) {
      ++i;
      continue;
    }
    char digits[11];
    std::size_t count = 0;
    bool separated = false;
    std::size_t j = i;
    while (j < size && count < 11) {
      const char c = text[j];
      if (digit(c)) {
        digits[count++] = c;
        ++j;
      } else if (count == 6 && !separated && (c == ' ' || c == '-')) {
        separated = true;
        ++j;
      } else if (count == 6 && !separated && c == '\xC2' && j + 1 < size && text[j + 1] == '\xA0') {
        separated = true;
        j += 2;
      } else {
        break;
      }
    }
    const std::string_view number(digits, count);
    bool identity = count == 11 && (j == size || !digit(text[j])) && is_national_id(number);
    if (identity && !separated) {
      if (!surroundings) surroundings.emplace(text);
      identity = !surroundings->among_accounts(i, j);
    }
    if (!identity) {
      ++i;
      continue;
    }
    // Each replacement may grow the text; room for a quarter more spares most reallocations.
    if (result.count == 0) out.reserve(size + size / 4 + 64);
    out.append(text, copied, i - copied);
    replace(number, out);
    ++result.count;
    copied = i = j;
  }
  if (result.count == 0) {
    out.assign(text);
  } else {
    out.append(text, copied);
  }
  return result;
}

Redacted national_ids(std::string_view text) {
  return replace_national_ids(text, [](std::string_view, std::string& out) { out += removal_text; });
}

std::vector<Token> tokens_in(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(token_prefix, from)) != std::string_view::npos;) {
    std::size_t pos = at + token_prefix.size();
    std::uint64_t n = 0;
    bool overflow = false;
    const std::size_t first_digit = pos;
    for (; pos < text.size() && digit(text[pos]); ++pos) {
      const auto d = static_cast<std::uint64_t>(text[pos] - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      n = n * 10 + d;
    }
    if (pos > first_digit && pos < text.size() && text[pos] == ']' && !overflow && n != 0) {
      tokens.push_back({at, pos + 1, n});
      from = pos + 1;
    } else {
      // A broken token may hold a prefix of its own, which is still looked for.
      from = at + token_prefix.size();
    }
  }
  return tokens;
}

}  // namespace orbrand_gateway::redact
