// The release feed, the release's checks and the install with its roll-back.

#include "orbrand_app/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "base/base64.hpp"
#include "base/curl.hpp"
#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/pack_version.hpp"

// A feed document may leave out notes, which then takes its default; the other three fields are
// declared without that allowance.
template <>
inline constexpr auto base::json::describe<orbrand::updater::Latest> =
    base::json::record("Latest", base::json::field("version", &orbrand::updater::Latest::version),
                       base::json::field("url", &orbrand::updater::Latest::url),
                       base::json::field("sha256", &orbrand::updater::Latest::sha256),
                       base::json::field("notes", &orbrand::updater::Latest::notes, base::json::default_when_missing))
        .without_array_form();

namespace orbrand::updater {
namespace {

namespace fs = std::filesystem;

// Callers pass errno straight in, before another call can change it.
std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

std::string text(std::string_view key) { return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), key); }

// Puts the one translated "bad signature" text over the precise cause. In verify, each failure of
// the manifest, its signature or the listed files goes through here, while a wrong signer or
// version gets its own text.
base::Error bad_signature(std::string cause) { return base::Error(std::move(cause)).context(text("app.update.bad_signature")); }

// A path inside the release as text, for messages.
std::string shown(const fs::path& path) { return base::utf8::repair(path.native()); }

// ---- HTTP ----------------------------------------------------------------------------------

// Where a download's bytes go, and the two waits it is bounded by.
struct Transfer {
  std::function<bool(std::string_view)> sink;  // false stops the transfer
  // Applies to each of the two waits on its own, not to their sum. With a limit of 10 s and a head
  // that arrives after 4 s, the body has until second 14.
  std::chrono::milliseconds limit;
  // Taken when the object is made, so a Transfer has to be created right before its request runs,
  // or the first wait is cut short.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Empty until the first header line or body byte. on_progress uses that both to choose the start
  // of the wait and to word the message.
  std::optional<std::chrono::steady_clock::time_point> responded;
  std::optional<std::string> stopped;  // why the transfer was ended here
};

// libcurl takes any return value other than the number of bytes it handed over as a failed write
// and ends the transfer with CURLE_WRITE_ERROR. Returning 0 is how a sink's refusal reaches
// download.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto& transfer = *static_cast<Transfer*>(out);
  if (!transfer.responded) transfer.responded = std::chrono::steady_clock::now();
  if (!transfer.sink(std::string_view(data, size * count))) return 0;
  // The moment is set once and not moved by later chunks, so the limit bounds the whole body and a
  // slow trickle of bytes does not extend it.
  return size * count;
}

// libcurl calls this once per header line, so each line moves the moment forward. After a redirect
// the next response's head moves it again, and the body's wait counts from the final one.
std::size_t on_header(char*, std::size_t size, std::size_t count, void* out) {
  auto& transfer = *static_cast<Transfer*>(out);
  // The wait for the body starts when the (last) response's head has come in.
  transfer.responded = std::chrono::steady_clock::now();
  return size * count;
}

// libcurl calls this regularly, also while no bytes arrive, which is what lets a silent server run
// into the limit. A non-zero return aborts the transfer.
int on_progress(void* out, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(out);
  const auto now = std::chrono::steady_clock::now();
  const auto since = transfer.responded.value_or(transfer.started);
  // Reaching the limit exactly is still allowed; only going past it stops the transfer.
  if (now - since <= transfer.limit) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(transfer.limit).count();
  transfer.stopped = transfer.responded ? "the body did not arrive within " + std::to_string(seconds) + " s"
                                        : "no response within " + std::to_string(seconds) + " s";
  return 1;
}

