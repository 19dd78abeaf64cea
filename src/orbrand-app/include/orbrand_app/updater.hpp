#pragma once
// Keeping the app up to date: the release feed and its check, and the install of a found
// release. A release is a zip whose top level is Orbrand.app/, holding VERSION, a MANIFEST that
// lists every file with its SHA-256 and mode under the app's identifier, and MANIFEST.sig, the
// Ed25519 signature of MANIFEST by the maker's key. The install accepts it only when the
// signature holds under the key built into the app and every file matches the manifest, then
// swaps it in for the installed folder with a roll-back. All of it blocks; the app runs it off
// the UI thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/ed25519.hpp"
#include "base/result.hpp"

namespace orbrand::updater {

// The release record of the feed.
struct Latest {
  std::string version;
  std::string url;
  std::string sha256;
  std::string notes;  // absent in the feed: empty

  friend bool operator==(const Latest&, const Latest&) = default;
};

// Reads the feed document: one JSON object with the text members "version", "url" and "sha256"
// and optionally "notes"; other members are skipped. A missing or repeated member, or one that is
// not text, fails with the reader's message naming it.
base::Result<Latest> read_latest(std::string_view text);

// The app's own version, as built.
std::string_view app_version() noexcept;

// The feed's URL: ORBRAND_UPDATE_URL when set (also when empty) and valid UTF-8, else the
// build's default feed.
std::string feed_url();

// Each of the two waits of a download (for the response, then for the body) is bounded by this.
inline constexpr std::chrono::milliseconds http_limit = std::chrono::seconds(120);

// GET over http or https only (redirects too). A status of 400 or above is a failure.
base::Result<std::string> fetch(const std::string& url, std::chrono::milliseconds limit = http_limit);

// One check of the feed: the release when it is strictly newer than this app, else nothing.
base::Result<std::optional<Latest>> check(std::chrono::milliseconds limit = http_limit);

// The maker's public key, built into the app.
const base::ed25519::PublicKey& release_key();

// The identifier every release's manifest names.
inline constexpr std::string_view app_identifier = "no.orbrand.Orbrand";

// Checks an unpacked Orbrand.app against the release under `key`; the app passes only
// release_key(). On success the files carry the modes the manifest gives them.
base::Result<void> verify(const std::filesystem::path& app, const Latest& release,
                          const base::ed25519::PublicKey& key);

// What unpacking refuses to go beyond.
struct UnpackLimits {
  std::size_t entries = 20000;
  std::uint64_t bytes = std::uint64_t{2} << 30;  // 2 GiB unpacked
};

// Unpacks the zip into `into` (which must exist). Only plain folders and regular files under
// relative names without "..", "." or empty components land, and only within the limits; a link,
// a device or any other entry is refused before anything is written for it.
base::Result<void> unpack(const std::filesystem::path& zip, const std::filesystem::path& into,
                          const UnpackLimits& limits = {});

// The installed folder: of the program's path and its parents, nearest first, the first whose
// name has the extension "app" (exactly, after the last "." of a name not starting with it).
std::optional<std::filesystem::path> installed_bundle(const std::filesystem::path& program);

// The running program's path, or the system's error.
base::Result<std::filesystem::path> own_program();

// How an install runs. The app keeps the defaults but for the program; tests set the rest.
struct InstallOptions {
  // The running program; empty means the one of this process.
  std::filesystem::path program;
  const base::ed25519::PublicKey* key = nullptr;  // null: release_key()
  std::chrono::milliseconds limit = http_limit;
  UnpackLimits unpack;
  // Renames a folder; set (a test, to make one rename fail), the swap takes two renames instead
  // of one exchange.
  std::function<base::Result<void>(const std::filesystem::path&, const std::filesystem::path&)> rename;
};

// The temporary folder of this process's installs: "orbrand-update-<pid>" in TMPDIR, else in the
// system's temporary folder. An install takes away those of this user's processes that are gone.
std::filesystem::path temp_folder();

// Whether an install can find the installed folder: the program (this process's when the options
// name none) lies in one. A copy run from where it was built cannot update itself.
bool can_install(const InstallOptions& options = {});

// Downloads, checks, unpacks, verifies and swaps the release in for the installed folder, and
// gives that folder's path. A failure before the swap leaves the installed folder untouched; the
// swap is one exchange of the two folders, so a kill at any moment leaves one of them installed
// (where the file system has no exchange, a failed second rename puts the old one back).
base::Result<std::filesystem::path> install(const Latest& release, const InstallOptions& options = {});

// Whether an install runs in this process; a second one is refused while it does.
bool install_running() noexcept;

}  // namespace orbrand::updater
