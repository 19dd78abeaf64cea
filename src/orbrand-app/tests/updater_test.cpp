// The updater against a fake release host on 127.0.0.1 and releases made at test time by the
// release script (Python with PyNaCl) and by Python's zipfile: the feed and its check, the
// release's checks, the guarded unpacking, and the install with its roll-back.

#include "orbrand_app/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/base64.hpp"
#include "orbrand_i18n/lang.hpp"
#include "support/releases.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

// The number of a process of this test's that has ended and been reaped.
pid_t ended_pid() {
  // The child leaves through _Exit, so it runs none of the exit handlers or buffered output it
  // inherited from the test process. Waiting for it matters as much: until it is reaped, its
  // number still belongs to a zombie and would look alive.
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_testing::read_bytes;
using app_testing::Releases;
using app_testing::tree;
using orbrand::updater::Latest;

constexpr const char* up_to_date = "Orbrand is up to date.";
// Several different refusals share this message, so the rows that expect it also compare the cause
// behind it to tell which check refused.
constexpr const char* bad_signature = "The update's signature does not hold. Nothing was changed.";

// Joins the record as plain text with nothing escaped. What `extra` holds lands just before the
// closing brace, so it has to bring its own leading comma, as in `, "notes": "faster"`.
std::string feed(const std::string& version, const std::string& extra = {}) {
  return R"({"version": ")" + version + R"(", "url": "https://example.invalid/o.zip", "sha256": "00")" + extra + "}";
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Stops at the first missing tool or failed step, which can leave releases_ null or without a
  // running host. A derived SetUp must check for that before it goes on.
  void SetUp() override {
    REQUIRE_PYTHON_MODULE("nacl");
    REQUIRE_PROGRAM("/usr/bin/sha256sum");
    // The language is global state, and the tests compare messages word for word, so it is fixed
    // before anything can produce one.
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    releases_ = std::make_unique<Releases>(home_.path() / "releases");
    ASSERT_EQ(releases_->error(), "");
    ASSERT_TRUE(releases_->host().ok()) << releases_->host().error();
  }

  // A check against the host serving `document` as the feed.
  base::Result<std::optional<Latest>> check_feed(const std::string& document) {
    // The document is in place before the address is set, and the variable stays set until check()
    // has returned. Each call replaces the feed that the previous one served.
    releases_->serve("latest.json", document);
    testing_support::ScopedEnv url("ORBRAND_UPDATE_URL", releases_->url("latest.json").c_str());
    return orbrand::updater::check(20s);
  }

  // Declared before releases_ and so destroyed after it: the host and its files live in a folder
  // under this one.
  testing_support::TempHome home_;
  std::unique_ptr<Releases> releases_;
};

TEST_F(UpdaterTest, TheFeedIsNewerOnlyWhenItsVersionIsStrictlyNewer) {
  // The rows below are chosen around this version. When it changes, they have to move with it.
  ASSERT_EQ(orbrand::updater::app_version(), "0.38.2");
  struct Row {
    std::string version;
    std::optional<std::string> newer;
  };
  // A build suffix does not count, so 0.38.2+build7 equals the running version, and a pre-release
  // such as 0.38.2-beta.1 ranks below it. A leading v, surrounding spaces and a missing third
  // number are accepted, and the version comes back exactly as the feed wrote it, spaces included.
  const Row rows[] = {
      {"0.38.2", std::nullopt}, {"0.38.2+build7", std::nullopt}, {"0.38.2-beta.1", std::nullopt},
      {"0.38.1", std::nullopt}, {"v0.39.0", "v0.39.0"},          {" 0.39 ", " 0.39 "},
      {"0.38.3", "0.38.3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    // A feed that offers nothing newer is a success with an empty optional, not a failure, so MUST
    // holds for every row.
    const auto found = MUST(check_feed(feed(row.version)));
    ASSERT_EQ(found.has_value(), row.newer.has_value());
    if (found) {
      EXPECT_EQ(found->version, *row.newer);
    }
  }
}

TEST_F(UpdaterTest, TheFeedRecordIsReadStrictlyButSkipsWhatItDoesNotKnow) {
  const auto plain = MUST(check_feed(R"({"version": "0.39.0", "url": "https://h/o.zip", "sha256": "ab"})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (Latest{"0.39.0", "https://h/o.zip", "ab", ""}));
  // The record carries one optional key that is read, notes, and one that Latest has no use for,
  // date. The latter must not make the check fail.
  const auto dated = MUST(check_feed(feed("0.39.0", R"(, "notes": "faster", "date": "2026-12-01")")));
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->notes, "faster");

  struct Row {
    std::string document;
    std::string named;  // what the failure names: the key, or where its value stands
  };
  // Columns count from 1 and point at the last character of the offending value. In the row with
  // 39, the digits stand in columns 13 and 14, so 14 is reported; in the row with null, the word
  // fills columns 45 to 48, so 48 is. The row of raw bytes passes its length, because the literal
  // would otherwise end at its NUL.
  const Row rows[] = {
      {R"({"version": "0.39.0", "url": "a", "url": "b", "sha256": "00"})", "url"},
      {R"({"version": "0.39.0", "url": "a"})", "sha256"},
      {R"({"version": 39, "url": "a", "sha256": "00"})", "expected a string at line 1 column 14"},
      {R"({"version": "0.39.0", "url": "a", "sha256": null})", "expected a string at line 1 column 48"},
      {std::string("\xff\x00{{", 4), ""},
      {"[\"0.39.0\", \"a\", \"00\"]", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.document);
    const auto failed = check_feed(row.document);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().to_string().find(row.named), std::string::npos) << failed.error().to_string();
  }
}

TEST_F(UpdaterTest, ACheckFailsOnABadAnswerAndNeverFallsBackToTheDefaultFeed) {
  {
    // The inner block ends this setting before the next ones are made, so the scoped values never
    // overlap here.
    testing_support::ScopedEnv url("ORBRAND_UPDATE_URL", releases_->url("missing.json").c_str());
    const auto missing = orbrand::updater::check(20s);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().to_string().find("404"), std::string::npos) << missing.error().to_string();
  }
  // A good, newer feed is served first, so the file rows below name a document that would pass if
  // it were read. Their failure therefore comes from the scheme and not from a missing or broken
  // file.
  releases_->serve("latest.json", feed("0.39.0"));
  const std::string good = releases_->url("latest.json");
  struct Row {
    std::string url;
    std::string says;
  };
  const Row rows[] = {
      {"", ""},
      {"file://" + (releases_->served() / "latest.json").string(), ""},
      {"ftp://127.0.0.1:1/latest.json", ""},
      // A redirect may lead only to http or https.
      {releases_->url("redirect?to=file://" + (releases_->served() / "latest.json").string()), ""},
      {"http://127.0.0.1:1/latest.json", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    testing_support::ScopedEnv url("ORBRAND_UPDATE_URL", row.url.c_str());
    // The address is reported just as it was set, even when it cannot be used, which shows that no
    // default has taken its place.
    EXPECT_EQ(orbrand::updater::feed_url(), row.url);
    EXPECT_FALSE(orbrand::updater::check(20s).ok());
  }
  // A redirect to http is followed.
  testing_support::ScopedEnv redirected("ORBRAND_UPDATE_URL", releases_->url("redirect?to=" + good).c_str());
  // The redirect ends at the feed for 0.39.0, which is newer than the running 0.38.2, so a value
  // has to be there.
  EXPECT_TRUE(MUST(orbrand::updater::check(20s)).has_value());
  // Unset, the build's default feed on https is asked; it is never asked in place of a set one.
  testing_support::ScopedEnv unset("ORBRAND_UPDATE_URL", nullptr);
  // Only the address is looked at here. No check is run, so the test never leaves this machine.
  EXPECT_TRUE(orbrand::updater::feed_url().starts_with("https://"));
  EXPECT_TRUE(orbrand::updater::feed_url().ends_with("/orbrand/latest.json"));
}

TEST_F(UpdaterTest, EachWaitOfADownloadIsBounded) {
  struct Row {
    std::string path;
    std::string says;
  };
  // The two paths stop at different points: one before any response, the other after the response
  // has begun but before its body is complete. Each has its own message, so a limit on only one of
  // the waits would show.
  const Row rows[] = {{"silent", "no response within 1 s"}, {"stall", "the body did not arrive within 1 s"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    testing_support::ScopedEnv url("ORBRAND_UPDATE_URL", releases_->url(row.path).c_str());
    // The limit is kept to one second because each row has to wait it out in full.
    const auto failed = orbrand::updater::check(1s);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), row.says);
  }
}

// ---- releases ------------------------------------------------------------------------------

class ReleaseTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    // A skip or a fatal assertion in the base SetUp only returns from that function. Without this
    // line the code below would go on and use releases_ when it may be null.
    if (IsSkipped() || HasFatalFailure()) return;
    record_ = home_.path() / "record.txt";
    releases_->make_app(home_.path() / "new", record_, "new");
    // What comes back is the archive's SHA-256 in hex, which the install tests later pass on as
    // the digest from the feed.
    sha_ = releases_->release(home_.path() / "new", "good.zip", "0.39.0");
    ASSERT_EQ(releases_->error(), "");
  }

  // Unpacks a served archive into a fresh folder and verifies its Orbrand.app.
  base::Result<void> unpack_and_verify(const std::string& name, const std::string& version = "0.39.0",
                                       const base::ed25519::PublicKey* key = nullptr) {
    // The folder is named after the archive, so the archives of one test do not mix, and a test
    // can find the unpacked app again, as in unpacked-good.zip/Orbrand.app.
    const fs::path into = home_.path() / ("unpacked-" + name);
    fs::create_directories(into);
    // A failure to unpack is returned as it is, so verify() runs only on an archive that unpacked
    // completely.
    TRY(orbrand::updater::unpack(releases_->served() / name, into));
    // Without a key of its own, a call checks against the one the releases are signed with.
    return orbrand::updater::verify(into / "Orbrand.app", Latest{version, "", "", ""},
                                    key != nullptr ? *key : releases_->key());
  }

  fs::path record_;
  std::string sha_;
};

