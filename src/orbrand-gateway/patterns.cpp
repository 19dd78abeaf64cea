// The shared patterns, compiled lazily once per process with ICU (Unicode "\b", "\s", "\d" and
// case folding), and a matching loop that hands out byte spans of the caller's UTF-8 text.

#include "orbrand_gateway/patterns.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "base/utf8.hpp"
#include "orbrand_gateway/ehf_summary.hpp"

namespace orbrand_gateway::flags {
namespace {

namespace ehf = ehf_summary;

// "\Q…\E": the summary's words as literal text.
std::string quoted(std::string_view words) { return "\\Q" + std::string(words) + "\\E"; }

std::string make_source(Pattern pattern) {
  switch (pattern) {
    case Pattern::amounts_in:
      return R"((?i)(?:\d{1,3}(?:[ .,\x{a0}]\d{3})+|\d+)[.,]\d{2}\b)"
             R"(|(?:kr\.?|nok|\$|€|£|usd|eur|sek|gbp)\s*(?:\d{1,3}(?:[ .,\x{a0}]\d{3})+|\d+)(?:[.,]\d{2})?)"
             R"(|(?:\d{1,3}(?:[ .\x{a0}]\d{3})+|\d+)\s*(?:kr\b|nok\b|,-))";
    case Pattern::ehf_to_pay:
      return "(?m)^" + quoted(ehf::amounts_line) + R"(.*\b)" + quoted(ehf::to_pay_label) + R"((-?\d+(?:\.\d+)?))";
    case Pattern::ehf_invoice:
      return "(?m)^" + quoted(ehf::invoice_line) + R"((\S+?),)";
    case Pattern::ehf_supplier:
      return "(?m)^" + quoted(ehf::supplier_line) + ".*?" + quoted(ehf::organisation_label) +
             R"((\d{3} \d{3} \d{3}))";
    case Pattern::amount_to_pay:
      return R"((?i)(?:å\s+betale|til\s+betaling|amount\s+due|total\s+due|balance\s+due|to\s+pay))"
             R"(\s*(?:inkl\.?\s*mva\.?|incl\.?\s*vat)?\s*:?\s*(?:kr\.?|nok|,-)?\s*)"
             R"((\d{1,3}(?:[ .,\x{a0}]\d{3})+(?:[.,]\d{1,2})?|\d+(?:[.,]\d{1,2})?))";
    case Pattern::invoice_number:
      return R"((?i)\b(?:faktura\s*(?:nummer|nr)\.?|invoice\s*(?:no\.?|number|nr\.?|#))\s*:?\s*)"
             R"(([A-Z0-9][A-Z0-9/-]{0,24}))";
    case Pattern::organisation_number:
      return R"((?i)(?:\borg[a-z.:\s-]{0,24}?|\bNO\s?)(\d{3}\s?\d{3}\s?\d{3})\b)"
             R"(|\b(\d{3}\s?\d{3}\s?\d{3})\s?MVA\b)";
    case Pattern::kid:
      return R"((?i)\bKID(?:[- ]?(?:nr|nummer))?\.?\s*:?\s*(\d[\d ]{0,30}\d|\d))";
    case Pattern::link:
      return R"((?i)https?://[^\s<>"')\]]+)";
    case Pattern::email:
      return R"((?i)[a-z0-9._%+-]+@[a-z0-9-]+(?:\.[a-z0-9-]+)+)";
    case Pattern::account:
      return R"(\b(?:\d{4}[ .]?\d{2}[ .]?\d{5}|[A-Z]{2}\d{2}(?: ?[A-Z0-9]{4}){2,7}(?: ?[A-Z0-9]{1,4})?)\b)";
  }
  return {};
}

constexpr std::size_t pattern_count = static_cast<std::size_t>(Pattern::account) + 1;

struct Compiled {
  std::string source;
  // Null only if ICU refused the pattern, which these sources never make it do; such a pattern
  // then matches nothing.
  std::unique_ptr<icu::RegexPattern> regex;
};

Compiled compile(Pattern pattern) {
  Compiled compiled{make_source(pattern), nullptr};
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  // Only the line feed ends a line for "^" and ".", as in the texts the readers are given.
  std::unique_ptr<icu::RegexPattern> regex(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(compiled.source), UREGEX_UNIX_LINES, where, status));
  if (U_SUCCESS(status)) compiled.regex = std::move(regex);
  return compiled;
}

// Each pattern is compiled by the first thread that needs it; C++ guarantees that a function's
// static is initialised once even when threads race for it.
template <Pattern P>
const Compiled& compiled() {
  static const Compiled value = compile(P);
  return value;
}

const Compiled& compiled(Pattern pattern) {
  switch (pattern) {
    case Pattern::amounts_in: return compiled<Pattern::amounts_in>();
    case Pattern::ehf_to_pay: return compiled<Pattern::ehf_to_pay>();
    case Pattern::ehf_invoice: return compiled<Pattern::ehf_invoice>();
    case Pattern::ehf_supplier: return compiled<Pattern::ehf_supplier>();
    case Pattern::amount_to_pay: return compiled<Pattern::amount_to_pay>();
    case Pattern::invoice_number: return compiled<Pattern::invoice_number>();
    case Pattern::organisation_number: return compiled<Pattern::organisation_number>();
    case Pattern::kid: return compiled<Pattern::kid>();
    case Pattern::link: return compiled<Pattern::link>();
    case Pattern::email: return compiled<Pattern::email>();
    case Pattern::account: break;
  }
  return compiled<Pattern::account>();
}
static_assert(pattern_count == 11);

// ICU counts match work in units of about ten thousand steps and asks this callback after each;
// answering false stops the match.
struct Budget {
  std::int64_t used = 0;
  std::int64_t limit = 0;
};

UBool U_CALLCONV within_budget(const void* context, int32_t) {
  auto* budget = static_cast<Budget*>(const_cast<void*>(context));
  return ++budget->used < budget->limit;
}

// Ordinary prose and mail use about one unit per 2 KB for the costliest pattern; a run of
// digits thousands long costs thousands of units per KB.
constexpr std::int64_t budget_base = 64;
constexpr std::int64_t budget_bytes_per_unit = 128;

// Turns the matcher's UTF-16 indices into byte offsets of the UTF-8 text, walking forward from
// a known pair; the matches come in text order, so the whole text is walked about once.
class Offsets {
 public:
  explicit Offsets(std::string_view text) : text_(text) {}

