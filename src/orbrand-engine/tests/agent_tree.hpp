#pragma once
// A throw-away folder tree for the agent tests: a fake HOME, PATH folders, system folders and
// agent programs, all below one temporary folder that is removed with the object.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "testing/support.hpp"

namespace engine_tests {

class Tree {
 public:
  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path at(const std::filesystem::path& relative) const { return root() / relative; }

  // A file with its parents; the content is written byte for byte.
  void file(const std::filesystem::path& relative, std::string_view content = "x") const {
    std::filesystem::create_directories(at(relative).parent_path());
    std::ofstream(at(relative), std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  void folder(const std::filesystem::path& relative) const { std::filesystem::create_directories(at(relative)); }
  void link(const std::filesystem::path& relative, const std::filesystem::path& target) const {
    std::filesystem::create_directories(at(relative).parent_path());
    std::filesystem::create_symlink(target, at(relative));
  }

 private:
  testing_support::TempHome root_;
};

}  // namespace engine_tests
