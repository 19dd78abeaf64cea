#include "orbrand_engine/files.hpp"

#include <system_error>

#include "base/utf8.hpp"
#include "orbrand_ipc/paths.hpp"

namespace orbrand_engine::files {

base::Result<std::filesystem::path> folder(std::string_view name) {
  auto path = orbrand_ipc::folders_dir() / std::string(base::utf8::trim_white_space(name));
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return base::fail(error.message()).context("making the folder " + path.string());
  return path;
}

}  // namespace orbrand_engine::files