TEST_F(ReleaseTest, AReleaseOfTheScriptVerifiesAndKeepsItsModes) {
  MUST(unpack_and_verify("good.zip"));
  const fs::path app = home_.path() / "unpacked-good.zip" / "Orbrand.app";
  EXPECT_EQ(read_bytes(app / "VERSION"), "0.39.0\n");
  struct stat info {};
  ASSERT_EQ(::stat((app / "bin/orbrand").c_str(), &info), 0);
  // The mask 07777 takes in the set-id and sticky bits besides the permissions, so a stray one of
  // those fails the comparison too.
  EXPECT_EQ(info.st_mode & 07777, 0755U);
  ASSERT_EQ(::stat((app / "share/readme.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644U);
  // The manifest's form: the identifier, then the files in byte order of their paths.
  const std::string manifest = read_bytes(app / "MANIFEST");
  EXPECT_TRUE(manifest.starts_with("identifier no.orbrand.Orbrand\n"));
  // sha256sum prints the 64 hex digits first and the file's name after them. The digest thus comes
  // from a tool independent of both the release script and the updater.
  const auto sha = testing_support::run({"/usr/bin/sha256sum", (app / "VERSION").string()}).out.substr(0, 64);
  EXPECT_NE(manifest.find(sha + "  644  VERSION\n"), std::string::npos) << manifest;
  // The line feed in the search text keeps bin/orbrand from matching inside bin/orbrandd. A path
  // that is the beginning of another sorts before it.
  EXPECT_LT(manifest.find("  bin/orbrand\n"), manifest.find("  bin/orbrandd\n"));
  // Byte order puts upper case before lower case: V is 0x56 and b is 0x62.
  EXPECT_LT(manifest.find("  VERSION\n"), manifest.find("  bin/orbrand\n"));
}

// Signs the same manifest with a second, unrelated implementation of Ed25519, so that an error
// shared by the script and the updater's check cannot hide.
TEST_F(ReleaseTest, ASignatureMadeByOpenSslVerifies) {
  REQUIRE_PROGRAM("/usr/bin/openssl");
  MUST(unpack_and_verify("good.zip"));
  const fs::path app = home_.path() / "unpacked-good.zip" / "Orbrand.app";
  const fs::path pem = home_.path() / "openssl.pem";
  ASSERT_EQ(testing_support::run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", pem.string()}).exit_code, 0);
  // With -rawin the manifest itself is signed and not a digest made beforehand, which is the form
  // verify() checks.
  const auto signed_ = testing_support::run(
      {"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey", pem.string(), "-in", (app / "MANIFEST").string()});
  ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
  const auto der = testing_support::run({"/usr/bin/openssl", "pkey", "-in", pem.string(), "-pubout", "-outform", "DER"});
  ASSERT_EQ(der.exit_code, 0);
  ASSERT_GE(der.out.size(), 32U);
  base::ed25519::PublicKey openssl_key{};
  // The DER form of an Ed25519 public key is a short header followed by the 32 raw key bytes, so
  // the last 32 are the key.
  std::copy(der.out.end() - 32, der.out.end(), openssl_key.begin());
  // The signature file holds base64 text. The temporary stream closes at the end of this
  // statement, so verify() below reads a complete file.
  std::ofstream(app / "MANIFEST.sig", std::ios::binary) << base::base64::encode(signed_.out) << "\n";
  const Latest release{"0.39.0", "", "", ""};
  MUST(orbrand::updater::verify(app, release, openssl_key));
  // The same folder must fail under the releases' own key; otherwise the success above would not
  // show that the key matters.
  const auto other = orbrand::updater::verify(app, release, releases_->key());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), bad_signature);
}

TEST_F(ReleaseTest, AReleaseThatIsNotTheMakersOwnIsRefusedWithItsReason) {
  fs::path other_key;
  releases_->new_key("other.key", other_key);
  // These first three archives are complete releases with signatures that match their manifests.
  // They differ from an acceptable one only in the key, the identifier or the version asked for.
  ASSERT_FALSE(releases_->release(home_.path() / "new", "other-key.zip", "0.39.0", other_key).empty());
  ASSERT_FALSE(releases_->release(home_.path() / "new", "other-id.zip", "0.39.0", {}, "com.example.Other").empty());
  ASSERT_FALSE(releases_->release(home_.path() / "new", "0.39.0.zip", "0.39.0").empty());
  // These three are altered after signing and keep the old manifest and signature, so the
  // signature itself still holds and the comparison with the folder has to catch them.
  ASSERT_FALSE(releases_->rezip("good.zip", "other-top.zip", "top:Other.app").empty());
  ASSERT_FALSE(releases_->rezip("good.zip", "changed.zip", "change:Orbrand.app/share/readme.txt").empty());
  ASSERT_FALSE(releases_->rezip("good.zip", "extra.zip", "add:Orbrand.app/share/extra.txt").empty());
  struct Row {
    std::string archive;
    std::string version;
    std::string message;
    std::string cause;
  };
  const Row rows[] = {
      {"other-top.zip", "0.39.0", bad_signature, "no Orbrand.app at its top"},
      {"other-key.zip", "0.39.0", bad_signature, "does not hold under the maker's key"},
      {"changed.zip", "0.39.0", bad_signature, "share/readme.txt differs from the manifest"},
      {"extra.zip", "0.39.0", bad_signature, "share/extra.txt is not in the manifest"},
      {"other-id.zip", "0.39.0", "The update is signed by another developer. Nothing was changed.", ""},
      {"0.39.0.zip", "0.39.1", "The update is version 0.39.0, not 0.39.1. Nothing was changed.", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.archive);
    // The version is the one the feed would have promised. For 0.39.0.zip the row asks for 0.39.1,
    // so a correctly signed but different release is refused.
    const auto refused = unpack_and_verify(row.archive, row.version);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), row.message);
    if (row.cause.empty()) {
      EXPECT_TRUE(refused.error().causes().empty());
    } else {
      ASSERT_EQ(refused.error().causes().size(), 1U);
      EXPECT_NE(refused.error().causes()[0].find(row.cause), std::string::npos) << refused.error().causes()[0];
    }
  }
}

