// The notifier against a fake ntfy server (tests/fakes/ntfy.py) and a stand-in notify-send: the
// push's body and headers, what counts as reaching the user, the settings kept in a real store.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json_nlohmann.hpp"
#include "orbrand_engine/notify.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_store/shared_store.hpp"
#include "testing/fake_service.hpp"
#include "testing/http_fake.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbrand_engine::NtfySettings;
using orbrand_engine::notify::Notification;
using orbrand_engine::notify::Notifier;
using Json = nlohmann::ordered_json;

// The fake ntfy server and what it was sent.
struct Ntfy {
  explicit Ntfy(const std::vector<std::string>& args = {}) : service("ntfy", args) {}
  std::string url() const { return service.url(); }
  // The fake hands back its record as JSON text, parsed anew at each call. A request's `body` is
  // itself a string of JSON, so tests that look inside it parse a second time.
  Json requests() const { return Json::parse(testing_support::http_fake::requests(url())); }
  void script(const Json& answers) const { testing_support::http_fake::script(url(), answers.dump()); }

  testing_support::FakeService service;
};

// Names are compared letter for letter, including case. A header that was not sent gives "", the
// same as one sent with an empty value, and the body and header test relies on this to show that
// no Authorization was sent.
std::string header(const Json& request, std::string_view name) {
  for (const auto& pair : request["headers"])
    if (pair[0].get<std::string>() == name) return pair[1].get<std::string>();
  return "";
}

// Banners are off unless a test asks for them, so by default the push alone settles the outcome.
// The 60 s limit leaves room for a slow machine; the test of a stalled server passes a shorter
// one.
std::shared_ptr<Notifier> pushing(std::optional<NtfySettings> settings, bool banners = false,
                                  std::chrono::milliseconds limit = 60s) {
  return std::make_shared<Notifier>(Notifier::Options{.banners = banners, .limit = limit, .witness = {}},
                                    std::move(settings));
}

// The follow-up's answer, waited for at most 20 s.
bool reached_by(Notifier& notifier, Notification notification) {
  // The promise is shared because the callback keeps its own reference: if the wait below gives up
  // and this function returns, a late answer still has somewhere to go. It also keeps the lambda
  // copyable, which a captured std::promise would not. The callback may run once at most, since a
  // second set_value throws.
  auto promise = std::make_shared<std::promise<bool>>();
  auto answer = promise->get_future();
  notifier.send_then(std::move(notification), [promise](bool reached) { promise->set_value(reached); });
  // The bound turns a lost callback into a failed test instead of a hang. A limit given to the
  // notifier has to stay well below it, or a slow push would be reported here as an answer that
  // never came.
  if (answer.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the follow-up never came";
    return false;
  }
  return answer.get();
}

