#pragma once
// What the UI tests against the real daemon share around it: the environment in which its claude
// bots are the scripted stand-in (src/orbrandd/tests/fixtures/scripted_claude.py), and an opener
// that writes down what it is asked to open instead of opening it.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orbrand_app/opener.hpp"
#include "testing/support.hpp"

namespace ui_testing {

// Set while the object lives, for a daemon started after it: HOME (where the bots' folders go) is
// a folder below `home`, claude is the scripted stand-in run under the built confinement, nothing
// waits before a decided action goes, no local model, a webhook port of the system's choice, and
// the extra variables given.
class ScriptedClaude {
 public:
  explicit ScriptedClaude(const std::filesystem::path& home,
                          const std::vector<std::pair<std::string, std::string>>& extra = {});
  const std::filesystem::path& user() const { return user_; }

 private:
  std::filesystem::path user_;
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> env_;
};

// An opener whose program appends each path or address it gets to a file, one a line; the app's
// shared opener from share() until the object goes.
class RecordingOpener {
 public:
  explicit RecordingOpener(const std::filesystem::path& folder);
  ~RecordingOpener();
  RecordingOpener(const RecordingOpener&) = delete;
  RecordingOpener& operator=(const RecordingOpener&) = delete;

  // Call after the app started: it installs an opener of its own.
  void share();
  // What it was asked to open, oldest first.
  std::vector<std::string> opened() const;

 private:
  std::filesystem::path record_;
  std::unique_ptr<orbrand::opener::Opener> opener_;
};

}  // namespace ui_testing
