// The pack feed check and its watcher on a started engine, against the fake feed host
// (tests/fakes/packs_feed.py) serving packs signed at test time (openssl); SHA-256 values come
// from sha256sum, and every request the engine made is read from the fake's log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "orbrand_engine/pack_feed.hpp"
#include "orbrand_engine/packs.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc_testing/openssl_key.hpp"
#include "orbrand_ipc_testing/pack.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/engine_adapter.hpp"
#include "orbrandd/engine_operations.hpp"
#include "orbrandd/runtime.hpp"
#include "testing/as_user.hpp"
#include "testing/http_fake.hpp"
#include "testing/log_capture.hpp"
#include "testing/logged_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace packs = orbrand_engine::packs;
using testing::HasSubstr;

// Drives the pack check from the feed to the disk. A World starts an engine whose feed address
// points at a fake server; the tests install packs, write offers into packs.json and run
// check_packs(), then compare what is left behind: the result, the log lines, the waiting update
// file, the paths requested and the events. The first test is a table of cases, the others cover a
// repeated check, the request limit, shutdown and the watcher. Feed timing is shared by the whole
// process and read when an engine starts, so it is set before a World is built and put back
// afterwards.
constexpr const char* sha256sum = "/usr/bin/sha256sum";

// The id also goes into the pack's name and its recipe's name, so two packs installed together
// stay distinct. The text is joined without escaping, so ids and versions must not hold quotes or
// backslashes.
std::string payload(const std::string& id, const std::string& version) {
  return R"({"id":")" + id + R"(","version":")" + version + R"(","name":"Pack )" + id +
         R"(","publisher":"Acme","recipes":[{"orbrand_recipe":1,"name":"Bot )" + id + R"("}],"files":{"knowledge/a.md":"a"}})";
}

// Empties the receiver without waiting and counts the packs events among what it held. What is
// read is gone, so a second call counts only events published since the first.
std::size_t packs_events(base::Broadcast<orbrandd::EventLine>::Receiver& events) {
  std::size_t count = 0;
  while (auto got = events.try_receive())
    if (const auto* line = std::get_if<orbrandd::EventLine>(&*got))
      if ((*line)->find(R"("event":"packs")") != std::string::npos) ++count;
  return count;
}

// A started engine whose feed is the fake's, with two trusted publishers and a signer of each.
struct World {
  // Members are built from top to bottom: the home comes first because the served folder, the fake
  // and the keys all lie in it.
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  fs::path root = home.path() / "served";
  testing_support::LoggedFake feed{home.path(), "packs_feed", {"--root", (home.path() / "served").string()}};
  // Needs the fake's address, so it stands after the feed; the engine is started later, in the
  // constructor body, when the variable is already set.
  testing_support::ScopedEnv url{"ORBRAND_PACKS_URL", (feed.url() + "/orbrand/packs.json").c_str()};
  orbrand_ipc_testing::OpensslKey acme{home.path(), "acme"};
  orbrand_ipc_testing::OpensslKey other{home.path(), "other"};
  testing_support::LogCapture logs{"orbrand_engine::packs", 64};
  orbrandd::Runtime runtime;
  std::shared_ptr<orbrandd::Engine> engine;
  std::shared_ptr<orbrandd::EngineOperations> ops;
  // The offers so far as JSON objects joined by commas, without the brackets; offer_url() adds to
  // it and writes the whole feed anew.
  std::string offers;

