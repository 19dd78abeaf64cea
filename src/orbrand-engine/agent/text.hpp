#pragma once
// How the agent code splits what it reads from agent programs and their files.

#include <string_view>
#include <vector>

namespace orbrand_engine::agent::detail {

// The words of a text, split at runs of Unicode white space. Bytes that are not UTF-8 are no
// white space and stay in their word.
std::vector<std::string_view> words(std::string_view text);

}  // namespace orbrand_engine::agent::detail
