#pragma once
// The fixture corpus: one stored item content per line, in the writer's exact form.

#include <fstream>
#include <string>
#include <vector>

#include "testing/support.hpp"

namespace corpus {

inline std::vector<std::string> lines() {
  std::ifstream in(testing_support::source_dir() / "src/tavik-core/tests/data/items.jsonl");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace corpus
