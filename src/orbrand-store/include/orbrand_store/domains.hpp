#pragma once
// The cleaning every bot's browser site list passes through before it is stored.

#include <string>
#include <vector>

namespace orbrand_store {

// Each entry trimmed, stripped of leading "https://" and then "http://" (any number of each),
// of everything from the first "/", of leading "*." and of trailing "."; ASCII letters
// lower-cased. Kept only when it holds a "." or is "localhost". The result is sorted by bytes
// without repeats. A port stays part of its entry.
std::vector<std::string> clean_domains(const std::vector<std::string>& entries);

}  // namespace orbrand_store