// Runs one GET and blocks until it ends. The body goes piece by piece to the sink, and when the
// sink refuses a piece, why is asked for the reason, so sink and why have to share the state that
// holds it. An empty answer from why falls back to libcurl's own message.
base::Result<void> download(const std::string& url, std::chrono::milliseconds limit,
                            std::function<bool(std::string_view)> sink, std::function<std::optional<std::string>()> why) {
  base::curl::global_init();
  std::unique_ptr<CURL, base::curl::EasyClose> easy(curl_easy_init());
  if (!easy) return base::fail("the HTTP client could not be made");
  Transfer transfer;
  transfer.sink = std::move(sink);
  transfer.limit = limit;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // Limits both the first address and any redirect target to HTTP and HTTPS, so a feed or a
  // redirect cannot lead libcurl to file or another of its protocols.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, which would not be sound in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
  // Progress calls are off by default; without this line on_progress would not run and neither
  // wait would be bounded.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_USERAGENT, ("Orbrand/" + std::string(app_version())).c_str());
  const CURLcode code = curl_easy_perform(e);
  // Looked at before the result code, because a stop by on_progress comes back as a generic
  // "aborted by callback" error that does not say which wait ran out.
  if (transfer.stopped) return base::fail(*transfer.stopped);
  if (code == CURLE_WRITE_ERROR) {
    if (auto reason = why()) return base::fail(*reason);
  }
  // libcurl fills the buffer for many failures but not all of them, so an empty one falls back to
  // the fixed text for the code.
  if (code != CURLE_OK) return base::fail(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Checked after the transfer, so the body of an error page has already gone to the sink. Callers
  // must not use what the sink gathered unless download succeeded.
  if (status >= 400) return base::fail(url + " answered " + std::to_string(status));
  return {};
}

// ---- SHA-256 of a stream ---------------------------------------------------------------------

class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void add(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  // Finishes the digest, so it may be called once and no bytes may be added after it. The 32 bytes
  // become 64 hex characters.
  std::string hex() {
    std::array<unsigned char, 32> out{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), out.data(), &size);
    return base::hex::encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// Hashes the file in pieces of 1 MiB, so its size does not matter for memory. O_NOFOLLOW makes the
// open fail when the last part of the path is a symbolic link.
base::Result<std::string> file_digest(const fs::path& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::fail(system_text(errno)).context(shown(path));
  Digest digest;
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal that interrupts the read is no error; the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(system_text(errno)).context(shown(path));
    if (got == 0) break;
    digest.add(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return digest.hex();
}

// Reads a whole file into memory with a cap. The cap is checked after each piece of at most 64
// KiB, so a file of exactly the allowed size passes and a huge one is given up soon after the
// limit.
base::Result<std::string> read_small(const fs::path& path, std::size_t most) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::fail(system_text(errno));
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(system_text(errno));
    if (got == 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
    if (out.size() > most) return base::fail("larger than " + std::to_string(most) + " bytes");
  }
}

// ---- names inside a release ------------------------------------------------------------------

// A relative name of plain components: not empty, no NUL, no leading "/", no "", "." or "..".
bool plain_relative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  // A backslash is an ordinary character here but a separator on other systems, so a name holding
  // one is refused rather than read in two ways.
  if (name.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = name.find('/', start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty part catches both "a//b" and a trailing slash: for "a/" the second round starts at
    // the end of the name and finds nothing. unpack therefore strips a folder's slash before it
    // asks.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// ---- the manifest ----------------------------------------------------------------------------

struct Listed {
  // SHA-256 in lower-case hex, the form Digest::hex is compared with.
  std::string digest;
  ::mode_t mode = 0;
};

struct Manifest {
  std::string identifier;
  std::map<std::string, Listed> files;  // by relative path
};

// Parses strictly: the first line is "identifier <name>", and each later one is digest, mode and
// path with two spaces between them. Any deviation fails with the line's number, so no part of a
// damaged manifest is used.
base::Result<Manifest> read_manifest(std::string_view bytes) {
  Manifest manifest;
  if (bytes.empty() || bytes.back() != '\n') return base::fail("manifest: no line feed at its end");
  std::size_t start = 0;
  std::size_t number = 0;
  std::string previous;
  while (start < bytes.size()) {
    // Always finds a line feed, because the last byte was checked to be one; an unfinished last
    // line cannot get this far.
    const std::size_t end = bytes.find('\n', start);
    const std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    ++number;
    const auto refuse = [number](const std::string& why) {
      return base::fail("manifest line " + std::to_string(number) + ": " + why);
    };
    if (number == 1) {
      constexpr std::string_view prefix = "identifier ";
      if (!line.starts_with(prefix) || line.size() == prefix.size()) return refuse("no identifier");
      manifest.identifier = std::string(line.substr(prefix.size()));
      continue;
    }
    const std::size_t first = line.find("  ");
    // Only the first two double spaces separate fields. The path is the rest of the line, so it
    // may itself contain two spaces in a row.
    const std::size_t second = first == std::string_view::npos ? first : line.find("  ", first + 2);
    if (second == std::string_view::npos) return refuse("not \"<sha256>  <mode>  <path>\"");
    const std::string_view digest = line.substr(0, first);
    const std::string_view mode = line.substr(first + 2, second - first - 2);
    const std::string_view path = line.substr(second + 2);
    if (digest.size() != 64 ||
        !std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      return refuse("a bad digest");
    // With one to four octal digits the conversion below can neither overflow nor stop early.
    // "755" and "0755" both give 0755, while "1755" passes here and is refused by the range check.
    if (mode.empty() || mode.size() > 4 || !std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '7'; }))
      return refuse("a bad mode");
    const auto value = static_cast<::mode_t>(std::strtoul(std::string(mode).c_str(), nullptr, 8));
    // Only permission bits: a release never asks for set-id or sticky files.
    if (value > 0777) return refuse("a bad mode");
    if (!plain_relative(path) || !base::utf8::is_valid(path) || path.find('\n') != std::string_view::npos)
      return refuse("an odd path");
    // The manifest cannot hold its own digest, and the signature is made over it afterwards.
    // verify takes both names out of the folder's listing for the same reason.
    if (path == "MANIFEST" || path == "MANIFEST.sig") return refuse("the manifest lists itself");
    // The comparison is strict, so a path given twice is refused as well, and the emplace below
    // never meets a key that is already there.
    if (!previous.empty() && !(previous < path)) return refuse("the paths are not in byte order");
    previous = std::string(path);
    manifest.files.emplace(std::string(path), Listed{std::string(digest), value});
  }
  if (manifest.identifier.empty()) return base::fail("manifest: no identifier");
  return manifest;
}

// Every regular file under the folder by relative path; anything else fails.
base::Result<std::set<std::string>> files_under(const fs::path& root) {
  std::set<std::string> out;
  std::error_code error;
  fs::recursive_directory_iterator walk(root, fs::directory_options::none, error);
  if (error) return base::fail(error.message());
  // When increment fails, the iterator becomes the end iterator and the loop stops as if it were
  // done. The check after the loop tells that apart from a complete walk.
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
    if (error) return base::fail(error.message());
    // Looks at the entry itself and not at a link's target, so a symbolic link is reported as not
    // being a regular file.
    const auto status = walk->symlink_status(error);
    if (error) return base::fail(error.message());
    const std::string relative = fs::relative(walk->path(), root).native();
    // Folders are entered but not returned, so an empty folder in a release goes unnoticed by the
    // comparison with the manifest.
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return base::fail(base::utf8::repair(relative) + " is not a regular file");
    out.insert(relative);
  }
  if (error) return base::fail(error.message());
  return out;
}

// ---- unpacking -------------------------------------------------------------------------------

struct ZipCloser {
  // zip_discard frees the archive without writing anything back, which suits an archive that is
  // only read.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// A write may take fewer bytes than it was given, so the rest is offered again until nothing is
// left.
base::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return base::fail(system_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

// One flag for the whole process: install sets and clears it, and install_running reads it from
// any thread.
std::atomic<bool> installing{false};

}  // namespace

base::Result<Latest> read_latest(std::string_view text) { return base::json::read<Latest>(text); }

std::string_view app_version() noexcept { return ORBRAND_VERSION; }

std::string feed_url() {
  // A value in the environment replaces the built-in feed; one that is not valid UTF-8 is passed
  // over.
  if (const char* value = std::getenv("ORBRAND_UPDATE_URL"); value != nullptr && base::utf8::is_valid(value))
    return value;
  return ORBRAND_UPDATE_FEED;
}

base::Result<std::string> fetch(const std::string& url, std::chrono::milliseconds limit) {
  // The feed is one small document; a larger body is not a feed.
  constexpr std::size_t most = 1 << 20;
  std::string body;
  const auto sink = [&body](std::string_view bytes) {
    // Checked before appending, so the body never grows past 1 MiB. Returning false ends the
    // transfer, and the text from why becomes the error.
    if (body.size() + bytes.size() > most) return false;
    body.append(bytes);
    return true;
  };
  const auto why = [] { return std::optional<std::string>("the answer is larger than 1 MiB"); };
  TRY(download(url, limit, sink, why));
  return body;
}

// An empty optional is the ordinary answer when the feed offers nothing newer. Only a failed
// request or an unreadable document is an error.
base::Result<std::optional<Latest>> check(std::chrono::milliseconds limit) {
  const std::string body = TRY(fetch(feed_url(), limit));
  Latest latest = TRY(read_latest(body));
  if (!orbrand_ipc::pack::newer(latest.version, app_version())) return std::optional<Latest>();
  return std::optional<Latest>(std::move(latest));
}

const base::ed25519::PublicKey& release_key() {
  // Decoded on the first call and kept. The language guarantees that the initialisation runs once,
  // even when several threads call at the same time.
  static const base::ed25519::PublicKey key = [] {
    base::ed25519::PublicKey out{};
    const auto bytes = base::hex::decode(ORBRAND_RELEASE_KEY);
    // The build checks the key's form, so this holds.
    if (bytes && bytes->size() == out.size()) std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  }();
  return key;
}

// Checks an unpacked release from the outside in: the signature over the raw manifest bytes, the
// manifest's form, the set of files, each file's digest, then signer and version. The order
// matters, because each step relies on what the one before has established. Modes are changed only
// after everything has passed.
base::Result<void> verify(const fs::path& app, const Latest& release, const base::ed25519::PublicKey& key) {
  // 1. The path as text.
  if (!base::utf8::is_valid(app.native())) return base::fail("an odd path");
  // 2. The signature over the manifest, then every file against it.
  std::error_code error;
  // A failed lookup and a symbolic link both count as "not a folder", so the error code needs no
  // look of its own.
  if (!fs::is_directory(fs::symlink_status(app, error)))
    return bad_signature("the archive holds no " + app.filename().string() + " at its top");
  auto manifest_bytes = read_small(app / "MANIFEST", 64 << 20);
  if (!manifest_bytes.ok()) return bad_signature(std::move(manifest_bytes).error().context("MANIFEST").to_string());
  auto signature_text = read_small(app / "MANIFEST.sig", 4096);
  if (!signature_text.ok())
    return bad_signature(std::move(signature_text).error().context("MANIFEST.sig").to_string());
  std::string_view encoded = *signature_text;
  // One line feed at the end is allowed, as text tools add it; anything more is left for the
  // decoder.
  if (encoded.ends_with('\n')) encoded.remove_suffix(1);
  const auto signature_bytes = base::base64::decode(encoded);
  base::ed25519::Signature signature{};
  if (!signature_bytes || signature_bytes->size() != signature.size())
    return bad_signature("MANIFEST.sig is not the base64 of an Ed25519 signature");
  std::copy(signature_bytes->begin(), signature_bytes->end(), signature.begin());
  // The signature is checked over the bytes exactly as read and before they are parsed, so
  // read_manifest sees only text signed with the key.
  if (!base::ed25519::verify(key, *manifest_bytes, signature))
    return bad_signature("the manifest's signature does not hold under the maker's key");
  auto manifest = read_manifest(*manifest_bytes);
  if (!manifest.ok()) return bad_signature(manifest.error().to_string());
  auto present = files_under(app);
  if (!present.ok()) return bad_signature(present.error().to_string());
  present->erase("MANIFEST");
  present->erase("MANIFEST.sig");
  // The two loops together require the files present and the files listed to be the same set. A
  // file that was added is refused just like one that is missing.
  for (const auto& [path, listed] : manifest->files) {
    if (!present->contains(path)) return bad_signature(path + " is listed but missing");
  }
  for (const auto& path : *present) {
    if (!manifest->files.contains(path)) return bad_signature(base::utf8::repair(path) + " is not in the manifest");
  }
  for (const auto& [path, listed] : manifest->files) {
    auto digest = file_digest(app / path);
    if (!digest.ok()) return bad_signature(digest.error().to_string());
    if (*digest != listed.digest) return bad_signature(path + " differs from the manifest");
  }
  // 3. The signer: the manifest's identifier.
  if (manifest->identifier != app_identifier) return base::fail(text("app.update.other_team"));
  // 4. (Nothing stands for notarisation here.)
  // 5. The version.
  auto version = read_small(app / "VERSION", 4096);
  if (!version.ok()) return std::move(version).error().context("VERSION");
  const std::string found(base::utf8::trim_white_space(*version));
  if (found != release.version) {
    return base::fail(orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "app.update.wrong_version",
                                           {{"found", found}, {"expected", release.version}}));
  }
  // The modes come from the signed manifest, not from the archive.
  for (const auto& [path, listed] : manifest->files) {
    // unpack creates each file with mode 0600, so this is where programs get their execute bits.
    if (::chmod((app / path).c_str(), listed.mode) != 0) return base::fail(system_text(errno)).context(path);
  }
  return {};
}

// Works in two passes, first over all names and kinds and then over the contents, so a bad entry
// late in the archive is found before the first file is written. A failure in the second pass
// leaves partial output, which the caller has to discard.
base::Result<void> unpack(const fs::path& zip, const fs::path& into, const UnpackLimits& limits) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(zip.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!archive) {
    zip_error_t failure;
    zip_error_init_with_code(&failure, code);
    std::string why = zip_error_strerror(&failure);
    zip_error_fini(&failure);
    return base::fail(why).context("unpacking the update");
  }
  const auto refuse = [](const std::string& why) { return base::fail(why).context("unpacking the update"); };
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.entries)
    return refuse("more than " + std::to_string(limits.entries) + " entries");
  // Every name and kind is checked before anything is written.
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // Asks for the name's bytes as stored, without conversion, so the name that is checked is the
    // same one that is used on disk.
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return refuse(zip_strerror(archive.get()));
    std::string name(raw);
    const bool folder = name.ends_with('/');
    if (folder) name.pop_back();
    if (!plain_relative(name)) return refuse("the entry " + base::utf8::repair(raw) + " has an odd name");
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &system, &attributes) != 0)
      return refuse(zip_strerror(archive.get()));
    if (system == ZIP_OPSYS_UNIX) {
      // Archives made on Unix keep the file's mode in the upper 16 bits. A type of 0 means that
      // none was recorded and passes; a symbolic link or a device is refused.
      const ::mode_t type = (attributes >> 16) & S_IFMT;
      const bool fits = type == 0 || (folder ? type == S_IFDIR : type == S_IFREG);
      if (!fits) return refuse("the entry " + base::utf8::repair(name) + " is neither a file nor a folder");
    }
    entries.emplace_back(std::move(name), folder);
  }
  std::uint64_t total = 0;
  std::vector<char> buffer(1 << 20);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [name, folder] = entries[i];
    const fs::path target = into / name;
    std::error_code error;
    fs::create_directories(folder ? target : target.parent_path(), error);
    if (error) return refuse(error.message()).context(base::utf8::repair(name));
    if (folder) continue;
    // The index fits because the first pass added exactly one element for each archive entry, in
    // order.
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), i, 0));
    if (!entry) return refuse(zip_strerror(archive.get()));
    // A name given twice, or a file where a folder was, fails here instead of being replaced.
    base::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return refuse(base::utf8::repair(name) + ": " + system_text(errno));
    while (true) {
      const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (got < 0) return refuse(base::utf8::repair(name) + ": " + zip_file_strerror(entry.get()));
      if (got == 0) break;
      // Counts the bytes really unpacked, over all files together, instead of the sizes the
      // archive declares. The check comes before the write, so the limit also holds on disk.
      total += static_cast<std::uint64_t>(got);
      if (total > limits.bytes) return refuse("more than " + std::to_string(limits.bytes) + " bytes unpacked");
      TRY(write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got))));
    }
  }
  return {};
}

