/*
 * Makes release archives in one served folder by running Python and sha256sum as child processes.
 * The constructor makes the signing key that release() falls back on; make_app() lays out what
 * release() packs, and rezip() derives variants from an archive already served. A failed step
 * returns an empty string and sets error_, which later successes do not clear.
 */
#include "support/releases.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/hex.hpp"
#include "testing/support.hpp"

namespace app_testing {
namespace {

namespace fs = std::filesystem;

fs::path script() { return testing_support::source_dir() / "tools/release/make_release.py"; }

// Strips the tail alone, as tools end their output with a newline: "ab12 \r\n" gives "ab12", while
// leading spaces stay.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Copies a zip entry by entry, with one operation applied.
constexpr const char* rezip_script = R"(
import sys, zipfile
source, target, operation = sys.argv[1], sys.argv[2], sys.argv[3]
kind, _, argument = operation.partition(":")
with zipfile.ZipFile(source) as old, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as new:
    for info in old.infolist():
        data = old.read(info)
        if kind == "top":
            info.filename = argument + "/" + info.filename.split("/", 1)[1]
        if kind == "change" and info.filename == argument:
            data = data + b"changed"
        new.writestr(info, data)
    if kind == "add":
        new.writestr(argument, b"not listed\n")
)";

// Archives that no release script makes.
constexpr const char* odd_script = R"(
import stat, sys, zipfile
target, kind, source = sys.argv[1], sys.argv[2], sys.argv[3]
def entry(name, mode):
    info = zipfile.ZipInfo(name, (2026, 1, 1, 0, 0, 0))
    info.create_system = 3
    info.external_attr = mode << 16
    return info
if kind == "truncated":
    data = open(source, "rb").read()
    open(target, "wb").write(data[: len(data) // 2])
    sys.exit(0)
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
    archive.writestr(entry("Orbrand.app/VERSION", stat.S_IFREG | 0o644), b"0.39.0\n")
    if kind == "dotdot":
        archive.writestr(entry("Orbrand.app/../../evil", stat.S_IFREG | 0o644), b"evil\n")
    elif kind == "absolute":
        archive.writestr(entry(source + "/x", stat.S_IFREG | 0o644), b"evil\n")
    elif kind == "symlink":
        archive.writestr(entry("Orbrand.app/link", stat.S_IFLNK | 0o777), source)
    elif kind == "device":
        archive.writestr(entry("Orbrand.app/device", stat.S_IFCHR | 0o644), b"")
    elif kind == "many":
        for number in range(20000):
            archive.writestr(entry("Orbrand.app/f/%d" % number, stat.S_IFREG | 0o644), b"")
    elif kind == "big":
        archive.writestr(entry("Orbrand.app/big", stat.S_IFREG | 0o644), bytes(3 << 20))
)";

// print adds a newline, which asked() trims. When the request fails, the traceback goes to stderr,
// so asked() returns an empty string without setting error_.
constexpr const char* asked_script = R"(
import sys, urllib.request
print(urllib.request.urlopen(sys.argv[1] + "/__fake__/requests", timeout=20).read().decode())
)";

}  // namespace

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing folder gives an empty list, and an error while stepping ends the walk with the names
// found so far.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = fs::relative(it->path(), folder).string();
    // is_directory follows links, so the second test keeps the slash off a link to a folder.
    if (it->is_directory(error) && !it->is_symlink(error)) name += "/";
    out.push_back(name);
  }
  // Directory order is unspecified; sorting makes two trees comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// served_ is built from folder_, so folder_ must stay declared before it. The folders are made
// before the key, whose file goes there.
Releases::Releases(fs::path folder) : folder_(std::move(folder)), served_(folder_ / "served") {
  fs::create_directories(served_);
  key_ = new_key("maker.key", key_file_);
}

