// The pack feed check: the feed read with one bounded libcurl request, each newer version
// downloaded, tested and written beside the installed pack under that pack's lock.

#include "orbrand_engine/pack_feed.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/curl.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "orbrand_engine/packs.hpp"
#include "orbrand_ipc/pack.hpp"

namespace orbrand_engine::packs {
namespace {

namespace fs = std::filesystem;

// The name is looked up on every call, and spdlog::get gives null for a name that is not
// registered, so the choice falls from the packs logger to the engine's and then to the default.
std::shared_ptr<spdlog::logger> log() {
  if (auto named = spdlog::get("orbrand_engine::packs")) return named;
  if (auto engine = spdlog::get("orbrand_engine")) return engine;
  return spdlog::default_logger();
}

// Guards timing_in_force. Readers get a copy, so the mutex is never held while a request runs.
std::mutex timing_mutex;
FeedTiming timing_in_force;

// The body collected up to a limit; beyond it the transfer is ended and marked too large.
struct Body {
  std::string bytes;
  std::size_t limit = 0;
  bool too_large = false;
};

// libcurl may call this many times for one body, so the test is on the running total. With a limit
// of 10 and 8 bytes held, a chunk of 4 makes 12 and is dropped whole, while a chunk of 2 lands
// exactly on the limit and is kept.
std::size_t collect_bounded(char* data, std::size_t size, std::size_t count, void* out) {
  auto& body = *static_cast<Body*>(out);
  const auto n = size * count;
  if (body.bytes.size() + n > body.limit) {
    body.too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  body.bytes.append(data, n);
  return n;
}

// GET with the check's settings: only http and https (redirects included), the request limit
// for the whole exchange, and a bounded body. The error is libcurl's description or the status.
int keep_going(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which get
  // reports as "stopped". A null flag means the request cannot be stopped.
  return stop != nullptr && static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

base::Result<std::string> get(const std::string& url, std::size_t limit, std::chrono::milliseconds time_limit,
                              const std::atomic<bool>* stop) {
  if (stop != nullptr && stop->load()) return base::fail("stopped");
  base::curl::global_init();
  std::unique_ptr<CURL, base::curl::EasyClose> easy(curl_easy_init());
  if (!easy) return base::fail("the HTTP client could not be made");
  Body body{.bytes = {}, .limit = limit};
  char detail[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
  // Keeps libcurl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Ends the transfer early when the server announces its size; collect_bounded covers a body
  // whose size is not known beforehand.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "orbrandd/" ORBRAND_VERSION);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect_bounded);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, keep_going);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stop));
  // Progress calls are off by default, and without this line keep_going would never run.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  const CURLcode code = curl_easy_perform(e);
  // The order matters: a stop and an oversized body also come back as error codes, so they are
  // told apart before the general case, whose text would hide the cause.
  if (code == CURLE_ABORTED_BY_CALLBACK) return base::fail("stopped");
  if (body.too_large || code == CURLE_FILESIZE_EXCEEDED) return base::fail("too large");
  if (code != CURLE_OK) return base::fail(detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // A transfer that libcurl calls successful can still carry a 404 or 500 page, which must not be
  // taken for a feed or a pack.
  if (status < 200 || status > 299) return base::fail("the server answered " + std::to_string(status));
  return std::move(body.bytes);
}

bool same_digest(std::string_view computed, std::string_view offered) {
  return same_ignoring_ascii_case(computed, base::utf8::trim_white_space(offered));
}

// What steps the download through before it may be saved: the reason it may not, or none.
std::optional<std::string> refusal(const Listed& listed, const Offered& offered, const std::string& body) {
  // The digest is compared first, so bytes that differ from what the feed promised are never
  // handed to the pack parser.
  const auto digest = base::sha256(body);
  const auto computed = base::hex::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (!same_digest(computed, offered.sha256)) return "its SHA-256 is not the one packs.json gives";
  if (!base::utf8::is_valid(body)) return "not text";
  auto opened = orbrand_ipc::pack::open(body);
  if (!opened) return opened.error().to_string();
  const auto& pack = opened.value().pack;
  if (pack.id != offered.id) return "it is the pack " + pack.id;
  if (!orbrand_ipc::pack::newer(pack.version, listed.installed.version)) return "it is version " + pack.version;
  // The installed pack's `verified` is dereferenced without a test: check_feed has already dropped
  // the packs that lack it, and any new caller must do the same.
  if (!opened.value().verified || *opened.value().verified != *listed.installed.verified)
    return std::string("it is not signed by the publisher of the one installed");
  return std::nullopt;
}

}  // namespace

std::string feed_url() {
  const char* value = std::getenv("ORBRAND_PACKS_URL");
  if (value && base::utf8::is_valid(value)) return value;
  return std::string(maker_feed);
}

void log_failed_check(const base::Error& error) { log()->info("looking for newer packs: {}", error.to_string()); }

base::Result<Feed> read_feed(std::string_view text) { return base::json::read<Feed>(text); }

FeedTiming feed_timing() {
  std::lock_guard held(timing_mutex);
  return timing_in_force;
}

void set_feed_timing(FeedTiming timing) {
  std::lock_guard held(timing_mutex);
  timing_in_force = timing;
}

// Gives true when at least one update was written and false when there was nothing to write. An
// unreadable feed, a stop or a failed write is an error, and updates already written stay in
// place.
base::Result<bool> check_feed(const fs::path& home, const std::atomic<bool>* stop) {
  auto listed = all(home);
  std::erase_if(listed, [](const Listed& one) { return !one.installed.verified; });
  if (listed.empty()) return false;

  // Read once, so a change of timing during a check applies from the next one. The limit holds for
  // each request separately, not for the check as a whole.
  const auto limit = feed_timing().request;
  const auto failed_feed = [](const base::Error& error) {
    return base::fail(std::string(feed_prefix) + error.to_string());
  };
  auto text = get(feed_url(), feed_limit, limit, stop);
  if (!text) return failed_feed(text.error());
  auto feed = read_feed(text.value());
  if (!feed) return failed_feed(feed.error());

  bool saved = false;
  for (const auto& pack : listed) {
    // A stop in the middle of a download is logged as that pack's reason, and this test then ends
    // the check if another pack is left.
    if (stop != nullptr && stop->load()) return base::fail("stopped");
    const auto& offers = feed.value().packs;
    // If the feed lists an id twice, the first entry counts.
    const auto offer =
        std::find_if(offers.begin(), offers.end(), [&](const Offered& offered) { return offered.id == pack.id; });
    if (offer == offers.end()) continue;
    const auto update = pack.folder / "update.orbrandpack";
    auto waiting = read_pack(update);
    // An update already waiting sets the bar. With 1.0 installed and 1.2 waiting, an offer of 1.2
    // is not downloaded again, but 1.3 is and replaces it. If no waiting pack can be read, the
    // installed version is compared.
    const auto current = waiting ? waiting.value().pack.version : pack.installed.version;
    if (!orbrand_ipc::pack::newer(offer->version, current)) continue;

    auto body = get(offer->url, download_limit, limit, stop);
    std::optional<std::string> reason;
    if (!body)
      reason = "downloading: " + body.error().to_string();
    else
      reason = refusal(pack, *offer, body.value());
    if (reason) {
      log()->warn("pack {} {}: {}", pack.id, offer->version, *reason);
      continue;
    }
    {
      // Taken only after the download and its tests, so a slow server does not keep others from
      // the pack.
      const auto held = lock_of(pack.id);
      std::lock_guard one_at_a_time(*held);
      // A failed write ends the whole check, whereas a refused download only skips its pack.
      TRY(replace_file(update, body.value()));
    }
    log()->info("pack {} {} is waiting", pack.id, offer->version);
    saved = true;
  }
  return saved;
}

}  // namespace orbrand_engine::packs
