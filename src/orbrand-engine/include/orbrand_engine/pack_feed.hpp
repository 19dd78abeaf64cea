#pragma once
// The maker's pack feed: one JSON document that offers, per pack id, the newest version, where to
// download it and its SHA-256. The check compares it with the packs installed from a trusted
// publisher, downloads each newer version, tests it and leaves it beside the installed pack as
// "update.orbrandpack" for the user to install. Nothing is ever installed by the check itself.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "orbrand_ipc/repeats.hpp"

namespace orbrand_engine::packs {

// One element of the feed's `packs`.
struct Offered {
  std::string id;
  std::string version;
  std::string url;
  std::string sha256;  // hexadecimal; surrounding whitespace and letter case do not matter
};

struct Feed {
  std::vector<Offered> packs;
};

// Where the feed is read unless ORBRAND_PACKS_URL says otherwise.
inline constexpr std::string_view maker_feed = "https://orbrand.no/orbrand/packs.json";
// Every failure to read the feed begins with it, wherever the feed was read from.
inline constexpr std::string_view feed_prefix = "orbrand.no: ";
// A feed or a download beyond these is refused before it fills the daemon's memory; a pack's
// files hold at most 4 MiB, so a real pack stays far below.
inline constexpr std::size_t feed_limit = std::size_t{16} << 20;
inline constexpr std::size_t download_limit = std::size_t{64} << 20;

// ORBRAND_PACKS_URL when it is set and UTF-8 (unchanged, also when empty), else the maker's feed.
std::string feed_url();

// The feed document: keys other than the known ones ignored, a key given twice, a value of the
// wrong type or anything but whitespace after the document refused.
base::Result<Feed> read_feed(std::string_view text);

// The watcher's schedule and the limit of each request of a check. Fixed in the daemon; tests
// shorten them with `set_feed_timing` before the engine starts.
struct FeedTiming {
  std::chrono::milliseconds first{std::chrono::seconds(60)};
  std::chrono::milliseconds every{std::chrono::seconds(21'600)};
  std::chrono::milliseconds request{std::chrono::seconds(60)};
};
FeedTiming feed_timing();
void set_feed_timing(FeedTiming timing);

// One check of the feed against the packs installed with a verified publisher, in folder-name
// order. Gives whether at least one update was saved. No such pack: no request. A feed that
// cannot be read fails the check with `feed_prefix` and the cause; a pack whose download or
// test fails is passed over with a warning; a failing write of "update.orbrandpack" ends the
// check with the file system's error text. Once `stop` is set, the check fails at its next
// transfer step with "stopped".
base::Result<bool> check_feed(const std::filesystem::path& home, const std::atomic<bool>* stop = nullptr);

// The watcher's line for a check that failed; the next check comes at its time all the same.
void log_failed_check(const base::Error& error);

}  // namespace orbrand_engine::packs

template <>
inline constexpr auto base::json::describe<orbrand_engine::packs::Offered> =
    orbrand_ipc::refusing_repeats(base::json::record("Offered", base::json::field("id", &orbrand_engine::packs::Offered::id),
                                                     base::json::field("version", &orbrand_engine::packs::Offered::version),
                                                     base::json::field("url", &orbrand_engine::packs::Offered::url),
                                                     base::json::field("sha256", &orbrand_engine::packs::Offered::sha256))
                                      .without_array_form());

template <>
inline constexpr auto base::json::describe<orbrand_engine::packs::Feed> = orbrand_ipc::refusing_repeats(
    base::json::record("Feed", base::json::field("packs", &orbrand_engine::packs::Feed::packs)).without_array_form());
