// National identity numbers: the validity test, the account-or-identity judgement from the
// surrounding words, the one-pass replacement walk and the numbered tokens.
//
// The walk works on the UTF-8 bytes of a valid text: digits and the separators that matter are
// ASCII (the no-break space aside), and an ASCII byte in valid UTF-8 is always the character it
// looks like, so a walk over bytes answers exactly as a walk over scalar values would.

#include "orbrand_gateway/redact.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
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

// Ends a cell looking backwards; looking forwards the line feed ends one too.
bool cell_separator(char c) { return c == '\t' || c == ',' || c == ';' || c == '|'; }

bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// What the words of one stretch of text say, its lower-cased form computed once however many
// numbers stand in it.
class Words {
 public:
  Words(std::string_view text, std::size_t start, std::size_t end) : start_(start), end_(end) {
    const std::string_view stretch = text.substr(start, end - start);
    ascii_ = ascii(stretch);
    if (ascii_) {
      lowered_.assign(stretch);
      for (char& c : lowered_)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      const auto alphabetic = std::find_if(stretch.begin(), stretch.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      });
      if (alphabetic != stretch.end()) first_alphabetic_ = start + static_cast<std::size_t>(alphabetic - stretch.begin());
    } else {
      icu::StringByteSink<std::string> sink(&lowered_);
      UErrorCode status = U_ZERO_ERROR;
      icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(stretch.data(), static_cast<int32_t>(stretch.size())), sink,
                                &edits_, status);
      if (U_FAILURE(status)) {
        lowered_.assign(stretch);
        edits_.reset();
      }
      for (std::size_t pos = 0; pos < stretch.size();) {
        const std::size_t at = pos;
        const auto cp = base::utf8::decode(stretch, pos);
        if (cp && u_hasBinaryProperty(static_cast<UChar32>(*cp), UCHAR_ALPHABETIC)) {
          first_alphabetic_ = start + at;
          break;
        }
      }
    }
    for (std::string_view word : identity_words) {
      const auto at = lowered_.find(word);
      if (at != std::string::npos) identity_end_ = std::min(identity_end_, at + word.size());
    }
    account_ = std::any_of(account_words.begin(), account_words.end(),
                           [&](std::string_view word) { return lowered_.find(word) != std::string::npos; });
  }

  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }
  bool identity() const { return identity_end_ != none; }
  bool account() const { return account_; }

  // Whether the lower-cased text from the start up to `position` holds an identity word.
  bool identity_before(std::size_t position) {
    if (identity_end_ == none) return false;
    return identity_end_ <= lowered_offset(position);
  }
  // Whether an alphabetic character stands before `position`.
  bool alphabetic_before(std::size_t position) const { return first_alphabetic_ < position; }

 private:
  std::size_t lowered_offset(std::size_t position) {
    const std::size_t offset = position - start_;
    if (ascii_ || !edits_.hasChanges()) return offset;
    // One iterator per stretch: the positions asked for grow, and it seeks on from where it was.
    if (!edit_position_) edit_position_.emplace(edits_.getFineIterator());
    UErrorCode status = U_ZERO_ERROR;
    const int32_t lowered = edit_position_->destinationIndexFromSourceIndex(static_cast<int32_t>(offset), status);
    return U_SUCCESS(status) ? static_cast<std::size_t>(lowered) : offset;
  }

  std::size_t start_;
  std::size_t end_;
  bool ascii_ = true;
  std::string lowered_;
  icu::Edits edits_;
  std::optional<icu::Edits::Iterator> edit_position_;
  std::size_t identity_end_ = none;  // the earliest end of an identity word in `lowered_`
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
    for (; scanned_ < position; ++scanned_) {
      const char c = text_[scanned_];
      if (c == '\n') {
        previous_line_start_ = line_start_;
        line_start_ = cell_start_ = previous_cell_start_ = scanned_ + 1;
      } else if (cell_separator(c)) {
        previous_cell_start_ = cell_start_;
        cell_start_ = scanned_ + 1;
      }
    }
  }

  // The cell from `start` to the first separator at or after `after`.
  Words& cell_at(std::size_t start, std::size_t after) {
    if (cell_ && cell_->start() == start && cell_->end() >= after) return *cell_;
    std::size_t end = after;
    while (end < text_.size() && text_[end] != '\n' && !cell_separator(text_[end])) ++end;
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
    if (result.count == 0) out.reserve(size + 64);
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
