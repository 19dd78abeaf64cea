#pragma once
// The files of one picture call: a folder of its own (mode 0700, made fresh for the call) that
// holds the input copy and the converter's output, removed with everything in it when the call
// ends, whatever the outcome. Other users of the machine never see an attachment's bytes.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "orbrand_connectors/attachment.hpp"

namespace orbrand_connectors::attachment {

class PictureFiles {
 public:
  // A new private folder in the system's temporary folder; fails with the system's text.
  static base::Result<PictureFiles> make();
  PictureFiles(PictureFiles&& other) noexcept : folder_(std::move(other.folder_)) { other.folder_.clear(); }
  PictureFiles& operator=(PictureFiles&&) = delete;
  ~PictureFiles();

  // Writes "orbrand-{id}.{extension}" (created new, mode 0600); fails with the system's text.
  base::Result<std::filesystem::path> write_input(std::string_view extension, std::string_view bytes);
  // A link to an outside file under a name of ours, so a converter never reads the outside
  // name as anything but a file.
  base::Result<std::filesystem::path> link_input(std::string_view extension, const std::filesystem::path& target);
  // Runs the converter for the extension on the input and gives its JPEG in Base64.
  base::Result<std::string> picture_of(const std::filesystem::path& input, std::string_view extension,
                                       const Converters& converters);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  explicit PictureFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path fresh_name(std::string_view extension) const;
  std::filesystem::path folder_;
};

// How a converter run ended: true for exit code 0. Fails only when the program cannot be
// started ("could not run {program}: {system text}"). A run that outlasts the limit has its
// whole process group killed and counts as false.
base::Result<bool> run_converter(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const std::filesystem::path& scratch, std::chrono::milliseconds limit);

}  // namespace orbrand_connectors::attachment