// Counts lines and not occurrences: a line holding the text twice adds one.
std::size_t count_lines(const testing_support::LogCapture& log, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : log.lines())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// A notify-send stand-in first on PATH: writes its arguments one per line (and its pid) to
// `record`, then runs `then`.
struct StandIn {
  explicit StandIn(const std::string& then) {
    program = home.path() / "bin" / "notify-send";
    record = home.path() / "record";
    fs::create_directories(program.parent_path());
    // The stream is a temporary, closed at the end of this statement. Linux refuses to execute a
    // file that is still open for writing, so the script must be closed before a test launches it.
    std::ofstream(program) << "#!/bin/sh\necho $$ > '" << (home.path() / "pid").string() << "'\nprintf '%s\\n' \"$@\" > '"
                           << record.string() << "'\n"
                           << then << "\n";
    // A newly written file has no execute permission, and without it the notifier could not start
    // the script.
    fs::permissions(program, fs::perms::owner_all);
  }
  std::vector<std::string> arguments() const {
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing_support::TempHome home;
  fs::path program;
  fs::path record;
};

TEST(NtfySettings, FreshTopicsHaveTheirShapeAndUseEveryCharacter) {
  const std::regex shape("^orbrand-[A-Za-z0-9]{32}$");
  std::set<char> used;
  // The 10,000 topics give 320,000 random characters, about 5,160 for each of the 62 possible
  // ones. With an even draw, the chance that one stays unused is negligible, so the count below
  // does not make the test flaky.
  for (int i = 0; i < 10'000; ++i) {
    const std::string topic = orbrand_engine::random_topic();
    ASSERT_TRUE(std::regex_match(topic, shape)) << topic;
    // The first 8 characters are the fixed "orbrand-"; counting them would add the hyphen to the
    // set.
    used.insert(topic.begin() + 8, topic.end());
  }
  // 26 capitals, 26 small letters and 10 digits make 62. A smaller set means that the generator
  // cannot reach part of its alphabet.
  EXPECT_EQ(used.size(), 62u);
}

TEST(NtfySettings, TheServerIsTakenAsGivenWithoutTrailingSlashes) {
  struct Row {
    const char* name;
    std::optional<std::string> given;
    std::string server;
  };
  const Row rows[] = {
      {"absent", std::nullopt, "https://ntfy.sh"},
      {"empty", "", "https://ntfy.sh"},
      {"only white space", " \t\n", "https://ntfy.sh"},
      {"slashes at the end", "https://push.example.no///", "https://push.example.no"},
      {"a path", "http://127.0.0.1:8080/ntfy/", "http://127.0.0.1:8080/ntfy"},
      {"surrounding spaces stay", " https://push.example.no ", " https://push.example.no "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto made = NtfySettings::make(row.given);
    EXPECT_EQ(made.server, row.server);
    EXPECT_TRUE(made.topic.starts_with("orbrand-"));
    EXPECT_EQ(made.token, std::nullopt);
  }
  // The same input twice gives two topics, so the topic is not derived from the server address.
  EXPECT_NE(NtfySettings::make(std::nullopt).topic, NtfySettings::make(std::nullopt).topic);
}

// The setting lives in two places, a row in the store and a copy in the notifier. The steps build
// on one another, and `first`, `second` and `third` are kept to show when the topic survives a
// change and when it is replaced.
TEST(NtfySettings, TurningPushesOnAndOffKeepsStoreAndNotifierAlike) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  testing_support::TempHome home;
  const std::string db = (home.path() / "orbrand.db").string();
  orbrand_store::SharedStore store(MUST(orbrand_store::Store::open(db)));
  Notifier notifier;
  // The lock is a temporary that ends with the expression, so it is not held while change_ntfy
  // works on the same store.
  const auto stored = [&] { return MUST(store.lock()->setting("ntfy")); };
  // Asked of the sqlite3 program and not of the store, so that a deleted row can be told from a
  // row that merely reads as absent.
  const auto rows_in_cli = [&] {
    return testing_support::run({"/usr/bin/sqlite3", db, "SELECT count(*) FROM settings WHERE key = 'ntfy'"}).out;
  };
  using orbrand_engine::notify::change_ntfy;

  // Absent changes nothing.
  EXPECT_EQ(MUST(change_ntfy(store, notifier, std::nullopt, "https://a.example")), std::nullopt);
  EXPECT_EQ(stored(), std::nullopt);

  const auto first = MUST(change_ntfy(store, notifier, true, "https://a.example/"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->server, "https://a.example");
  // The stored text is compared as a string, which fixes the key order and shows that without a
  // token the key is left out, not written as null.
  EXPECT_EQ(stored(), R"({"server":"https://a.example","topic":")" + first->topic + R"("})");
  EXPECT_EQ(notifier.ntfy(), first);

  // A token the stored setting carries stays with the same server, byte for byte.
  auto with_token = *first;
  with_token.token = "tk_1";
  // The token is put in the notifier alone; the row checked above has none. The next call finds it
  // there and writes it to the store, so change_ntfy starts from the notifier's current settings.
  notifier.set_ntfy(with_token);
  EXPECT_EQ(MUST(change_ntfy(store, notifier, true, "https://a.example")), with_token);
  EXPECT_EQ(stored(), R"({"server":"https://a.example","topic":")" + first->topic + R"(","token":"tk_1"})");
  EXPECT_EQ(MUST(change_ntfy(store, notifier, std::nullopt, std::nullopt)), with_token);

  // Another server: a new topic, the token dropped.
  const auto second = MUST(change_ntfy(store, notifier, true, "https://b.example"));
  ASSERT_TRUE(second);
  // Both the topic and the token belong to one server. Carrying the token over would send the
  // first server's credential to the second.
  EXPECT_NE(second->topic, first->topic);
  EXPECT_EQ(second->token, std::nullopt);
  EXPECT_EQ(stored(), R"({"server":"https://b.example","topic":")" + second->topic + R"("})");

  // Off deletes the row, and on again gives a new topic.
  EXPECT_EQ(MUST(change_ntfy(store, notifier, false, std::nullopt)), std::nullopt);
  EXPECT_EQ(rows_in_cli(), "0\n");
  EXPECT_EQ(notifier.ntfy(), std::nullopt);
  const auto third = MUST(change_ntfy(store, notifier, true, "https://b.example"));
  EXPECT_NE(third->topic, second->topic);

  // A store that fails leaves the notifier as it was.
  ASSERT_EQ(testing_support::run({"/usr/bin/sqlite3", db, "DROP TABLE settings"}).exit_code, 0);
  EXPECT_FALSE(change_ntfy(store, notifier, true, "https://c.example").ok());
  EXPECT_FALSE(change_ntfy(store, notifier, false, std::nullopt).ok());
  EXPECT_EQ(notifier.ntfy(), third);
}

TEST(NtfyPush, TheBodyAndHeadersFollowTheNotification) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Ntfy fake;
  ASSERT_TRUE(fake.service.ok()) << fake.service.error();
  testing_support::ScopedEnv page("ORBRAND_PHONE_PAGE", "https://phone.example/p");
  struct Row {
    const char* name;
    std::string path;  // added to the fake's address as the server
    std::optional<std::string> token;
    Notification notification;
    bool paired;
    orbrand_i18n::Lang lang;
    std::string body;  // {server} and {topic} stand for the settings'
  };
  // The expected bodies are whole strings, so key order and the absence of optional keys are
  // checked too. Without a proposal there is no "actions" key. An unpaired phone answers through
  // the reply topic, while a paired one is sent to the phone page with the proposal's id after
  // "#a=".
  const Row rows[] = {
      {"no proposal: four keys", "", std::nullopt, {"Ada", "hello", std::nullopt}, false, orbrand_i18n::Lang::En,
       R"({"topic":"{topic}","title":"Ada","message":"hello","tags":["robot"]})"},
      {"unpaired: Approve and Reject to the reply topic", "", std::nullopt, {"Ada", "Waiting", "p-1"}, false,
       orbrand_i18n::Lang::En,
       R"({"topic":"{topic}","title":"Ada","message":"Waiting","tags":["robot"],"actions":[)"
       R"({"action":"http","label":"Approve","url":"{server}/{topic}-reply","method":"POST","body":"approve p-1","clear":true},)"
       R"({"action":"http","label":"Reject","url":"{server}/{topic}-reply","method":"POST","body":"reject p-1","clear":true}]})"},
      {"unpaired in Norwegian", "/push", std::nullopt, {"Ada", "Venter", "p-2"}, false, orbrand_i18n::Lang::Nb,
       R"({"topic":"{topic}","title":"Ada","message":"Venter","tags":["robot"],"actions":[)"
       R"({"action":"http","label":"Godkjenn","url":"{server}/{topic}-reply","method":"POST","body":"approve p-2","clear":true},)"
       R"({"action":"http","label":"Avvis","url":"{server}/{topic}-reply","method":"POST","body":"reject p-2","clear":true}]})"},
      {"paired: the phone page and one Open button", "", "tk_1", {"Ada", "Waiting", "p-3"}, true,
       orbrand_i18n::Lang::En,
       R"({"topic":"{topic}","title":"Ada","message":"Waiting","tags":["robot"],"click":"https://phone.example/p#a=p-3",)"
       R"("actions":[{"action":"view","label":"Open","url":"https://phone.example/p#a=p-3","clear":true}]})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The fake outlives the rows, so its record is emptied for each; otherwise the count of one
    // request below would fail from the second row on.
    testing_support::http_fake::reset(fake.url());
    const auto lang = orbrand_i18n::CURRENT.get();
    orbrand_i18n::CURRENT.set(row.lang);
    const NtfySettings settings{fake.url() + row.path, orbrand_engine::random_topic(), row.token};
    auto notifier = pushing(settings);
    notifier->paired() = row.paired;
    const auto sent = notifier->publish(settings, row.notification);
    // The language is global to the process. It is put back before the assertion, because a
    // failing ASSERT returns at once and would leave later tests in Norwegian.
    orbrand_i18n::CURRENT.set(lang);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();

    const auto got = fake.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["method"], "POST");
    // The push goes to the server's own address with the topic in the body, not in the path. A
    // server without a path is requested as "/", and one ending in "/push" as "/push".
    EXPECT_EQ(got[0]["path"], row.path.empty() ? "/" : row.path);
    std::string want = row.body;
    // Each mark is replaced until none is left, which ends because the values do not contain the
    // marks. In the Norwegian row "{server}/{topic}-reply" becomes the fake's address, then
    // "/push/", the topic and "-reply".
    for (const auto& [mark, value] : {std::pair{std::string("{server}"), settings.server},
                                      std::pair{std::string("{topic}"), settings.topic}})
      for (auto at = want.find(mark); at != std::string::npos; at = want.find(mark))
        want.replace(at, mark.size(), value);
    EXPECT_EQ(got[0]["body"], want);
    EXPECT_EQ(header(got[0], "Content-Type"), "application/json");
    EXPECT_EQ(header(got[0], "Authorization"), row.token ? "Bearer " + *row.token : "");
  }
}

TEST(NtfyPush, KeptConnectionsAreNotInheritedByChildren) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Ntfy fake;
  ASSERT_TRUE(fake.service.ok()) << fake.service.error();
  const NtfySettings settings{fake.url(), "orbrand-t", std::nullopt};
  auto notifier = pushing(settings);
  // A push has to go out first, so that there is an open connection to inspect.
  MUST(notifier->publish(settings, {"Ada", "m", std::nullopt}));
  std::size_t sockets = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = fs::read_symlink(entry.path(), error);
    // /proc shows a socket as a link to "socket:[number]". A descriptor may close between the
    // listing and this read, so a link that cannot be read is passed over.
    if (error || !target.string().starts_with("socket:")) continue;
    ++sockets;
    const int fd = std::stoi(entry.path().filename().string());
    // Without close-on-exec, a program started by this process, such as notify-send, would inherit
    // the connection and could hold it open after the notifier had closed it.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
  }
  EXPECT_GT(sockets, 0u);  // the kept connection to the fake
}

TEST(NtfyPush, ThePhonePageIsReadAtEveryUse) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Ntfy fake;
  ASSERT_TRUE(fake.service.ok()) << fake.service.error();
  const NtfySettings settings{fake.url(), "orbrand-x", std::nullopt};
  auto notifier = pushing(settings);
  notifier->paired() = true;
  // The page is set, then unset, then not valid UTF-8; the last two fall back to the built-in
  // page. One notifier serves all three, so a value remembered from its construction or its first
  // push would fail here.
  const char* pages[] = {"https://one.example/p", nullptr, "\xff"};
  std::vector<std::string> clicks;
  for (const char* page : pages) {
    testing_support::ScopedEnv env("ORBRAND_PHONE_PAGE", page);
    MUST(notifier->publish(settings, {"Ada", "m", "p-9"}));
  }
  for (const auto& request : fake.requests()) clicks.push_back(Json::parse(request["body"].get<std::string>())["click"]);
  EXPECT_EQ(clicks, (std::vector<std::string>{"https://one.example/p#a=p-9", "https://orbrand.no/orbrand/phone#a=p-9",
                                              "https://orbrand.no/orbrand/phone#a=p-9"}));
}

TEST(NtfyPush, WhatTheServerAnswersDecidesAndEachFailureWarnsOnce) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Ntfy fake({"--token", "tk_good"});
  ASSERT_TRUE(fake.service.ok()) << fake.service.error();
  struct Row {
    const char* name;
    std::string server;
    std::optional<std::string> token;
    Json answers;  // scripted before the push
    bool ok;
    // Tells a push that the server turned down, 1, from one that did not get as far as the server,
    // 0.
    std::size_t requests;  // what reached the fake
  };
  // The malformed addresses carry the live fake's port, so zero requests there shows that the push
  // was held back, not that nobody was listening.
  const std::string port = std::to_string(fake.service.port());
  // An empty `answers` leaves the fake to judge the token itself: 200 for tk_good, 401 for tk_bad.
  // The token with a line break must be refused before sending, since what follows the break would
  // become a header line of its own.
  const Row rows[] = {
      {"200", fake.url(), "tk_good", Json::array(), true, 1},
      {"204", fake.url(), "tk_good", Json::array({{{"status", 204}}}), true, 1},
      {"403", fake.url(), "tk_good", Json::array({{{"status", 403}, {"json", {{"error", "forbidden"}}}}}), false, 1},
      {"500", fake.url(), "tk_good", Json::array({{{"status", 500}}}), false, 1},
      {"a wrong token: 401", fake.url(), "tk_bad", Json::array(), false, 1},
      {"a stall past the limit", fake.url(), "tk_good", Json::array({{{"status", 200}, {"delay", 30}}}), false, 1},
      {"a token with a line feed", fake.url(), "tk_good\r\nX-Evil: 1", Json::array(), false, 0},
      {"a refused connection", "http://127.0.0.1:" + std::to_string(testing_support::unused_port()), "tk_good", Json::array(), false, 0},
      {"no scheme", "127.0.0.1:" + port, "tk_good", Json::array(), false, 0},
      {"a space", "http://127.0.0.1:" + port + " /x", "tk_good", Json::array(), false, 0},
      {"Unicode", "http://ntfy.\xc3\xb8rbrand.example", "tk_good", Json::array(), false, 0},
      {"another scheme", "file:///etc/passwd", "tk_good", Json::array(), false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::LogCapture log("orbrand_engine", 64);
    testing_support::http_fake::reset(fake.url());
    if (!row.answers.empty()) fake.script(row.answers);
    // The limit lies between the scripted 30 s delay, which it must cut short, and the 60 s that
    // reached_by waits.
    auto notifier = pushing(NtfySettings{row.server, "orbrand-t", row.token}, false, 10s);
    EXPECT_EQ(reached_by(*notifier, {"Ada", "hello", "p-1"}), row.ok);
    EXPECT_EQ(count_lines(log, "ntfy: "), row.ok ? 0u : 1u);
    // A failure is logged without the token. The row with a line break in its token is covered as
    // well, as that token begins with the same text.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("tk_good"), std::string::npos) << line;
    EXPECT_EQ(fake.requests().size(), row.requests);
  }
}

TEST(NtfyPush, OddTextArrivesRepairedAndWhole) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Ntfy fake;
  ASSERT_TRUE(fake.service.ok()) << fake.service.error();
  const NtfySettings settings{fake.url(), "orbrand-t", std::nullopt};
  auto notifier = pushing(settings);
  const std::string big(1 << 20, 'x');
  // The byte ff cannot occur in UTF-8, and a final c3 opens a two-byte character that never comes.
  // Each is replaced by U+FFFD, the bytes ef bf bd, while the control character, quotes and
  // backslash survive the trip through JSON unchanged.
  const Notification cases[] = {
      {"bad \xff title", "line\nwith\tcontrols\x01 and \"quotes\" \\ and \xc3", std::nullopt},
      {"Ada", big, std::nullopt},
  };
  for (const auto& sent : cases) MUST(notifier->publish(settings, sent));
  const auto got = fake.requests();
  ASSERT_EQ(got.size(), 2u);
  const auto first = Json::parse(got[0]["body"].get<std::string>());
  EXPECT_EQ(first["title"], "bad \xef\xbf\xbd title");
  EXPECT_EQ(first["message"], "line\nwith\tcontrols\x01 and \"quotes\" \\ and \xef\xbf\xbd");
  EXPECT_EQ(Json::parse(got[1]["body"].get<std::string>())["message"].get<std::string>().size(), big.size());
}

