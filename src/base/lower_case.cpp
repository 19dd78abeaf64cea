// Unicode lower- and upper-casing through ICU's full case mapping.

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <limits>
#include <string>

#include "base/letters.hpp"
#include "base/utf8.hpp"

namespace base::utf8 {

namespace {

enum class Case { Lower, Upper };

// Text of ASCII alone, empty text included, is mapped here without ICU; one byte beyond ASCII
// sends the whole text through ICU. The result can differ in length from the input.
Result<std::string> map_case(std::string_view text, Case to) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    const char from = to == Case::Lower ? 'A' : 'a';
    const char into = to == Case::Lower ? 'a' : 'A';
    for (char& c : out) {
      // Both ranges run 26 letters in the same order, so the distance from the first letter
      // carries over: 'Q' is 'A' + 16 and becomes 'a' + 16, 'q'.
      if (c >= from && c <= from + 25) c = static_cast<char>(c - from + into);
    }
    return out;
  }
  const char* what = to == Case::Lower ? "lower-casing" : "upper-casing";
  // ICU takes the length as int32_t, so a longer text would not survive the cast below. The
  // division by three leaves room for growth: U+0390 takes two bytes, and its upper case takes
  // six.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3))
    return fail(std::string(what) + ": the text is too long");
  std::string out;
  out.reserve(text.size() + 4);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  if (to == Case::Lower) {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  }
  // ICU reports failure through status and does not throw; whatever the sink received by then is
  // dropped with out.
  if (U_FAILURE(status)) return fail(std::string(what) + ": " + u_errorName(status));
  return out;
}

}  // namespace

Result<std::string> lower_case(std::string_view text) { return map_case(text, Case::Lower); }

Result<std::string> upper_case(std::string_view text) { return map_case(text, Case::Upper); }

bool is_alphabetic(char32_t cp) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0; }

}  // namespace base::utf8
