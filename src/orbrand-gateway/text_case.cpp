/*
 * Changes the case of UTF-8 text for `lower` and `upper`, which differ only in the letter range
 * and ICU function they hand to `mapped`. Pure ASCII is changed byte by byte without ICU; a single
 * other byte sends the whole text through ICU, where the result may differ in length.
 */
#include "text_case.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <algorithm>

namespace orbrand_gateway::detail {
namespace {

using CaseMapping = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&, icu::Edits*, UErrorCode&);

// ASCII text flips the case of the letters from `first` to `last`; other text goes through ICU.
std::string mapped(std::string_view text, char first, char last, CaseMapping mapping) {
  std::string out;
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(text);
    // In ASCII the two cases differ only in bit 0x20: 'I' is 0x49 and 'i' is 0x69.
    for (char& c : out)
      if (c >= first && c <= last) c = static_cast<char>(c ^ 0x20);
    return out;
  }
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  mapping("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  // If ICU reports an error, any partial output is dropped and the text comes back unchanged.
  return U_SUCCESS(status) ? out : std::string(text);
}

}  // namespace

std::string lower(std::string_view text) { return mapped(text, 'A', 'Z', &icu::CaseMap::utf8ToLower); }

std::string upper(std::string_view text) { return mapped(text, 'a', 'z', &icu::CaseMap::utf8ToUpper); }

}  // namespace orbrand_gateway::detail