  // The pool limits keep their defaults except in the test that needs threads to retire quickly.
  explicit World(orbrandd::BlockingPool::Limits pool = {}) : runtime(orbrandd::Runtime::Options{.threads = 2, .blocking = pool}) {
    // An ofstream makes no folders, so without this write_feed() would write nothing and report
    // nothing.
    fs::create_directories(root / "orbrand");
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    // Both keys are trusted, so when a pack signed by the other one is refused as an update, the
    // reason is the change of publisher and not an unknown key.
    orbrand_ipc_testing::trust_publisher("Acme AS", acme.key());
    orbrand_ipc_testing::trust_publisher("Other AS", other.key());
    auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {}));
    auto start = orbrandd::Engine::start(home.path(), std::move(store));
    engine = MUST(runtime.block_on(std::move(start)));
    ops = orbrandd::engine_operations(engine);
  }
  // Lets go of the operations, then the engine, then the runtime, while the home, the fake and the
  // environment variables are still there. The trusted publishers outlive a World, so they are
  // removed here and the next World starts with its own two.
  ~World() {
    ops.reset();
    engine.reset();
    runtime.leave();
    orbrand_ipc_testing::forget_trusted_publishers();
  }

  std::string pack(const std::string& id, const std::string& version, const orbrand_ipc_testing::OpensslKey* key) {
    return orbrand_ipc_testing::pack_file(payload(id, version), key);
  }
  // A null key installs an unsigned pack. A failed installation fails the test at once through
  // MUST.
  void install(const std::string& id, const std::string& version, const orbrand_ipc_testing::OpensslKey* key) {
    MUST(ops->install_pack(pack(id, version, key), true));
  }
  fs::path folder(const std::string& id) const { return home.path() / "packs" / id; }
  // Serves the bytes at /files/<name>.
  fs::path serve(const std::string& name, const std::string& bytes) {
    const auto path = root / "files" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The expected digest comes from a separate program, so the engine's own hashing is not compared
  // with itself. The first 64 characters of the output are the hex digits.
  static std::string digest_of(const fs::path& file) {
    const auto summed = testing_support::run({sha256sum, file.string()});
    EXPECT_EQ(summed.exit_code, 0) << summed.err;
    return summed.out.substr(0, 64);
  }
  // One offer in packs.json, its file served with the given bytes and the digest of `digested`
  // (the same bytes unless a row wants a wrong digest), written as `write_digest` shapes it.
  void offer(const std::string& id, const std::string& version, const std::string& bytes,
             std::function<std::string(std::string)> write_digest = {}) {
    // The file is named after the offered id and version, whatever the bytes contain. Offering
    // no.a.x 1.1 with the bytes of a 0.9 pack still serves /files/no.a.x-1.1, which is how the
    // mismatch cases are made.
    const auto file = serve(id + "-" + version, bytes);
    auto digest = digest_of(file);
    if (write_digest) digest = write_digest(digest);
    offer_url(id, version, feed.url() + "/files/" + id + "-" + version, digest);
  }
  void offer_url(const std::string& id, const std::string& version, const std::string& address,
                 const std::string& digest) {
    // Appends one object, with a comma only if another stands before it, so two calls give
    // {"packs":[{first},{second}]}. The values are put in as they are: a backslash sequence in the
    // digest is read as an escape by the JSON parser.
    offers += (offers.empty() ? "" : ",") + std::string(R"({"id":")") + id + R"(","version":")" + version +
              R"(","url":")" + address + R"(","sha256":")" + digest + R"("})";
    write_feed(R"({"packs":[)" + offers + "]}");
  }
  // Replaces the whole feed with the given text, valid or not. The offers gathered so far are
  // kept, and the next offer_url() writes them back over it.
  void write_feed(const std::string& text) { std::ofstream(root / "orbrand" / "packs.json", std::ios::binary) << text; }
  // In the order the fake logged them, so a test can check both which files were asked for and
  // which came first.
  std::vector<std::string> paths_asked() const {
    std::vector<std::string> out;
    for (const auto& line : feed.requests()) {
      out.push_back(nlohmann::json::parse(line)["path"].get<std::string>());
    }
    return out;
  }
  // Reads the file in the pack's folder and not the engine's answer. The version is the one inside
  // the pack, which may differ from the offered one; a missing file and one that does not open
  // both give nullopt.
  std::optional<std::string> waiting(const std::string& id) const {
    auto opened = packs::read_pack(folder(id) / "update.orbrandpack");
    if (!opened) return std::nullopt;
    return opened.value().pack.version;
  }
};

using Paths = std::vector<std::string>;
// Where both packs are offered, this one is installed first, offered first and sorts first, so the
// tests can tell what its failure means for the pack after it.
const std::string a = "no.a.x";
const std::string b = "no.b.y";