TEST_F(ReleaseTest, ASignedManifestWithABadLineIsRefused) {
  MUST(unpack_and_verify("good.zip"));
  const fs::path app = home_.path() / "unpacked-good.zip" / "Orbrand.app";
  const std::string manifest = read_bytes(app / "MANIFEST");
  // Cuts out the line after the identifier, its line feed included. The first line feed is at
  // index 29, so the cut starts at 30; the line is 79 characters long (64 digits and 15 for mode,
  // path and line feed), which is the distance between the two line feeds.
  const std::string version_line = manifest.substr(manifest.find('\n') + 1, manifest.find('\n', manifest.find('\n') + 1) - manifest.find('\n'));
  // The right digest of VERSION is reused in the rows with a bad mode or path, so that the mode or
  // the path is the only thing wrong in them.
  const std::string digest = version_line.substr(0, 64);
  const std::string head = "identifier no.orbrand.Orbrand\n";
  const std::string rest = manifest.substr(head.size());
  struct Row {
    std::string name;
    std::string manifest;
  };
  // Each row breaks one rule of the form. In 689 the digits 8 and 9 are not octal; 4755 is octal
  // but carries the set-user-id bit. The last row moves the VERSION line behind all the others,
  // which breaks the byte order without changing any line.
  const Row rows[] = {
      {"a bad digest", head + "zz" + rest.substr(2)},
      {"an upper-case digest", head + std::string(64, 'A') + rest.substr(64)},
      {"a set-id mode", head + digest + "  4755  VERSION\n" + rest.substr(rest.find('\n') + 1)},
      {"a mode that is not octal", head + digest + "  689  VERSION\n" + rest.substr(rest.find('\n') + 1)},
      {"a NUL in a path", head + digest + "  644  VER" + std::string(1, '\0') + "SION\n" + rest.substr(rest.find('\n') + 1)},
      {"a .. in a path", head + digest + "  644  ../VERSION\n" + rest.substr(rest.find('\n') + 1)},
      {"an absolute path", head + digest + "  644  /VERSION\n" + rest.substr(rest.find('\n') + 1)},
      {"no line feed at the end", manifest.substr(0, manifest.size() - 1)},
      {"paths out of order", head + rest.substr(rest.find('\n') + 1) + rest.substr(0, rest.find('\n') + 1)},
  };
  // Takes the key file in hex, the manifest and the path for the signature, in that order, and
  // signs the manifest's bytes as they are, whether or not they are well formed.
  const auto sign = R"(
import base64, sys, nacl.signing
key = nacl.signing.SigningKey(bytes.fromhex(open(sys.argv[1]).read().strip()))
manifest = open(sys.argv[2], "rb").read()
open(sys.argv[3], "wb").write(base64.b64encode(key.sign(manifest).signature))
)";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(app / "MANIFEST", std::ios::binary | std::ios::trunc) << row.manifest;
    // Every row is signed again with the accepted key. With the old signature each would be
    // refused before its bad line was of any interest, and the test would prove nothing about the
    // line.
    ASSERT_EQ(testing_support::python(sign, {releases_->key_file().string(), (app / "MANIFEST").string(),
                                             (app / "MANIFEST.sig").string()})
                  .exit_code,
              0);
    const auto refused = orbrand::updater::verify(app, Latest{"0.39.0", "", "", ""}, releases_->key());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), bad_signature);
    ASSERT_EQ(refused.error().causes().size(), 1U);
    // The message is the same as for a wrong key, so the start of the cause shows that it was the
    // manifest's form that was refused.
    EXPECT_TRUE(refused.error().causes()[0].starts_with("manifest")) << refused.error().causes()[0];
  }
}