  // The byte offset of a UTF-16 index at or after the anchor.
  std::size_t byte_of(int32_t index) const {
    int32_t units = anchor_units_;
    std::size_t bytes = anchor_bytes_;
    while (units < index && bytes < text_.size()) {
      const auto lead = static_cast<unsigned char>(text_[bytes]);
      const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      bytes += length;
      units += length == 4 ? 2 : 1;
    }
    return bytes;
  }

  void move_anchor(int32_t index) {
    anchor_bytes_ = byte_of(index);
    anchor_units_ = index;
  }

 private:
  std::string_view text_;
  int32_t anchor_units_ = 0;
  std::size_t anchor_bytes_ = 0;
};

}  // namespace

std::string_view source(Pattern pattern) { return compiled(pattern).source; }

void each_match(Pattern pattern, std::string_view text, const std::function<bool(const Match&)>& visit) {
  const Compiled& entry = compiled(pattern);
  // ICU indexes text with 32-bit numbers; nothing the readers are given comes near that.
  if (!entry.regex || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 2)) return;

  std::string repaired;
  if (!base::utf8::is_valid(text)) {
    repaired = base::utf8::repair(text);
    text = repaired;
  }
  const icu::UnicodeString subject =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(entry.regex->matcher(subject, status));
  if (U_FAILURE(status)) return;
  Budget budget{0, budget_base + static_cast<std::int64_t>(text.size()) / budget_bytes_per_unit};
  matcher->setMatchCallback(within_budget, &budget, status);
  if (U_FAILURE(status)) return;

  const int32_t groups = matcher->groupCount();
  Offsets offsets(text);
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    offsets.move_anchor(start);
    std::optional<std::string_view> group[2];
    for (int32_t n = 1; n <= groups && n <= 2; ++n) {
      const int32_t group_start = matcher->start(n, status);
      if (U_FAILURE(status) || group_start < 0) continue;
      const std::size_t from = offsets.byte_of(group_start);
      group[n - 1] = text.substr(from, offsets.byte_of(matcher->end(n, status)) - from);
    }
    if (U_FAILURE(status)) return;
    const std::size_t from = offsets.byte_of(start);
    const Match match(text, from, offsets.byte_of(end), group[0], group[1]);
    if (!visit(match)) return;
    offsets.move_anchor(end);
  }
}

}  // namespace orbrand_gateway::flags