TEST(PackFeed, EachOfferIsTestedAndOnlyAGoodNewerVersionWaits) {
  REQUIRE_PROGRAM(orbrand_ipc_testing::openssl);
  REQUIRE_PROGRAM(sha256sum);
  struct Case {
    const char* name;
    // Runs before the test subscribes to events, so what the installations publish is not counted.
    std::function<void(World&)> arrange;
    std::string error;                      // the check's failure; empty: it succeeds
    std::vector<std::string> logged;        // lines of the packs logger
    std::map<std::string, std::optional<std::string>> waiting;  // each pack's waiting version
    std::optional<Paths> asked;             // the paths requested, in order; none: not looked at
    // The number of packs events the check itself publishes; left out, the case demands that there
    // are none.
    std::size_t events = 0;
  };
  const std::string feed_path = "/orbrand/packs.json";
  // A field left out of a case takes its default. That loosens some checks: without .logged no
  // line is demanded, though others may have been written, and without .asked the requests are not
  // compared.
  const Case cases[] = {
      {.name = "only unsigned packs: no request",
       .arrange = [](World& w) { w.install(a, "1.0", nullptr); },
       .waiting = {{a, std::nullopt}},
       .asked = Paths{}},
      {.name = "a feed that is not JSON",
       .arrange = [](World& w) { w.install(a, "1.0", &w.acme); w.write_feed("packs?"); },
       .error = "orbrand.no: ",
       .waiting = {{a, std::nullopt}},
       .asked = Paths{feed_path}},
      {.name = "a feed without packs",
       .arrange = [](World& w) { w.install(a, "1.0", &w.acme); w.write_feed(R"({"offers":[]})"); },
       .error = "orbrand.no: ",
       .asked = Paths{feed_path}},
      {.name = "an entry of the wrong type",
       .arrange = [](World& w) { w.install(a, "1.0", &w.acme); w.write_feed(R"({"packs":[{"id":"no.a.x","version":2,"url":"u","sha256":"s"}]})"); },
       .error = "orbrand.no: ",
       .asked = Paths{feed_path}},
      {.name = "a key given twice",
       .arrange = [](World& w) { w.install(a, "1.0", &w.acme); w.write_feed(R"({"packs":[],"packs":[]})"); },
       .error = "orbrand.no: ",
       .asked = Paths{feed_path}},
      {.name = "a feed that answers 404",
       .arrange = [](World& w) { w.install(a, "1.0", &w.acme); fs::remove(w.root / "orbrand" / "packs.json"); },
       .error = "orbrand.no: the server answered 404",
       .asked = Paths{feed_path}},
      {.name = "a feed over 16 MiB",
       .arrange = [](World& w) { w.install(a, "1.0", &w.acme); w.write_feed(R"({"packs":[)" + std::string(17u << 20, ' ') + "]}"); },
       .error = "orbrand.no: too large",
       .asked = Paths{feed_path}},
      {.name = "an offer for a pack not installed, and an installed pack without an offer",
       .arrange = [](World& w) {
         // The two halves of the case: the offer is for a, which is not installed, and b is
         // installed but has no offer. Neither leads to a download.
         w.install(b, "1.0", &w.acme);
         w.offer(a, "2.0", w.pack(a, "2.0", &w.acme));
       },
       .waiting = {{b, std::nullopt}},
       .asked = Paths{feed_path}},
      {.name = "an offer equal to the installed version",
       .arrange = [](World& w) { w.install(a, "1.0", &w.acme); w.offer(a, "1.0", w.pack(a, "1.0", &w.acme)); },
       .waiting = {{a, std::nullopt}},
       .asked = Paths{feed_path}},
      {.name = "an offer equal to the waiting version",
       .arrange = [](World& w) {
         w.install(a, "1.0", &w.acme);
         // Puts the waiting file in place by hand, as if an earlier check had saved it. The
         // offered 1.1 equals it, so the feed is read and nothing is downloaded.
         std::ofstream(w.folder(a) / "update.orbrandpack", std::ios::binary) << w.pack(a, "1.1", &w.acme);
         w.offer(a, "1.1", w.pack(a, "1.1", &w.acme));
       },
       .waiting = {{a, "1.1"}},
       .asked = Paths{feed_path}},
      {.name = "a SHA-256 in upper case with blanks around it",
       .arrange = [](World& w) {
         w.install(a, "1.0", &w.acme);
         w.offer(a, "1.1", w.pack(a, "1.1", &w.acme), [](std::string digest) {
           for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           // The two characters backslash and n reach packs.json, where JSON reads them as a
           // newline. A raw newline inside the string would make the feed invalid and test
           // something else.
           return " " + digest + "\\n";
         });
       },
       .logged = {"pack no.a.x 1.1 is waiting"},
       .waiting = {{a, "1.1"}},
       .asked = Paths{feed_path, "/files/no.a.x-1.1"},
       .events = 1},
      {.name = "another SHA-256, and the next pack is still checked",
       .arrange = [](World& w) {
         w.install(a, "1.0", &w.acme);
         w.install(b, "1.0", &w.acme);
         w.offer(a, "1.1", w.pack(a, "1.1", &w.acme), [](std::string digest) {
           // Changes one hex digit to another, '0' to '1' and anything else to '0', so the value
           // keeps its length and form but is certain to be wrong.
           digest[0] = digest[0] == '0' ? '1' : '0';
           return digest;
         });
         w.offer(b, "1.1", w.pack(b, "1.1", &w.acme));
       },
       .logged = {"pack no.a.x 1.1: its SHA-256 is not the one packs.json gives", "pack no.b.y 1.1 is waiting"},
       .waiting = {{a, std::nullopt}, {b, "1.1"}},
       .asked = Paths{feed_path, "/files/no.a.x-1.1", "/files/no.b.y-1.1"},
       .events = 1},
      {.name = "another pack's file",
       .arrange = [](World& w) { w.install(a, "1.0", &w.acme); w.offer(a, "1.1", w.pack(b, "1.1", &w.acme)); },
       .logged = {"pack no.a.x 1.1: it is the pack no.b.y"},
       .waiting = {{a, std::nullopt}}},
      {.name = "an older version than the installed one",
       .arrange = [](World& w) { w.install(a, "1.0", &w.acme); w.offer(a, "1.1", w.pack(a, "0.9", &w.acme)); },
       .logged = {"pack no.a.x 1.1: it is version 0.9"},
       .waiting = {{a, std::nullopt}}},
      {.name = "an unsigned download",
       .arrange = [](World& w) { w.install(a, "1.0", &w.acme); w.offer(a, "1.1", w.pack(a, "1.1", nullptr)); },
       .logged = {"pack no.a.x 1.1: it is not signed by the publisher of the one installed"},
       .waiting = {{a, std::nullopt}}},
      {.name = "a download signed by another trusted publisher",
       .arrange = [](World& w) { w.install(a, "1.0", &w.acme); w.offer(a, "1.1", w.pack(a, "1.1", &w.other)); },
       .logged = {"pack no.a.x 1.1: it is not signed by the publisher of the one installed"},
       .waiting = {{a, std::nullopt}}},
      {.name = "a download that is not UTF-8",
       .arrange = [](World& w) { w.install(a, "1.0", &w.acme); w.offer(a, "1.1", "{\xff\xfe}"); },
       .logged = {"pack no.a.x 1.1: not text"},
       .waiting = {{a, std::nullopt}}},
      {.name = "a download that does not open",
       .arrange = [](World& w) { w.install(a, "1.0", &w.acme); w.offer(a, "1.1", "{}"); },
       .logged = {"pack no.a.x 1.1: "},
       .waiting = {{a, std::nullopt}}},
      {.name = "a download that answers 500",
       .arrange = [](World& w) {
         w.install(a, "1.0", &w.acme);
         // The digest is only a filler: the download fails on its status before there are bytes to
         // compare.
         w.offer_url(a, "1.1", w.feed.url() + "/files/missing", std::string(64, '0'));
         testing_support::http_fake::script(w.feed.url(), R"([{"path":"/files/missing","status":500,"body":"no"}])");
       },
       .logged = {"pack no.a.x 1.1: downloading: the server answered 500"},
       .waiting = {{a, std::nullopt}}},
      {.name = "a download from a file: address",
       .arrange = [](World& w) {
         w.install(a, "1.0", &w.acme);
         const auto local = w.serve("local", w.pack(a, "1.1", &w.acme));
         // The pack is good and the digest is right, so only the kind of address can be the reason
         // for the refusal.
         w.offer_url(a, "1.1", "file://" + local.string(), World::digest_of(local));
       },
       .logged = {"pack no.a.x 1.1: downloading: "},
       .waiting = {{a, std::nullopt}},
       .asked = Paths{feed_path}},
      {.name = "a redirect to a file: address",
       .arrange = [](World& w) {
         w.install(a, "1.0", &w.acme);
         const auto local = w.serve("local", w.pack(a, "1.1", &w.acme));
         // The offered address is an ordinary one on the fake and the digest fits the local pack.
         // The request log must show that /files/moved was asked, so the refusal comes at the
         // redirect.
         w.offer_url(a, "1.1", w.feed.url() + "/files/moved", World::digest_of(local));
         testing_support::http_fake::script(
             w.feed.url(), R"([{"path":"/files/moved","status":302,"headers":{"Location":"file://)" + local.string() + R"("}}])");
       },
       .logged = {"pack no.a.x 1.1: downloading: "},
       .waiting = {{a, std::nullopt}},
       .asked = Paths{feed_path, "/files/moved"}},
      {.name = "a download over 64 MiB",
       .arrange = [](World& w) { w.install(a, "1.0", &w.acme); w.offer(a, "1.1", std::string((64u << 20) + 1, 'x')); },
       .logged = {"pack no.a.x 1.1: downloading: too large"},
       .waiting = {{a, std::nullopt}}},
      {.name = "an inner version newer than installed but not the one offered",
       .arrange = [](World& w) { w.install(a, "1.0", &w.acme); w.offer(a, "1.1", w.pack(a, "1.2", &w.acme)); },
       .logged = {"pack no.a.x 1.1 is waiting"},
       .waiting = {{a, "1.2"}},
       .events = 1},
      {.name = "a failing write ends the check before the next pack",
       .arrange = [](World& w) {
         w.install(a, "1.0", &w.acme);
         w.install(b, "1.0", &w.acme);
         // A folder stands where the update file has to go, so the download passes its tests but
         // cannot be saved. Unlike a bad download, which is logged and passed over, this fails the
         // whole check and b is not asked for.
         fs::create_directories(w.folder(a) / "update.orbrandpack" / "inside");
         w.offer(a, "1.1", w.pack(a, "1.1", &w.acme));
         w.offer(b, "1.1", w.pack(b, "1.1", &w.acme));
       },
       .error = "update.orbrandpack",
       .waiting = {{b, std::nullopt}},
       .asked = Paths{feed_path, "/files/no.a.x-1.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home, fake server and engine, so no offer, log line or waiting file
    // carries over to the next.
    World w;
    c.arrange(w);
    auto events = w.ops->subscribe_events();
    const auto checked = w.ops->check_packs();
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().to_string();
      // A successful check returns the same list as packs(), including an update that has just
      // begun to wait.
      EXPECT_EQ(checked.value(), MUST(w.ops->packs()));
    } else {
      ASSERT_FALSE(checked);
      // Only a part of the text is compared. For a feed that cannot be read that is the name in
      // front of the cause, so the parser's wording may change.
      EXPECT_THAT(checked.error().to_string(), HasSubstr(c.error));
    }
    for (const auto& line : c.logged) EXPECT_TRUE(w.logs.logged(line)) << line << "\n" << testing::PrintToString(w.logs.lines());
    // A nullopt in the table is an expectation too: no update that opens may be in that pack's
    // folder.
    for (const auto& [id, version] : c.waiting) EXPECT_EQ(w.waiting(id), version) << id;
    if (c.asked) {
      // The whole sequence must match, so one download too many fails the case just as a missing
      // one does.
      EXPECT_EQ(w.paths_asked(), *c.asked);
    }
    EXPECT_EQ(packs_events(events), c.events);
  }
}

TEST(PackFeed, ASavedUpdateIsAnnouncedOnceAndTheSameFeedDownloadsNothingAgain) {
  REQUIRE_PROGRAM(orbrand_ipc_testing::openssl);
  REQUIRE_PROGRAM(sha256sum);
  World w;
  w.install(a, "1.0", &w.acme);
  w.offer(a, "1.1", w.pack(a, "1.1", &w.acme));
  // Subscribed after the installation, so the events read below come from the checks.
  auto events = w.ops->subscribe_events();
  const auto first = MUST(w.ops->check_packs());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].update);
  EXPECT_EQ(first[0].update->version, "1.1");
  std::optional<std::string> announced;
  // Reads until nothing is left and keeps the last line. The receiver is then empty, so the count
  // after the second check covers that check alone.
  while (auto got = events.try_receive())
    if (const auto* line = std::get_if<orbrandd::EventLine>(&*got)) announced = **line;
  ASSERT_TRUE(announced);
  EXPECT_THAT(*announced, HasSubstr(R"("event":"packs")"));
  // The closing brace is left out on purpose of the match: more fields may follow the version.
  EXPECT_THAT(*announced, HasSubstr(R"("update":{"from":"1.0","version":"1.1")"));

  const auto second = MUST(w.ops->check_packs());
  EXPECT_EQ(second, first);
  EXPECT_EQ(packs_events(events), 0u);
  // The feed is read twice but the file once: at the second check the offered 1.1 equals the
  // waiting version.
  EXPECT_EQ(w.paths_asked(), (std::vector<std::string>{"/orbrand/packs.json", "/files/no.a.x-1.1",
                                                        "/orbrand/packs.json"}));
  // The user installs it; the file is gone and nothing waits.
  EXPECT_EQ(MUST(w.ops->update_pack(a))[0].version, "1.1");
  EXPECT_FALSE(w.waiting(a));
}