TEST_F(ReleaseTest, UnpackingRefusesEntriesThatWouldLandElsewhereOrTooMuch) {
  struct Row {
    std::string kind;
    std::string says;
  };
  const Row rows[] = {
      {"dotdot", "has an odd name"},     {"absolute", "has an odd name"},
      {"symlink", "is neither a file nor a folder"}, {"device", "is neither a file nor a folder"},
      {"many", "more than 20000 entries"}, {"big", "more than 1048576 bytes unpacked"},
      {"truncated", ""},
  };
  const fs::path outside = releases_->folder() / "outside";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    ASSERT_FALSE(releases_->odd_archive(row.kind + ".zip", row.kind, "good.zip").empty()) << releases_->error();
    const fs::path base = home_.path() / ("odd-" + row.kind);
    // The target lies two folders deep, so a name that climbs out of it still lands under `base`,
    // where the checks below look. The tree of temp may hold just one entry more than that of the
    // target: the target folder itself.
    const fs::path into = base / "temp" / "unpacked";
    fs::create_directories(into);
    orbrand::updater::UnpackLimits limits;
    // 1 << 20 is the 1048576 bytes named in the row's message. The other rows keep the default
    // limits, among them the 20000 entries.
    if (row.kind == "big") limits.bytes = 1 << 20;
    const auto refused = orbrand::updater::unpack(releases_->served() / (row.kind + ".zip"), into, limits);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "unpacking the update");
    if (!row.says.empty()) {
      ASSERT_FALSE(refused.error().causes().empty());
      EXPECT_NE(refused.error().causes()[0].find(row.says), std::string::npos) << refused.error().to_string();
    }
    // Nothing outside the folder, and for an entry refused by its name or kind, nothing at all.
    EXPECT_EQ(tree(base / "temp").size(), tree(into).size() + 1);
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(base / "evil"));
    // These two may fail with part of the content already written. The other kinds, the one with
    // too many entries included, must be refused before the first file is made.
    if (row.kind != "big" && row.kind != "truncated") {
      EXPECT_EQ(tree(into), std::vector<std::string>{});
    }
  }
}

