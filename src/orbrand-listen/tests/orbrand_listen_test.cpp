// orbrand-listen as the app meets it: the built program, its command line and start-up failures,
// then whole dictations through a PulseAudio server of the test's own.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes.hpp"
#include "orbrand_listen/output.hpp"
#include "orbrand_listen/pocketsphinx_recogniser.hpp"
#include "testing/support.hpp"

namespace orbrand_listen_test {
namespace {

namespace fs = std::filesystem;
using orbrand_listen::json_line;

const std::string program = ORBRAND_LISTEN_PROGRAM;
const fs::path model = orbrand_listen::english_model_folder;
const fs::path recording = "/usr/share/pocketsphinx/test/data/goforward.raw";
const std::string no_microphone =
    json_line("error", "there is no microphone: plug one in, or choose one in System Settings → Sound → Input");

TEST(OrbrandListen, ALanguageItDoesNotKnowIsOneErrorLine) {
  struct Case {
    std::string locale;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"nb-NO", "nb-NO"}, {"nb", "nb"},  {"de-DE", "de-DE"}, {"eng", "eng"},
      {"", ""},           {"\xff-US", "\xef\xbf\xbd-US"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    const auto run = testing_support::run({program, c.locale});
    EXPECT_EQ(run.out, "{\"error\":\"speech recognition does not know " + c.shown + "\"}\n");
    EXPECT_EQ(run.exit_code, 1);
  }
}

// The helper's sound server is one named outright in an empty folder: there is none to reach, and
// one named outright is never started on demand, so nothing is left behind.
class NoSoundServer {
 public:
  explicit NoSoundServer(const fs::path& folder)
      : server_("PULSE_SERVER", ("unix:" + (folder / "no-server").string()).c_str()),
        home_("HOME", folder.c_str()),
        runtime_("XDG_RUNTIME_DIR", folder.c_str()) {}

 private:
  testing_support::ScopedEnv server_, home_, runtime_;
};

TEST(OrbrandListen, EnglishWithoutASoundServerHasNoMicrophone) {
  REQUIRE_FILE(model / "en-us.lm.bin");
  testing_support::TempHome home;
  const NoSoundServer none(home.path());
  const std::vector<std::vector<std::string>> command_lines = {
      {program}, {program, "en-US"}, {program, "en"}, {program, "en-GB"}, {program, "en_US"}, {program, "en-US", "more"},
  };
  for (const auto& argv : command_lines) {
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "no argument");
    const auto run = testing_support::run(argv);
    EXPECT_EQ(run.out, no_microphone);
    EXPECT_EQ(run.exit_code, 1);
  }
}

TEST(OrbrandListen, AMissingOrBrokenModelIsOneErrorLine) {
  REQUIRE_FILE(model / "en-us.lm.bin");
  testing_support::TempHome home;
  const NoSoundServer none(home.path());
  // A copy of the model with one file spoilt; the decoder's library ends the process itself on
  // some of them, and the line must still come.
  const auto spoilt = [&](const std::string& name, const fs::path& file) {
    const fs::path folder = home.path() / name;
    fs::create_directories(folder);
    fs::copy(model, folder, fs::copy_options::recursive);
    fs::resize_file(folder / file, 200);
    return folder;
  };
  struct Case {
    std::string name;
    fs::path folder;
    std::string line_starts;
    // The decoder's library reads past the end of its buffer on this one: AddressSanitizer ends
    // the helper there, before the line.
    bool overread_by_the_library = false;
  };
  const std::vector<Case> cases = {
      {"an empty folder", home.path(), R"({"error":"speech recognition does not know en-US"})"},
      {"a broken language model", spoilt("lm", "en-us.lm.bin"),
       R"({"error":"speech recognition could not start: )", true},
      {"broken transition matrices", spoilt("tmat", "en-us/transition_matrices"),
       R"({"error":"speech recognition could not start: )"},
  };
  std::optional<std::string> left_out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.overread_by_the_library && testing_support::under_address_sanitizer) {
      left_out = c.name;
      continue;
    }
    const testing_support::ScopedEnv model_folder("ORBRAND_LISTEN_MODEL", c.folder.c_str());
    const auto run = testing_support::run({program, "en-US"});
    EXPECT_TRUE(run.out.starts_with(c.line_starts)) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_TRUE(run.out.ends_with("\"}\n")) << run.out;
    EXPECT_EQ(run.exit_code, 1);
  }
  SKIP_UNDER_SANITIZER(left_out.has_value(), "left out " + left_out.value_or("") +
                                                 ": AddressSanitizer stops the helper where libsphinxbase reads past "
                                                 "its buffer, before the error line");
}

