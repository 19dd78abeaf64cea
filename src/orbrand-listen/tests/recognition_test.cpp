// The real recogniser: Debian's pocketsphinx with its US English model, over a human recording
// from pocketsphinx's own test data, against what Debian's pocketsphinx_continuous hears in it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes.hpp"
#include "orbrand_listen/file_source.hpp"
#include "orbrand_listen/output.hpp"
#include "orbrand_listen/pocketsphinx_recogniser.hpp"
#include "testing/support.hpp"

namespace orbrand_listen_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path model = orbrand_listen::english_model_folder;
const fs::path recording = "/usr/share/pocketsphinx/test/data/goforward.raw";

// The last line pocketsphinx_continuous prints for a recording: its final hypothesis.
std::string heard_by_pocketsphinx_continuous(const fs::path& file) {
  const auto run = testing_support::run({"/usr/bin/pocketsphinx_continuous", "-infile", file.string(), "-hmm",
                                         (model / "en-us").string(), "-lm", (model / "en-us.lm.bin").string(),
                                         "-dict", (model / "cmudict-en-us.dict").string()});
  std::string last;
  std::string_view rest = run.out;
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    if (end > 0) last = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  return last;
}

TEST(Recognition, ARecordingEndsWithTheWordsPocketsphinxContinuousHears) {
  REQUIRE_PROGRAM("/usr/bin/pocketsphinx_continuous");
  REQUIRE_FILE(model / "en-us.lm.bin");
  REQUIRE_FILE(recording);
  const std::string oracle = heard_by_pocketsphinx_continuous(recording);
  ASSERT_EQ(oracle, "go forward ten meters");

  auto opened = orbrand_listen::open_pocketsphinx(model);
  ASSERT_TRUE(opened.recogniser) << (opened.failure ? opened.failure->description : "model missing");
  auto source = orbrand_listen::open_file_source(recording);
  // The recording is read faster than it was spoken, so no pause rule may cut it short.
  const orbrand_listen::Timing patient{.pause = 10min, .limit = 10min, .closer_delay = 10min};
  const auto run = dictate(*source, *opened.recogniser, patient, {});
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "{\"final\":\"" + oracle + "\"}");
  EXPECT_EQ(run.status, 0);
  // The partial lines grow towards the words, each the whole transcript so far.
  ASSERT_GE(run.lines.size(), 2u);
  for (std::size_t i = 0; i + 1 < run.lines.size(); ++i) EXPECT_TRUE(run.lines[i].starts_with("{\"partial\":\"go"));
}

TEST(Recognition, OnlyEnglishIsUnderstood) {
  struct Case {
    std::string locale;
    bool english;
  };
  const std::vector<Case> cases = {
      {"en-US", true}, {"en", true},     {"en-GB", true},  {"en_US", true},  {"EN-us", true},
      {"en_US.UTF-8", true}, {"nb-NO", false}, {"nb", false},  {"de-DE", false}, {"eng", false},
      {"e", false},    {"", false},      {"-en", false},   {"ne-NP", false},
  };
  for (const auto& c : cases) EXPECT_EQ(orbrand_listen::understands(c.locale), c.english) << c.locale;
}

}  // namespace
}  // namespace orbrand_listen_test