// ---- installs -------------------------------------------------------------------------------

class InstallTest : public ReleaseTest {
 protected:
  void SetUp() override {
    ReleaseTest::SetUp();
    // The check is repeated here because the early return in ReleaseTest::SetUp ends only that
    // function.
    if (IsSkipped() || HasFatalFailure()) return;
    apps_ = home_.path() / "Applications";
    releases_->make_app(apps_, record_, "old");
    fs::create_directories(home_.path() / "tmp");
    // Moves the updater's temporary folder into this test's home, away from the system's own. The
    // setting lasts as long as the fixture and is undone before home_ is removed.
    tmpdir_ = std::make_unique<testing_support::ScopedEnv>("TMPDIR", (home_.path() / "tmp").c_str());
    // The folder to replace is derived from this path, two levels up: bin, then Orbrand.app.
    options_.program = apps_ / "Orbrand.app" / "bin" / "orbrand";
    // Only a pointer is kept, so the key in releases_ has to stay alive for as long as options_ is
    // used.
    options_.key = &releases_->key();
    options_.limit = 20s;
    // Taken last, when the old app is complete, as the state that expect_untouched() compares
    // with.
    before_ = tree(apps_);
  }

  base::Result<fs::path> install(const std::string& archive, const std::string& sha, const std::string& version = "0.39.0") {
    return orbrand::updater::install(Latest{version, releases_->url(archive), sha, ""}, options_);
  }