// One case of sound_server.py, its report read back.
nlohmann::json with_sound_server(const std::string& which) {
  const auto run = testing_support::run({"/usr/bin/python3", (testing_support::source_dir() / "src/orbrand-listen/tests/sound_server.py").string(),
                                         program, recording.string(), which});
  const auto report = nlohmann::json::parse(run.out, nullptr, false);
  if (report.is_discarded()) ADD_FAILURE() << "no report: " << run.out << run.err;
  return report;
}

#define REQUIRE_SOUND_SERVER()                          \
  do {                                                  \
    REQUIRE_PROGRAM("/usr/bin/python3");                \
    REQUIRE_PROGRAM("/usr/bin/pulseaudio");             \
    REQUIRE_PROGRAM("/usr/bin/pactl");                  \
    REQUIRE_PROGRAM("/usr/bin/pacat");                  \
    REQUIRE_PROGRAM("/usr/bin/sox");                    \
    REQUIRE_FILE(model / "en-us.lm.bin");               \
    REQUIRE_FILE(recording);                            \
  } while (0)

#define SKIP_WITHOUT_SERVER(report)                                                        \
  do {                                                                                     \
    if ((report).contains("skip")) {                                                       \
      if (::testing_support::in_ci()) FAIL() << (report)["skip"].get<std::string>();       \
      GTEST_SKIP() << "skipped: " << (report)["skip"].get<std::string>();                  \
    }                                                                                      \
  } while (0)

// Runs one case into `report`, skipping (or failing under CI=true) where no server can run here;
// the script's own findings (lines that are not JSON, a helper that never ended) fail any case.
#define WITH_SOUND_SERVER(report, which)                   \
  REQUIRE_SOUND_SERVER();                                  \
  const nlohmann::json report = with_sound_server(which);  \
  SKIP_WITHOUT_SERVER(report);                             \
  SCOPED_TRACE(report.dump());                             \
  EXPECT_EQ(report["problems"], nlohmann::json::array())

std::string last_line(const nlohmann::json& report) {
  const auto& lines = report.value("lines", nlohmann::json::array());
  return lines.empty() ? std::string() : lines.back().get<std::string>() + "\n";
}

TEST(OrbrandListen, ARecordingPlayedToTheMicrophoneIsDictated) {
  WITH_SOUND_SERVER(report, "dictate");
  EXPECT_EQ(last_line(report), json_line("final", "go forward ten meters"));
  EXPECT_EQ(report["status"], 0);
  const auto& lines = report["lines"];
  ASSERT_GE(lines.size(), 2u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_TRUE(lines[i].get<std::string>().starts_with("{\"partial\":")) << lines[i];
  // Standard input stayed open, so only the pause after the words can have ended it this soon
  // after the sound: the time limit is two minutes away.
  EXPECT_LT(report["after_playing"].get<double>(), 60.0);
}

TEST(OrbrandListen, AStopLineEndsTheListeningAfterAPauseOfTheProcess) {
  WITH_SOUND_SERVER(report, "stop-line");
  EXPECT_EQ(report["lines"], nlohmann::json::array({R"({"final":""})"}));
  EXPECT_EQ(report["status"], 0);
}

TEST(OrbrandListen, AServerWithoutCaptureSourceHasNoMicrophone) {
  WITH_SOUND_SERVER(report, "no-source");
  EXPECT_EQ(last_line(report), no_microphone);
  EXPECT_EQ(report["lines"].size(), 1u);
  EXPECT_EQ(report["status"], 1);
}

TEST(OrbrandListen, AServerThatGoesAwayBeforeAnyWordsIsAnError) {
  WITH_SOUND_SERVER(report, "server-gone");
  ASSERT_EQ(report["lines"].size(), 1u);
  EXPECT_TRUE(last_line(report).starts_with("{\"error\":\"the microphone could not start: ")) << last_line(report);
  EXPECT_EQ(report["status"], 1);
}

}  // namespace
}  // namespace orbrand_listen_test
