#pragma once
// Releases of the app made at test time: an Orbrand.app folder with fake programs, signed into a
// release archive by tools/release/make_release.py under a key made for the test, archives
// changed after signing, and archives no release script would make, written with Python's
// zipfile. Also the fake release host (tests/fakes/update_feed.py) serving a folder.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/ed25519.hpp"
#include "testing/fake_service.hpp"

namespace app_testing {

class Releases {
 public:
  // Everything lives below `folder`; the host serves `folder/served`.
  explicit Releases(std::filesystem::path folder);

  // Empty when all is well, else what went wrong while setting up.
  const std::string& error() const { return error_; }

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& served() const { return served_; }
  const base::ed25519::PublicKey& key() const { return key_; }
  const std::filesystem::path& key_file() const { return key_file_; }

  // A new key file below the folder and its public key.
  base::ed25519::PublicKey new_key(const std::string& name, std::filesystem::path& file);

  // An install folder <at>/Orbrand.app with bin/orbrand and bin/orbrandd (scripts that append
  // "app" or "daemon" and their arguments to `record`, 0755) and share/readme.txt (0644).
  void make_app(const std::filesystem::path& at, const std::filesystem::path& record, const std::string& mark);

  // The release of the app below `install` as `served/name`, by the release script; gives the
  // archive's SHA-256 ("" on failure, with error() set).
  std::string release(const std::filesystem::path& install, const std::string& name, const std::string& version,
                      const std::filesystem::path& key_file = {}, const std::string& identifier = {});

  // Copies the archive `from` to `to` (both in served/), changed by one operation:
  //   "top:NAME"   the top folder renamed; "change:PATH" that entry's bytes changed;
  //   "add:PATH"   an entry added.
  std::string rezip(const std::string& from, const std::string& to, const std::string& operation);

  // An archive of odd entries by kind: "dotdot", "absolute", "symlink", "device", "many" (20,001
  // files), "big" (one file of 3 MiB), "truncated" (the first half of `from`).
  std::string odd_archive(const std::string& name, const std::string& kind, const std::string& from = {});

  // The release host; started on first use.
  testing_support::FakeService& host();
  std::string url(const std::string& name) { return host().url() + "/" + name; }
  // What the host was asked, as its JSON array of paths.
  std::string asked();

  // Writes `served/name`.
  void serve(const std::string& name, const std::string& bytes);

 private:
  std::string sha256_of(const std::filesystem::path& path);

  std::filesystem::path folder_;
  std::filesystem::path served_;
  std::filesystem::path key_file_;
  base::ed25519::PublicKey key_{};
  std::unique_ptr<testing_support::FakeService> host_;
  std::string error_;
};

// The bytes of a file ("" when it cannot be read).
std::string read_bytes(const std::filesystem::path& path);

// Every name below the folder, relative, sorted (folders with a trailing "/").
std::vector<std::string> tree(const std::filesystem::path& folder);

}  // namespace app_testing
