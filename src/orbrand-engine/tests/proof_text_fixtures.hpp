#pragma once
// Audit record contents for the tests of the record's lines, and those lines as short texts.

#include <string>
#include <string_view>
#include <vector>

#include "orbrand_engine/proof.hpp"
#include "orbrand_engine/proof_pdf.hpp"

namespace proof_text_fixtures {

// A public key in hexadecimal whose fingerprint is "39f7 13d0 a644 253f".
inline constexpr std::string_view key = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// One proposal made by a routine at 10:10:00 Oslo time on 1 March 2026, decided in the app at
// 10:15:02 and carried out at 10:15:03, with two checks, two sources and two audit entries.
orbrand_engine::proof::ProofAction proposal();

// A record of that one proposal, with an account and an audit head, made on 2 March at 10:00.
orbrand_engine::proof::ProofContent record();

// A record of the given proposal in the same frame.
orbrand_engine::proof::ProofContent one(orbrand_engine::proof::ProofAction action);

// "title: …", "heading: …", "text: …", "indented: …" or "gap", one a line.
std::vector<std::string> shown(const std::vector<orbrand_engine::proof_pdf::Line>& lines);

}  // namespace proof_text_fixtures