TEST(PackFeed, AServerThatNeverAnswersIsLeftWhenTheRequestLimitIsOver) {
  REQUIRE_PROGRAM(orbrand_ipc_testing::openssl);
  // Only the request limit is shortened; it has to be set before the World, because the engine
  // reads the timing when it starts.
  packs::set_feed_timing({.request = std::chrono::milliseconds(800)});
  World w;
  w.install(a, "1.0", &w.acme);
  w.offer_url(a, "1.1", w.feed.url() + "/files/slow", std::string(64, '0'));
  testing_support::http_fake::script(w.feed.url(), R"([{"path":"/files/slow","status":200,"body":"x","delay":30}])");
  const auto started = std::chrono::steady_clock::now();
  // The check as a whole must succeed: a download that runs out of time is logged for its pack and
  // is no failure of the feed.
  MUST(w.ops->check_packs());
  // The bound lies far above the 800 ms limit, to leave room on a slow machine, and below the
  // scripted delay of 30, so waiting for the answer would fail it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(w.logs.logged("pack no.a.x 1.1: downloading: ")) << testing::PrintToString(w.logs.lines());
  // Goes back to the default timing, since the setting would otherwise reach the tests that run
  // after this one.
  packs::set_feed_timing({});
}

TEST(PackFeed, ShutdownEndsACheckThatWaitsOnASlowServer) {
  REQUIRE_PROGRAM(orbrand_ipc_testing::openssl);
  World w;
  w.install(a, "1.0", &w.acme);
  w.install(b, "1.0", &w.acme);
  w.offer_url(a, "1.1", w.feed.url() + "/files/slow", std::string(64, '0'));
  w.offer(b, "1.1", w.pack(b, "1.1", &w.acme));
  testing_support::http_fake::script(w.feed.url(), R"([{"path":"/files/slow","status":200,"body":"x","delay":30}])");
  // Empty until check_packs() has returned, which keeps a check without a result apart from a
  // failed one. The other thread writes it, so it is read only after the join.
  std::optional<base::Result<std::vector<orbrand_ipc::pack::PackInfo>>> checked;
  std::thread checking([&] { checked = w.ops->check_packs(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The second logged path is the slow file, so the check is then in the middle of its download.
  // If that is not reached in 60 s the test goes on, and the comparison of the paths below fails.
  while (w.paths_asked().size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto stopped_at = std::chrono::steady_clock::now();
  w.engine->shutdown();
  checking.join();
  // Measured after the join, so the 10 s cover both the shutdown and the end of the check.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(10));
  ASSERT_TRUE(checked);
  ASSERT_FALSE(*checked);
  // Being stopped is the check's own error, not a failed download to be logged before going on;
  // b's good offer is therefore never asked for.
  EXPECT_EQ(checked->error().to_string(), "stopped");
  EXPECT_EQ(w.paths_asked(), (Paths{"/orbrand/packs.json", "/files/slow"}));
  EXPECT_FALSE(w.waiting(b));
}

TEST(PackFeed, TheWatcherChecksAfterItsFirstWaitAndKeepsGoingAfterAFailure) {
  REQUIRE_PROGRAM(orbrand_ipc_testing::openssl);
  // The first check is due after 300 ms and the following ones 400 ms apart, so two fit into about
  // a second.
  packs::set_feed_timing({.first = std::chrono::milliseconds(300), .every = std::chrono::milliseconds(400)});
  {
    World w;
    packs::set_feed_timing({});  // read at start; the next engine gets the daemon's schedule
    w.install(a, "1.0", &w.acme);
    w.write_feed("not a feed");
    // A check on request in between does not stop the schedule.
    EXPECT_FALSE(w.ops->check_packs());
    // Counts the watcher's failures by the start of their log line. A check that ran before the
    // feed was written would fail with a 404 and count as well, since the cause comes after this
    // prefix.
    const auto count = [&w] {
      std::size_t n = 0;
      for (const auto& line : w.logs.lines()) n += line.starts_with("looking for newer packs: orbrand.no: ");
      return n;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(count(), 2u) << testing::PrintToString(w.logs.lines());
    // At least two requests from the watcher and one from the check made on request: 2 + 1 = 3.
    EXPECT_GE(w.paths_asked().size(), 3u);
  }
  {
    // The daemon's own schedule: nothing within the first minute.
    World w;
    w.install(a, "1.0", &w.acme);
    w.write_feed("not a feed");
    // Longer than the 300 ms first wait used above, so a short schedule left over from the first
    // engine would show up as a request.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(w.paths_asked().empty());
  }
}

// A check the watcher was refused a thread for (the user out of processes, a fork bomb say) is
// said once and asked for again, and the checks go on once processes are there again. The
// pool's threads retire between two checks, so each check needs a thread started for it.
TEST(PackFeed, TheWatcherGoesOnAfterAThreadIsRefused) {
  // The body below runs only where this returns true. The argument spells out this test's suite
  // and name, so it has to change with them.
  if (!testing_support::in_own_program_as_bounded_user("PackFeed.TheWatcherGoesOnAfterAThreadIsRefused")) return;
  REQUIRE_PROGRAM(orbrand_ipc_testing::openssl);
  // The refusal is written by another logger than the checks, so it needs a capture of its own
  // beside the World's. It stands before the World and so also covers the engine's start.
  const testing_support::LogCapture said{"orbrandd", 64};
  packs::set_feed_timing({.first = std::chrono::milliseconds(300), .every = std::chrono::milliseconds(400)});
  // Threads retire after 50 ms without work while checks are 400 ms apart, so none is left over to
  // run the next check.
  World w({.max_threads = 8, .idle = std::chrono::milliseconds(50)});
  packs::set_feed_timing({});
  w.install(a, "1.0", &w.acme);
  w.write_feed("not a feed");
  const auto checks = [&w] {
    std::size_t n = 0;
    for (const auto& line : w.logs.lines()) n += line.starts_with("looking for newer packs: orbrand.no: ");
    return n;
  };
  // Asks the condition every 20 ms for up to 60 s and once more at the end, so one that comes true
  // during the last sleep still counts.
  const auto until = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  // One check has to have run before processes are taken away; otherwise the refusal could not be
  // told from a watcher that never worked.
  ASSERT_TRUE(until([&] { return checks() >= 1; })) << testing::PrintToString(w.logs.lines());

  // The ending is the system's text for EAGAIN, the error thread creation gives when a process
  // limit is reached.
  const std::string refused = "looking for newer packs: no thread could be started: Resource temporarily unavailable";
  {
    // The limit holds until this block ends, so the refusal must be seen inside it; the checks
    // counted below run after it is lifted.
    testing_support::NoMoreProcesses none;
    ASSERT_TRUE(until([&] { return said.logged(refused); })) << testing::PrintToString(said.lines());
  }
  const auto before = checks();
  // Two more checks, not one: the first could be just the refused one asked for again, the second
  // shows that the schedule goes on.
  EXPECT_TRUE(until([&] { return checks() >= before + 2; })) << testing::PrintToString(w.logs.lines());
  std::size_t told = 0;
  for (const auto& line : said.lines()) told += line.find(refused) != std::string::npos;
  // Counted only after checks have run again, so a repeat of the message during the refusal or the
  // recovery would be found.
  EXPECT_EQ(told, 1u) << testing::PrintToString(said.lines());
}

}  // namespace
