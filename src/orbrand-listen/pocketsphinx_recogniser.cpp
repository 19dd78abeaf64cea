#include "orbrand_listen/pocketsphinx_recogniser.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

namespace orbrand_listen {

namespace {

std::mutex log_mutex;
std::string last_error;

// The decoder's log line without its "ERROR: "file.c", line 12: " lead.
std::string_view message_of(std::string_view line) {
  const auto place = line.find("\", line ");
  if (place != std::string_view::npos) {
    const auto colon = line.find(": ", place);
    if (colon != std::string_view::npos) line.remove_prefix(colon + 2);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

// The decoder logs every step of its work, and calls some ordinary moments errors (an utterance of
// pure silence); only its last error is kept, to explain a failure it reports by a bare status.
void keep_errors(void*, err_lvl_t level, const char* format, ...) {
  if (level < ERR_ERROR) return;
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::lock_guard lock(log_mutex);
  last_error = message_of(text);
}

std::string take_last_error() {
  std::lock_guard lock(log_mutex);
  return std::exchange(last_error, std::string());
}

class Pocketsphinx : public Recogniser {
 public:
  explicit Pocketsphinx(ps_decoder_t* decoder) : decoder_(decoder) {}
  ~Pocketsphinx() override { ::ps_free(decoder_); }
  Pocketsphinx(const Pocketsphinx&) = delete;
  Pocketsphinx& operator=(const Pocketsphinx&) = delete;

  std::optional<Failure> start() override {
    if (::ps_start_utt(decoder_) < 0) return Failure{take_last_error()};
    return std::nullopt;
  }

  std::optional<Failure> process(std::span<const std::int16_t> samples) override {
    if (::ps_process_raw(decoder_, samples.data(), samples.size(), /*no_search=*/FALSE, /*full_utt=*/FALSE) < 0)
      return Failure{take_last_error()};
    return std::nullopt;
  }

  std::string hypothesis() override {
    const char* words = ::ps_get_hyp(decoder_, nullptr);
    return words != nullptr ? words : "";
  }

  Transcript end() override {
    if (::ps_end_utt(decoder_) < 0) return {.text = {}, .failure = Failure{take_last_error()}};
    return {.text = hypothesis(), .failure = std::nullopt};
  }

 private:
  ps_decoder_t* decoder_;
};

}  // namespace

bool understands(std::string_view locale) {
  const std::string_view language = locale.substr(0, locale.find_first_of("-_.@"));
  return language.size() == 2 && (language[0] == 'e' || language[0] == 'E') &&
         (language[1] == 'n' || language[1] == 'N');
}

OpenedRecogniser open_pocketsphinx(const std::filesystem::path& model_folder) {
  OpenedRecogniser opened;
  const auto acoustic = model_folder / "en-us";
  const auto language = model_folder / "en-us.lm.bin";
  const auto dictionary = model_folder / "cmudict-en-us.dict";
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(acoustic / "mdef", ignored) ||
      !std::filesystem::is_regular_file(language, ignored) || !std::filesystem::is_regular_file(dictionary, ignored)) {
    opened.model_missing = true;
    return opened;
  }
  // Off goes the decoder's own log file too: the settings table it prints at start-up is written
  // there directly, not through the callback.
  ::err_set_logfp(nullptr);
  ::err_set_callback(keep_errors, nullptr);
  take_last_error();
  cmd_ln_t* config = ::cmd_ln_init(nullptr, ::ps_args(), TRUE, "-hmm", acoustic.c_str(), "-lm", language.c_str(),
                                   "-dict", dictionary.c_str(), nullptr);
  if (config == nullptr) {
    opened.failure = Failure{take_last_error()};
    return opened;
  }
  ps_decoder_t* decoder = ::ps_init(config);
  ::cmd_ln_free_r(config);  // the decoder keeps its own reference
  if (decoder == nullptr) {
    opened.failure = Failure{take_last_error()};
    return opened;
  }
  opened.recogniser = std::make_unique<Pocketsphinx>(decoder);
  return opened;
}

std::string last_pocketsphinx_error() {
  std::lock_guard lock(log_mutex);
  return last_error;
}

}  // namespace orbrand_listen
