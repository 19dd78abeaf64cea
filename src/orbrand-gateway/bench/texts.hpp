#pragma once
// Texts the readers' benchmarks run on, made once per program.

#include <string>

namespace orbrand_gateway::bench {

// Ordinary mail and attachment text of about `bytes` bytes: Norwegian prose with dates, prices,
// phone numbers, order numbers and letters beyond ASCII, but no eleven-digit number.
inline std::string ordinary_text(std::size_t bytes) {
  static const char* const lines[] = {
      "Hei Kari! Takk for sist, møtet flyttes til tirsdag 14. mai kl. 10:30 på kontoret i Bergen.\n",
      "Ordrenummer 55512 er sendt; antall 3 stk. à kr 1 250,00, totalt 3 750,00 inkl. mva.\n",
      "Ring meg gjerne på 22 33 44 55 eller send en e-post til kari.nordmann@firma.no.\n",
      "Vedlagt ligger rapporten for første kvartal 2024; side 7 viser tallene for Trøndelag.\n",
      "Husk at fristen er 31.05.2024, og at referansen er ABC-1234/56 i alle henvendelser.\n",
  };
  std::string text;
  text.reserve(bytes + 128);
  for (std::size_t i = 0; text.size() < bytes; ++i) text += lines[i % 5];
  text.resize(bytes);
  return text;
}

}  // namespace orbrand_gateway::bench
