#pragma once
// An audit record's content as the lines of its PDF, in the user's language: what was decided,
// how it started, what the bot read and did, what the card warned of, the audit log's entries
// and how to check the record. The JSON file keeps the full data; long texts are cut here.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.hpp"
#include "base/local_zone.hpp"
#include "orbrand_engine/proof.hpp"
#include "orbrand_engine/proof_pdf.hpp"
#include "orbrand_i18n/lang.hpp"

namespace orbrand_engine::proof {

// Texts longer than this many characters are cut in the PDF.
inline constexpr std::size_t cut_length = 4000;

// The instant in the zone as "01.03.2026 10:15:02".
std::string local(const base::TimeZone& zone, base::Instant time);

// The text unchanged up to `cut_length` characters; longer, its first `cut_length` characters,
// "… (", the language's note that the JSON file has all of it, and ")".
std::string cut(orbrand_i18n::Lang lang, std::string_view text);

// The lines of the record's PDF. `public_key_hex` is the record's key (its fingerprint is
// shown); of `json_path` only the file name is shown; `host_name` names the machine the account
// is on. Times are shown in the local zone.
std::vector<proof_pdf::Line> describe(const ProofContent& content, std::string_view public_key_hex,
                                      const std::filesystem::path& json_path, std::string_view host_name,
                                      orbrand_i18n::Lang lang = orbrand_i18n::CURRENT.get());

// The text at the foot of every page: when and by which version the record was made.
std::string footer(const ProofContent& content, orbrand_i18n::Lang lang = orbrand_i18n::CURRENT.get());

}  // namespace orbrand_engine::proof
