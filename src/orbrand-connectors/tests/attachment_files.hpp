#pragma once
// The attachment readers' test files: where the checked-in fixtures lie, and reading one whole.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/support.hpp"

namespace attachment_files {

inline std::filesystem::path fixtures() {
  return testing_support::source_dir() / "src/orbrand-connectors/tests/attachment";
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace attachment_files