// Walks upwards and returns the nearest folder whose name ends in ".app":
// "/opt/Orbrand.app/bin/orbrand" gives "/opt/Orbrand.app". A name that is just ".app" does not
// count, as its dot is at the start.
std::optional<fs::path> installed_bundle(const fs::path& program) {
  for (fs::path at = program; !at.empty(); at = at.parent_path()) {
    const std::string name = at.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app") return at;
    // The root is its own parent, so without this an absolute path with no match would loop for
    // ever. A relative path ends by becoming empty.
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

base::Result<fs::path> own_program() {
  std::error_code error;
  auto program = fs::read_symlink("/proc/self/exe", error);
  if (error) return base::fail(error.message());
  return program;
}

fs::path temp_folder() {
  fs::path root;
  if (const char* value = std::getenv("TMPDIR"); value != nullptr && *value != '\0') {
    root = value;
  } else {
    root = "/tmp";
  }
  // The process number keeps two running programs apart and lets sweep_dead_installs tell whose
  // folder it is.
  return root / ("orbrand-update-" + std::to_string(::getpid()));
}

bool install_running() noexcept { return installing.load(); }

namespace {

// Takes away the temporary folders of installs whose process is gone (a kill mid-download leaves
// a whole archive there): this user's own, and only where no process of that number lives.
void sweep_dead_installs(const fs::path& root) {
  // Has to stay equal to the start of the name that temp_folder builds, or abandoned folders are
  // no longer found.
  constexpr std::string_view prefix = "orbrand-update-";
  std::error_code error;
  for (fs::directory_iterator entries(root, error), end; !error && entries != end; entries.increment(error)) {
    const std::string name = entries->path().filename().native();
    // At most nine digits are accepted, so the largest number, 999999999, fits into a 32-bit pid_t
    // and the conversion cannot overflow.
    if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 9 ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
      continue;
    const auto pid = static_cast<pid_t>(std::stol(name.substr(prefix.size())));
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link with a matching name is left alone. This
    // process's own folder is skipped, too.
    if (pid <= 0 || pid == ::getpid() || ::lstat(entries->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid())
      continue;
    // Signal 0 sends nothing and only tests for the process. Any failure other than ESRCH, such as
    // EPERM for another user's process, means that it may be alive, so the folder stays.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove_all(entries->path(), ignored);
  }
}

base::Result<fs::path> program_of(const InstallOptions& options) {
  if (!options.program.empty()) return options.program;
  return own_program();
}

}  // namespace

// Touches nothing on disk, so it can be asked before an update is offered. install makes the same
// lookup again for itself.
bool can_install(const InstallOptions& options) {
  const auto program = program_of(options);
  return program.ok() && installed_bundle(*program).has_value();
}

// Returns the path of the installed folder, which is the same before and after. Nothing beside or
// inside the installed folder is touched until the release has passed verify; up to then all work
// happens in the temporary folder.
base::Result<fs::path> install(const Latest& release, const InstallOptions& options) {
  bool expected = false;
  if (!installing.compare_exchange_strong(expected, true)) return base::fail("an update is being installed already");
  // Created only after the flag was won, so a refused second call does not clear the flag of the
  // running install. From here on each way out, early or not, clears it.
  struct Done {
    ~Done() { installing.store(false); }
  } done;

  // 1. The installed folder.
  const fs::path program = TRY(program_of(options));
  const auto bundle = installed_bundle(program);
  if (!bundle) return base::fail(text("app.update.not_bundled"));
  // 2. A fresh temporary folder of this user's own: one that cannot be removed (another user's)
  // makes the creation fail.
  const fs::path temp = temp_folder();
  std::error_code ignored;
  fs::remove_all(temp, ignored);
  sweep_dead_installs(temp.parent_path());
  std::error_code error;
  fs::create_directories(temp.parent_path(), error);
  if (error) return base::fail(error.message());
  // mkdir fails when the name exists, whereas create_directories would accept a folder somebody
  // else had put there. Mode 0700 keeps other users out.
  if (::mkdir(temp.c_str(), 0700) != 0) return base::fail(system_text(errno));
  // 3–5. Download into the temporary folder, comparing the digest as the bytes come.
  const fs::path archive = temp / "Orbrand.zip";
  {
    // The scope closes the file before unpack opens it again by its path.
    base::Fd out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return base::fail(system_text(errno));
    Digest digest;
    std::uint64_t size = 0;
    std::optional<std::string> failure;
    const auto sink = [&](std::string_view bytes) {
      size += bytes.size();
      // The unpacking limit serves as the limit for the archive as well and is checked before the
      // bytes are hashed or written.
      if (size > options.unpack.bytes) {
        failure = "the download is larger than " + std::to_string(options.unpack.bytes) + " bytes";
        return false;
      }
      digest.add(bytes);
      auto written = write_all(out.get(), bytes);
      if (!written.ok()) failure = written.error().to_string();
      return written.ok();
    };
    TRY(download(release.url, options.limit, sink, [&] { return failure; }));
    const std::string got = digest.hex();
    const std::string_view wanted = base::utf8::trim_white_space(release.sha256);
    // The lengths are compared first, since std::equal reads as many characters from the second
    // range as the first one has. Case does not matter, so a feed may give the digest in capitals.
    const bool same = got.size() == wanted.size() &&
                      std::equal(got.begin(), got.end(), wanted.begin(), [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                      });
    if (!same) return base::fail(text("app.update.bad_checksum"));
  }
  // 6. Unpack.
  const fs::path unpacked = temp / "unpacked";
  if (::mkdir(unpacked.c_str(), 0700) != 0) return base::fail(system_text(errno));
  TRY(unpack(archive, unpacked, options.unpack));
  // 7. Verify.
  const fs::path fresh = unpacked / "Orbrand.app";
  TRY(verify(fresh, release, options.key != nullptr ? *options.key : release_key()));
  // 8. The folder holding the installed one.
  const fs::path folder = bundle->parent_path();
  if (folder.empty()) return base::fail("no folder");
  // 9. Leftovers of an earlier install.
  const fs::path staged = folder / ".Orbrand-update.app";
  const fs::path old = folder / ".Orbrand-old.app";
  fs::remove_all(staged, ignored);
  fs::remove_all(old, ignored);
  // 10. Stage beside the installed folder, so that the swap is two renames on one file system.
  fs::copy(fresh, staged, fs::copy_options::recursive, error);
  if (error) return base::fail(error.message()).context("staging the update");
  // 11–12. Swap in one exchange, so that a kill at any moment leaves an installed folder, the old
  // one or the new; two renames only where the file system has no exchange, putting the
  // installed folder back when the second one fails.
  if (!options.rename) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, bundle->c_str(), RENAME_EXCHANGE) == 0) {
      // After the exchange this name holds the previous version.
      fs::remove_all(staged, ignored);
      fs::remove_all(temp, ignored);
      return *bundle;
    }
    // These three codes mean that the kernel or the file system does not know the exchange. Any
    // other failure is a real one that two renames would not get round, so it ends the install.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return base::fail(system_text(errno));
  }
  const auto rename = options.rename ? options.rename : [](const fs::path& from, const fs::path& to) -> base::Result<void> {
    std::error_code failed;
    fs::rename(from, to, failed);
    if (failed) return base::fail(failed.message());
    return {};
  };
  // From here until the next rename succeeds there is no folder under the installed name, which is
  // why the exchange is tried first.
  TRY(rename(*bundle, old));
  if (auto swapped = rename(staged, *bundle); !swapped.ok()) {
    (void)rename(old, *bundle);
    return std::move(swapped).error();
  }
  // 13. Clean up.
  fs::remove_all(old, ignored);
  fs::remove_all(temp, ignored);
  return *bundle;
}

}  // namespace orbrand::updater