base::ed25519::PublicKey Releases::new_key(const std::string& name, fs::path& file) {
  base::ed25519::PublicKey key{};
  file = folder_ / name;
  const auto made = testing_support::run({"/usr/bin/python3", script().string(), "--new-key", file.string()});
  const auto bytes = base::hex::decode(trimmed(made.out));
  // The size test also guards the copy below, which writes into a fixed array.
  if (made.exit_code != 0 || !bytes || bytes->size() != key.size()) {
    error_ = "making a key: " + made.err;
    return key;
  }
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

void Releases::make_app(const fs::path& at, const fs::path& record, const std::string& mark) {
  const fs::path app = at / "Orbrand.app";
  fs::create_directories(app / "bin");
  fs::create_directories(app / "share");
  for (const char* program : {"orbrand", "orbrandd"}) {
    const fs::path file = app / "bin" / program;
    const std::string role = std::string(program) == "orbrand" ? "app" : "daemon";
    // With mark "2.0", running "orbrand --x" appends "app 2.0 --x". The shell expands $* when the
    // program runs. The record path stands in single quotes, so it must not contain one.
    std::ofstream(file) << "#!/bin/sh\necho \"" << role << " " << mark << " $*\" >> '" << record.string() << "'\n";
    fs::permissions(file, fs::perms(0755));
  }
  std::ofstream(app / "share" / "readme.txt") << "Orbrand " << mark << "\n";
  fs::permissions(app / "share" / "readme.txt", fs::perms(0644));
}

std::string Releases::sha256_of(const fs::path& path) {
  const auto ran = testing_support::run({"/usr/bin/sha256sum", path.string()});
  if (ran.exit_code != 0) {
    error_ = "sha256sum: " + ran.err;
    return {};
  }
  // sha256sum prints 64 hex digits, then the file name, which is dropped.
  return ran.out.substr(0, 64);
}

std::string Releases::release(const fs::path& install, const std::string& name, const std::string& version,
                              const fs::path& key_file, const std::string& identifier) {
  // An empty key_file means the constructor's key; a file from new_key() gives an archive signed
  // by another key.
  std::vector<std::string> argv = {"/usr/bin/python3", script().string(), install.string(),
                                   (key_file.empty() ? key_file_ : key_file).string(), (served_ / name).string(),
                                   "--version", version};
  if (!identifier.empty()) {
    argv.push_back("--identifier");
    argv.push_back(identifier);
  }
  const auto made = testing_support::run(argv);
  if (made.exit_code != 0) {
    error_ = "make_release.py: " + made.err;
    return {};
  }
  return trimmed(made.out);
}

// The two names must differ, since opening the target for writing would truncate the source still
// being read. "top:Other" splits at the first colon and turns Orbrand.app/bin/orbrand into
// Other/bin/orbrand. The hash is taken again because the archive is a new one.
std::string Releases::rezip(const std::string& from, const std::string& to, const std::string& operation) {
  const auto made = testing_support::python(rezip_script, {(served_ / from).string(), (served_ / to).string(), operation});
  if (made.exit_code != 0) {
    error_ = "rezip: " + made.err;
    return {};
  }
  return sha256_of(served_ / to);
}

std::string Releases::odd_archive(const std::string& name, const std::string& kind, const std::string& from) {
  // The script's third argument depends on the kind: an archive to halve, a path outside the app
  // folder, or text it ignores. "many" writes VERSION plus 20,000 files, hence 20,001.
  std::string argument = from;
  if (kind == "truncated") argument = (served_ / from).string();
  if (kind == "absolute" || kind == "symlink") argument = (folder_ / "outside").string();
  const auto made = testing_support::python(odd_script, {(served_ / name).string(), kind, argument});
  if (made.exit_code != 0) {
    error_ = "odd archive: " + made.err;
    return {};
  }
  return sha256_of(served_ / name);
}

testing_support::FakeService& Releases::host() {
  // A service that failed to start is kept, not retried. url() and asked() come through here too,
  // so either can start it.
  if (!host_) host_ = std::make_unique<testing_support::FakeService>("update_feed", std::vector<std::string>{"--root", served_.string()});
  return *host_;
}

std::string Releases::asked() { return trimmed(testing_support::python(asked_script, {host().url()}).out); }

void Releases::serve(const std::string& name, const std::string& bytes) {
  // The stream closes with the statement, so the bytes are written out before the caller asks the
  // host for them; an existing file is replaced.
  std::ofstream(served_ / name, std::ios::binary) << bytes;
}

}  // namespace app_testing
