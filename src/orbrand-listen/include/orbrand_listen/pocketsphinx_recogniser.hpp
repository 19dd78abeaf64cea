#pragma once
// The recogniser on this machine: pocketsphinx with Debian's US English model. It knows English
// only; the model has no other language.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orbrand_listen/recogniser.hpp"

namespace orbrand_listen {

inline constexpr std::string_view english_model_folder = "/usr/share/pocketsphinx/model/en-us";

// Whether a locale identifier ("en", "en-US", "en_GB", "EN-us") names English.
bool understands(std::string_view locale);

struct OpenedRecogniser {
  std::unique_ptr<Recogniser> recogniser;
  bool model_missing = false;      // the folder lacks the model's files
  std::optional<Failure> failure;  // the decoder could not be set up
};

OpenedRecogniser open_pocketsphinx(const std::filesystem::path& model_folder);

// The last error pocketsphinx reported, for a failure it told only through its log; empty when none.
std::string last_pocketsphinx_error();

}  // namespace orbrand_listen