TEST(Notifier, ReachedIsTrueOnlyWhenTheBannerShowedOrThePushArrived) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Ntfy fake;
  ASSERT_TRUE(fake.service.ok()) << fake.service.error();
  enum class Banner { shown, failing, missing };
  enum class Push { on, off, failing };
  struct Row {
    Banner banner;
    Push push;
    bool reached;
  };
  // These are all nine pairings of three banner outcomes with three push outcomes. The user counts
  // as reached when the banner is shown or the push is on, so false is left for the four rows
  // where neither holds.
  const Row rows[] = {
      {Banner::shown, Push::on, true},        {Banner::shown, Push::off, true},
      {Banner::shown, Push::failing, true},   {Banner::failing, Push::on, true},
      {Banner::failing, Push::off, false},    {Banner::failing, Push::failing, false},
      {Banner::missing, Push::on, true},      {Banner::missing, Push::off, false},
      {Banner::missing, Push::failing, false},
  };
  for (const auto& row : rows) {
    // The trace prints the enumerators as numbers in declaration order: "banner 1, push 2" is a
    // failing banner with a failing push.
    SCOPED_TRACE(testing::Message() << "banner " << static_cast<int>(row.banner) << ", push "
                                    << static_cast<int>(row.push));
    StandIn stand_in(row.banner == Banner::shown ? "exit 0" : "exit 1");
    if (row.banner == Banner::missing) fs::remove(stand_in.program);
    testing_support::ScopedEnv path("PATH", (stand_in.home.path() / "bin").c_str());
    testing_support::ScopedEnv user_home("HOME", stand_in.home.path().c_str());
    testing_support::http_fake::reset(fake.url());
    if (row.push == Push::failing) fake.script(Json::array({{{"status", 500}}}));
    std::optional<NtfySettings> settings;
    if (row.push != Push::off) settings = NtfySettings{fake.url(), "orbrand-t", std::nullopt};
    auto notifier = pushing(settings, true);
    EXPECT_EQ(reached_by(*notifier, {"Ada", "Waiting for you: Mail", "p-1"}), row.reached);
    // A banner that was shown does not save the push: the request goes out in both cases.
    EXPECT_EQ(fake.requests().size(), row.push == Push::off ? 0u : 1u);
    // A removed program leaves no record to read. The failing one does, since it writes its
    // arguments before exiting with 1.
    if (row.banner != Banner::missing) {
      EXPECT_EQ(stand_in.arguments(), (std::vector<std::string>{"-a", "Orbrand", "--", "Ada", "Waiting for you: Mail"}));
    }
  }
}