  // The installed folder as it was, and nothing beside it but what the install may leave.
  void expect_untouched() {
    // The text in this file tells the old app from the new one, which a comparison of names alone
    // would not.
    EXPECT_EQ(read_bytes(apps_ / "Orbrand.app" / "share" / "readme.txt"), "Orbrand old\n");
    auto now = tree(apps_);
    // A staged copy, with all that lies in it, may remain after a failed swap, so it is left out.
    // Tests that expect none check for it themselves.
    std::erase_if(now, [](const std::string& name) { return name.starts_with(".Orbrand-update.app"); });
    EXPECT_EQ(now, before_);
  }

  fs::path apps_;
  std::unique_ptr<testing_support::ScopedEnv> tmpdir_;
  orbrand::updater::InstallOptions options_;
  std::vector<std::string> before_;
};

TEST_F(InstallTest, AGoodReleaseReplacesTheInstalledFolderAndLeavesNothingBehind) {
  // The feed's digest in upper case with a line feed after it.
  std::string upper = sha_;
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Leftovers of an earlier failed install go.
  fs::create_directories(apps_ / ".Orbrand-update.app" / "junk");
  fs::create_directories(apps_ / ".Orbrand-old.app" / "junk");
  // This is the folder the coming install will use itself, so old content must be cleared from it
  // before the archive is unpacked.
  fs::create_directories(orbrand::updater::temp_folder() / "unpacked" / "junk");
  // And those of installs whose process was killed; a live process's stays.
  const fs::path root = orbrand::updater::temp_folder().parent_path();
  const fs::path dead = root / ("orbrand-update-" + std::to_string(ended_pid()));
  // The parent process is sure to be running and is not this one, so its folder stands for an
  // install under way elsewhere.
  const fs::path live = root / ("orbrand-update-" + std::to_string(::getppid()));
  fs::create_directories(dead / "unpacked");
  std::ofstream(dead / "Orbrand.zip", std::ios::binary) << "PK";
  fs::create_directories(live);
  const fs::path installed = MUST(install("good.zip", upper + "\n"));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  // Removed by hand, because the test later expects the temporary root to be empty.
  fs::remove(live);
  EXPECT_EQ(installed, apps_ / "Orbrand.app");
  EXPECT_EQ(read_bytes(installed / "share" / "readme.txt"), "Orbrand new\n");
  EXPECT_EQ(read_bytes(installed / "VERSION"), "0.39.0\n");
  struct stat info {};
  ASSERT_EQ(::stat((installed / "bin" / "orbrandd").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755U);
  // Only the new folder under the old name; no temporary folder.
  std::vector<std::string> top;
  // The iterator also lists names that begin with a dot, so a forgotten staged or old copy would
  // show up here.
  for (const auto& entry : fs::directory_iterator(apps_)) top.push_back(entry.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{"Orbrand.app"});
  EXPECT_FALSE(fs::exists(orbrand::updater::temp_folder()));
  EXPECT_EQ(tree(home_.path() / "tmp"), std::vector<std::string>{});
  // The new programs run.
  EXPECT_EQ(testing_support::run({(installed / "bin" / "orbrand").string(), "x"}).exit_code, 0);
  // The app's program appends its label and its arguments to the record. This line can only come
  // from the new program, run with x.
  EXPECT_EQ(read_bytes(record_), "app new x\n");
}

TEST_F(InstallTest, AFailureBeforeTheSwapChangesNothingOutsideTheTemporaryFolder) {
  const std::string other_sha = releases_->release(home_.path() / "new", "other.zip", "0.39.1");
  fs::path other_key;
  releases_->new_key("other.key", other_key);
  // The archive's own digest is kept, so the download passes the digest check and the refusal
  // comes from the signature. The two odd archives below are handled the same way to reach the
  // unpacking.
  const std::string foreign = releases_->release(home_.path() / "new", "foreign.zip", "0.39.0", other_key);
  const std::string dotdot = releases_->odd_archive("dotdot.zip", "dotdot");
  const std::string symlink = releases_->odd_archive("symlink.zip", "symlink");
  ASSERT_EQ(releases_->error(), "");
  struct Row {
    std::string archive;
    std::string sha;
    std::string version;
    std::string says;
  };
  // The rows follow the install's steps: the digest, the download, the signature, the version and
  // the unpacking. A digest cut to 63 digits must fail although all of its digits match.
  const Row rows[] = {
      {"good.zip", other_sha, "0.39.0",
       "The download is not the one the release describes (its SHA-256 differs). Nothing was changed."},
      {"good.zip", sha_.substr(0, 63), "0.39.0",
       "The download is not the one the release describes (its SHA-256 differs). Nothing was changed."},
      {"missing.zip", sha_, "0.39.0", "answered 404"},
      {"foreign.zip", foreign, "0.39.0", bad_signature},
      {"good.zip", sha_, "0.39.1", "The update is version 0.39.0, not 0.39.1. Nothing was changed."},
      {"dotdot.zip", dotdot, "0.39.0", "unpacking the update"},
      {"symlink.zip", symlink, "0.39.0", "unpacking the update"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.archive + " " + row.version);
    const auto failed = install(row.archive, row.sha, row.version);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().to_string().find(row.says), std::string::npos) << failed.error().to_string();
    expect_untouched();
    // The staged copy is made only after the checks have passed, so none of these rows may leave
    // one, although expect_untouched() would let it by.
    EXPECT_FALSE(fs::exists(apps_ / ".Orbrand-update.app"));
    EXPECT_FALSE(fs::exists(home_.path() / "evil"));
    EXPECT_FALSE(fs::exists(releases_->folder() / "outside"));
    // The failed install's temporary folder stays, private, until the next install.
    struct stat info {};
    // lstat looks at the entry itself, so a link to a private folder would not pass for one.
    ASSERT_EQ(::lstat(orbrand::updater::temp_folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
  }
}

TEST_F(InstallTest, AnAppNotRunFromAnInstallAsksForNothing) {
  options_.program = home_.path() / "build" / "src" / "orbrand";
  const auto failed = install("good.zip", sha_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(),
            "This Orbrand runs from the folder it was built in, not from an installed copy, so it cannot update "
            "itself.");
  // The host lists the requests it has received. An empty list shows that the refusal comes before
  // any download.
  EXPECT_EQ(releases_->asked(), "[]");
  // Which copies are offered an install at all: only one that runs from an install.
  struct Copy {
    std::string_view name;
    fs::path program;
    bool installable;
  };
  const Copy copies[] = {
      {"the build folder, as make run starts it", home_.path() / "build" / "src" / "orbrandd" / "orbrand", false},
      {"an install", apps_ / "Orbrand.app" / "bin" / "orbrand", true},
      {"a folder named like one, case and all", home_.path() / "Orbrand.APP" / "bin" / "orbrand", false},
  };
  for (const auto& copy : copies) {
    SCOPED_TRACE(copy.name);
    orbrand::updater::InstallOptions options;
    options.program = copy.program;
    EXPECT_EQ(orbrand::updater::can_install(options), copy.installable);
  }
  // This test program runs from the build folder.
  EXPECT_FALSE(orbrand::updater::can_install());
  // The folder is found by its name's extension alone.
  using orbrand::updater::installed_bundle;
  EXPECT_EQ(installed_bundle("/a/Orbrand.app/bin/orbrand"), fs::path("/a/Orbrand.app"));
  // With one .app folder inside another, the one directly above bin is taken, not the outer one.
  EXPECT_EQ(installed_bundle("/a/Other.app/Contents/x.app/bin/o"), fs::path("/a/Other.app/Contents/x.app"));
  // A name that consists of a dot and letters only has no extension under the rules of
  // std::filesystem, so this folder does not count.
  EXPECT_EQ(installed_bundle("/a/.app/bin/orbrand"), std::nullopt);
  EXPECT_EQ(installed_bundle("/a/Orbrand.APP/bin/orbrand"), std::nullopt);
  EXPECT_EQ(installed_bundle("/a/Orbrand.application/bin/orbrand"), std::nullopt);
}

TEST_F(InstallTest, AFailedSwapLeavesTheInstalledFolderInPlace) {
  // The first rename fails: nothing moved, the staged copy stays beside it.
  int renames = 0;
  // Stands in for the rename step and counts its calls. A good swap makes two: the installed
  // folder is moved aside, then the staged one takes its place. Failing the first call means that
  // nothing has moved yet.
  options_.rename = [&renames](const fs::path& from, const fs::path& to) -> base::Result<void> {
    if (++renames == 1) return base::fail("Permission denied");
    std::error_code error;
    fs::rename(from, to, error);
    if (error) return base::fail(error.message());
    return {};
  };
  auto failed = install("good.zip", sha_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Permission denied");
  expect_untouched();
  EXPECT_TRUE(fs::exists(apps_ / ".Orbrand-update.app" / "VERSION"));
  EXPECT_FALSE(fs::exists(apps_ / ".Orbrand-old.app"));

  // The second rename fails: the installed folder is put back, and that failure reported.
  renames = 0;
  // Only the second call fails, when the installed folder has already been moved aside. The third
  // goes through and has to bring it back.
  options_.rename = [&renames](const fs::path& from, const fs::path& to) -> base::Result<void> {
    if (++renames == 2) return base::fail("No space left on device");
    std::error_code error;
    fs::rename(from, to, error);
    if (error) return base::fail(error.message());
    return {};
  };
  failed = install("good.zip", sha_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "No space left on device");
  // Three calls: the move aside, the failed move into place and the roll-back.
  EXPECT_EQ(renames, 3);
  expect_untouched();
  EXPECT_FALSE(fs::exists(apps_ / ".Orbrand-old.app"));

  // Without write access to the installed folder it cannot be moved (a real failure, where the
  // system enforces it).
  if (::geteuid() != 0) {
    // An empty function makes the install use its real rename again. Root is left out above
    // because permission bits do not hold it back.
    options_.rename = nullptr;
    fs::permissions(apps_ / "Orbrand.app", fs::perms(0555));
    failed = install("good.zip", sha_);
    // Write access is restored before any assertion can end the test, so the temporary home can
    // still be removed.
    fs::permissions(apps_ / "Orbrand.app", fs::perms(0755));
    ASSERT_FALSE(failed.ok());
    // The expected text is taken from the system's own message for EACCES, because its wording is
    // not the same on every platform.
    EXPECT_EQ(failed.error().to_string(), std::error_code(EACCES, std::system_category()).message());
    expect_untouched();
  }
}

TEST_F(InstallTest, OneInstallAtATime) {
  // The first waits on a host that holds its answer until the row lets it go; a second meanwhile
  // is refused at once.
  options_.limit = 120s;
  // The result is dropped on purpose: absent.zip is never served, so this install fails once it is
  // let go. It only has to be running.
  std::thread first([this] { (void)install("absent.zip?after=go", sha_); });
  const bool running = [&] {
    // Polls for at most 6000 times 10 ms, about 60 s. That stays below the limit of 120 s, so the
    // first install does not time out while it is being waited for.
    for (int i = 0; i < 6000 && !orbrand::updater::install_running(); ++i) std::this_thread::sleep_for(10ms);
    return orbrand::updater::install_running();
  }();
  // Tried only while the first is known to be running. Otherwise it could really install good.zip
  // and hide the actual failure.
  const auto second = running ? install("good.zip", sha_) : base::Result<fs::path>(base::fail("not started"));
  // The host is let go and the thread joined before any assertion. A fatal one would leave the
  // function with the thread still joinable, and its destructor would end the whole program.
  releases_->serve("go", "");
  first.join();
  ASSERT_TRUE(running);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), "an update is being installed already");
  expect_untouched();
  // The first install failed, and this one must still start: the mark of a running install is
  // cleared on failure too.
  MUST(install("good.zip", sha_));
}

}  // namespace