TEST(Notifier, BannerArgumentsAreNeverReadAsOptionsAndStayWithinBounds) {
  StandIn stand_in("exit 0");
  testing_support::ScopedEnv path("PATH", (stand_in.home.path() / "bin").c_str());
  struct Row {
    const char* name;
    std::string title;
    std::string message;
    std::string want_title;
    std::string want_message;
  };
  // The "--" before the title ends the options, so "--help" is shown as text. In the message,
  // markup characters become entities and a backslash is doubled: the literal here is a backslash
  // and an n, not a line feed. The strings with a NUL are built with a length, or they would stop
  // at it, and it must be replaced because a program argument ends at its first NUL.
  const Row rows[] = {
      {"a title like an option", "--help", "-u critical", "--help", "-u critical"},
      {"markup and backslashes", "Ada", "<b>5 & 6</b> \\n", "Ada", "&lt;b&gt;5 &amp; 6&lt;/b&gt; \\\\n"},
      {"invalid UTF-8 and NUL", std::string("A\xff", 2), std::string("m\0x", 3), "A\xef\xbf\xbd", "m\xef\xbf\xbdx"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(orbrand_engine::notify::system_notification(row.title, row.message));
    EXPECT_EQ(stand_in.arguments(), (std::vector<std::string>{"-a", "Orbrand", "--", row.want_title, row.want_message}));
  }
  // A megabyte of text is cut to a banner's size rather than refused by the kernel.
  EXPECT_TRUE(orbrand_engine::notify::system_notification("Ada", std::string(1 << 20, 'y')));
  const auto args = stand_in.arguments();
  // The message is the fifth argument, after "-a", "Orbrand", "--" and the title. The assertion
  // keeps the index 4 below from reading past the end.
  ASSERT_EQ(args.size(), 5u);
  EXPECT_LT(args[4].size(), 20'000u);
  EXPECT_TRUE(args[4].ends_with("…"));
}

TEST(Notifier, AHungBannerIsKilledAndReapedAtTheLimit) {
  // With exec, sleep takes over the shell's process, so the recorded pid is that of the process
  // which hangs. Without it, killing the shell would leave sleep running.
  StandIn stand_in("exec sleep 60");
  testing_support::ScopedEnv path("PATH", (stand_in.home.path() / "bin:/usr/bin:/bin").c_str());
  EXPECT_FALSE(orbrand_engine::notify::system_notification("Ada", "m", 300ms));
  std::ifstream in(stand_in.home.path() / "pid");
  pid_t pid = 0;
  in >> pid;
  // If the pid file was not written, `pid` stays 0, and kill with 0 addresses the caller's own
  // process group instead of one process.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and merely asks whether the process exists. A killed child that
  // nobody waited for would still answer.
  EXPECT_EQ(::kill(pid, 0), -1);  // gone, and reaped: no zombie answers either
  EXPECT_EQ(errno, ESRCH);
}

TEST(Notifier, SendToPhonePushesWithoutABannerAndNeverHoldsTheCaller) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Ntfy fake;
  ASSERT_TRUE(fake.service.ok()) << fake.service.error();
  StandIn stand_in("exit 0");
  testing_support::ScopedEnv path("PATH", (stand_in.home.path() / "bin").c_str());
  auto notifier = pushing(NtfySettings{fake.url(), "orbrand-t", std::nullopt}, true);

  // The server holds the push for two seconds; the caller goes on at once.
  fake.script(Json::array({{{"status", 200}, {"delay", 2}}}));
  auto promise = std::make_shared<std::promise<bool>>();
  auto answer = promise->get_future();
  notifier->send_then({"Ada", "slow", std::nullopt}, [promise](bool reached) { promise->set_value(reached); });
  // A wait of zero only looks. The fake holds its answer for two seconds, so a result that was
  // ready here would mean that send_then had blocked the caller.
  EXPECT_NE(answer.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  // The first notification showed a banner and left a record. It is removed so that a record found
  // below can only come from send_to_phone.
  fs::remove(stand_in.record);

  notifier->send_to_phone({"Ada", "from the phone", std::nullopt});
  // send_to_phone takes no callback, so waiting for the notifier to become idle is how the test
  // knows that the push is over and that no banner is still on its way.
  ASSERT_TRUE(notifier->wait_idle(60s));
  EXPECT_FALSE(fs::exists(stand_in.record));
  const auto got = fake.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Json::parse(got[1]["body"].get<std::string>())["message"], "from the phone");
}

TEST(Notifier, ABurstIsDeliveredWholeAndLeavesNoThreadBehind) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Ntfy fake;
  ASSERT_TRUE(fake.service.ok()) << fake.service.error();
  auto notifier = pushing(NtfySettings{fake.url(), "orbrand-t", std::nullopt});
  (void)notifier->publish(*notifier->ntfy(), {"warm", "up", std::nullopt});  // the share handle
  testing_support::http_fake::reset(fake.url());
  // Counted after the warm-up push, so that whatever the first push sets up for good belongs to
  // the baseline and is not taken for a leftover of the burst.
  const auto before = testing_support::own_resources().threads;
  for (int i = 0; i < 200; ++i) notifier->send_to_phone({"Ada", "n" + std::to_string(i), std::nullopt});
  ASSERT_TRUE(notifier->wait_idle(60s));
  // Pushes may arrive in any order, and a set ignores both order and repeats. A size of 200 means
  // that each of n0 to n199 arrived at least once.
  std::set<std::string> messages;
  for (const auto& request : fake.requests())
    messages.insert(Json::parse(request["body"].get<std::string>())["message"].get<std::string>());
  EXPECT_EQ(messages.size(), 200u);
  // A detached thread leaves the count a moment after it said it was done.
  for (int i = 0; i < 6000 && testing_support::own_resources().threads > before; ++i) std::this_thread::sleep_for(10ms);
  // The loop above gives threads up to 6000 steps of 10 ms, 60 s in all, to end. The count must
  // then equal the baseline exactly.
  EXPECT_EQ(testing_support::own_resources().threads, before);
}

TEST(Notifier, BannersAreOffOnlyForExactlyOff) {
  struct Row {
    const char* value;
    bool banners;
  };
  // The comparison is exact, so another case, a trailing space or an empty value leaves banners
  // on. A mistyped setting thus errs towards showing notifications.
  const Row rows[] = {{nullptr, true}, {"off", false}, {"OFF", true}, {"off ", true}, {"no", true}, {"", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    testing_support::ScopedEnv env("ORBRAND_NOTIFY", row.value);
    // `make` takes the banner choice from the environment, unlike `pushing`, which passes it in.
    // The variable must therefore be set before this line.
    const auto notifier = Notifier::make(std::nullopt);
    EXPECT_EQ(notifier->banners(), row.banners);
    EXPECT_EQ(notifier->presence().load(), 0u);
    EXPECT_FALSE(notifier->paired().load());
  }
}

}  // namespace
