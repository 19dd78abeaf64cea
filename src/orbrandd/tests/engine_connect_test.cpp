// Connecting and disconnecting a bot's services through the started engine on a temporary home:
// service doubles in place of the sign-ins and the services' checks, the memory vault (and once
// the Secret Service on a private bus, read back with secret-tool), the real store, and what each
// change leaves behind: rows, vault items, audit entries, the thread notice, the `connections`
// event and a fresh agent. Then creating, changing and deleting bots with their running parts,
// a real Chromium among them.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "engine_doubles.hpp"
#include "orbrand_engine/vendra.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_browser/browser.hpp"
#include "orbrand_engine/browsers.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/engine_adapter.hpp"
#include "orbrandd/engine_operations.hpp"
#include "orbrand_ipc/sites.hpp"
#include "orbrandd/runtime.hpp"
#include "store_impl.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/keyring_session.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using orbrandd::Engine;
using orbrandd::MailAccount;
using orbrandd::PastedToken;
using orbrandd::PendingSignIn;
using orbrandd::Provider;
using orbrandd::SignInTokens;
using orbrandd_test::StubSession;
namespace fs = std::filesystem;

// A sign-in that finishes with what the test hands it, or at once with a fixed outcome.
class FakePending final : public PendingSignIn {
 public:
  explicit FakePending(std::string url) : url_(std::move(url)) {}
  const std::string& url() const override { return url_; }
  // The limit the caller passes is ignored: the double waits at most 60 seconds of its own. The
  // predicate is tested before the wait, so an outcome released earlier is returned at once. A
  // cancel wins over an outcome when both are there, and the outcome is copied out, not taken.
  base::Result<SignInTokens> finish(std::chrono::seconds) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return outcome_.has_value() || cancelled_; });
    if (cancelled_) return base::fail("cancelled");
    if (!outcome_) return base::fail("the sign-in timed out");
    return *outcome_;
  }
  // The flag stays set, so a finish that starts after the cancel fails at once too, instead of
  // waiting for an outcome.
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  // It may come before or after finish begins: the outcome is kept under the lock and the waiter
  // is woken. A second release would replace the first outcome.
  void release(base::Result<SignInTokens> outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    changed_.notify_all();
  }

 private:
  std::string url_;
  // Guards outcome_ and cancelled_, which the test's thread and the one in finish both touch. url_
  // is set by the constructor and not changed again, so url() reads it without the lock.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<base::Result<SignInTokens>> outcome_;
  bool cancelled_ = false;
};

// The services as the test sets them up. Sign-ins finish at once with `tokens` unless `hold`.
class FakeServices final : public orbrandd::ConnectServices {
 public:
  // The providers whose OAuth client counts as set up. It starts empty, so a test of a browser
  // sign-in must fill it first, or connect refuses before begin is reached.
  std::set<Provider> clients;
  std::optional<base::Result<SignInTokens>> tokens = base::Result<SignInTokens>(SignInTokens{"access-1", "refresh-1"});
  // Maps an access token to the address its profile reports, for Google and Microsoft alike. A
  // token that is not listed, such as access-9, makes the profile call fail with "no profile".
  std::map<std::string, std::string> addresses{{"access-1", "kari@gmail.com"}, {"access-2", "kari@work.no"}};
  base::Result<std::vector<MailAccount>> mail = std::vector<MailAccount>{{"Privat", {"kari@privat.no"}}, {"Jobb", {}}};
  // Two tokens lead to the login kari-work on purpose: pasting ghp_three after ghp_two changes the
  // token while the account stays the same.
  std::map<std::string, std::string> logins{{"ghp_one", "kari"}, {"ghp_two", "kari-work"}, {"ghp_three", "kari-work"}};

  // Held by begin while it adds to `begun` and `pendings`. The tests read both lists without it,
  // which works because they do so after connect has returned the URL that begin made.
  std::mutex mutex;
  std::vector<std::pair<Provider, std::vector<std::string>>> begun;
  std::vector<std::shared_ptr<FakePending>> pendings;
  // Set to true, it leaves new sign-ins open until the test releases them through `pendings` or
  // the engine cancels them.
  bool hold = false;
  bool mail_here = true;

  bool has_client(Provider provider) const override { return clients.contains(provider); }
  // Records what was asked for, then makes a sign-in whose address carries its number. The request
  // is added first, so the size is already 1 for the first one and its URL ends in /1. The outcome
  // is released before the engine gets the object, so its finish need not wait.
  base::Result<std::unique_ptr<PendingSignIn>> begin(Provider provider, const std::vector<std::string>& scopes) override {
    std::lock_guard lock(mutex);
    begun.emplace_back(provider, scopes);
    auto pending = std::make_shared<FakePending>("https://sign-in.example/" + std::to_string(begun.size()));
    if (!hold && tokens) pending->release(*tokens);
    pendings.push_back(pending);
    // The engine owns what it is handed; the test keeps its own view through `pendings`.
    struct View final : PendingSignIn {
      // Shared with `pendings`, so the test can still release or inspect a sign-in whatever the
      // engine does with the unique_ptr it was given.
      std::shared_ptr<FakePending> inner;
      const std::string& url() const override { return inner->url(); }
      base::Result<SignInTokens> finish(std::chrono::seconds limit) override { return inner->finish(limit); }
      void cancel() override { inner->cancel(); }
    };
    auto view = std::make_unique<View>();
    view->inner = pending;
    return std::unique_ptr<PendingSignIn>(std::move(view));
  }
  base::Result<std::string> gmail_profile_address(const std::string& access) override { return address(access); }
  base::Result<std::string> outlook_profile_address(const std::string& access) override { return address(access); }
  bool mail_available() const override { return mail_here; }
  base::Result<std::vector<MailAccount>> mail_accounts() override { return mail; }
  base::Result<std::string> github_profile_login(const std::string& token) override {
    auto found = logins.find(token);
    if (found == logins.end()) return base::fail("Bad credentials");
    return found->second;
  }
  // Length is the whole check: a text of 64 characters is taken as the token, unchanged and
  // without a URL, and anything else is refused.
  base::Result<PastedToken> workspace_parse_pasted(const std::string& pasted) override {
    if (pasted.size() != 64) return base::fail("not a token");
    return PastedToken{std::nullopt, pasted};
  }
  base::Result<void> workspace_try_token(const std::string&, const std::optional<std::string>&) override { return {}; }
  base::Result<PastedToken> vendra_parse_pasted(const std::string& pasted) override {
    const auto token_at = pasted.find("VENDRA_TOKEN=");
    if (token_at != std::string::npos) {
      const auto url_at = pasted.find("VENDRA_URL=");
      std::optional<std::string> url;
      if (url_at != std::string::npos) url = pasted.substr(url_at + 11, pasted.find('\n', url_at) - url_at - 11);
      return PastedToken{url, pasted.substr(token_at + 13)};
    }
    if (pasted.starts_with("vat_")) return PastedToken{std::nullopt, pasted};
    return base::fail("nothing to read");
  }
  // The URL is part of the account name, so the same token at another address is another account.
  // The test of replaced items depends on that.
  base::Result<std::string> vendra_whoami(const std::string& url, const std::string& token) override {
    if (token != "vat_good") return base::fail("the token was refused");
    return "kari at " + url;
  }

 private:
  // Shared by the Gmail and Outlook lookups, so which provider asks makes no difference; the
  // access token alone decides the address.
  base::Result<std::string> address(const std::string& access) {
    auto found = addresses.find(access);
    if (found == addresses.end()) return base::fail("no profile");
    return found->second;
  }
};

// The text and error flag of one notice in a bot's thread, comparable so that a whole list can be
// checked in one expectation.
struct Notice {
  std::string text;
  bool is_error = false;
  friend bool operator==(const Notice&, const Notice&) = default;
};
// GoogleTest prints values with this operator, so a failed comparison shows the text and whether
// it was an error instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Notice& n) { return out << (n.is_error ? "error: " : "") << n.text; }

// One audit entry reduced to what the tests compare. Unlike Notice, the flag here is true for
// success.
struct Audit {
  std::string detail;
  bool ok = false;
  friend bool operator==(const Audit&, const Audit&) = default;
};
std::ostream& operator<<(std::ostream& out, const Audit& a) { return out << (a.ok ? "ok: " : "failed: ") << a.detail; }

// A started engine on its own temporary home with two bots. Members are built in the order they
// are declared, and that order matters: `file` needs `home`, and the environment must be in place
// before `runtime` starts threads. The second bot is there to share accounts with the first, which
// decides whether a vault item may go.
struct World {
  testing_support::TempHome home;
  // Set before the runtime's threads start, so none of them reads the environment meanwhile.
  testing_support::ScopedEnv vault_env;
  fs::path file = home.path() / "orbrand.db";
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::string bot, other;
  std::shared_ptr<Engine> engine;
  // Empty until the constructor has an engine to subscribe to. The subscription then lasts for the
  // whole test, and drain and connections_events both read from it.
  std::optional<base::Broadcast<orbrandd::EventLine>::Receiver> events;
  // Handed to the stub session that live() makes, which counts its shutdowns here. It is atomic
  // because the engine may end the session on another thread than the one that reads the count.
  std::atomic<int> shutdowns{0};

  // True selects the memory vault. False passes no value for ORBRAND_VAULT, which is how the
  // keyring test gets an engine that writes to the Secret Service.
  explicit World(bool memory_vault = true) : vault_env("ORBRAND_VAULT", memory_vault ? "memory" : nullptr) {
    // The language is one setting for the whole process and the tests compare full sentences, so
    // each World starts from English, whatever an earlier test left.
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    auto store = MUST(orbrand_store::Store::open(file));
    bot = MUST(store.create_bot({.name = "Post", .agent = orbrand_ipc::AgentKind::Claude})).id;
    other = MUST(store.create_bot({.name = "Andre"})).id;
    orbrandd::StartOptions options;
    options.services = services;
    // The store moves into the engine here. From now on the tests must reach it through
    // with_store, or read the database file from outside.
    auto start = Engine::start(home.path(), std::move(store), std::move(options));
    engine = MUST(runtime.block_on(std::move(start)));
    events.emplace(engine->channels().events.subscribe());
  }
  // The engine is stopped and released while the runtime still stands, and the runtime is left
  // last. The shutdown may be the second one, since a test that checks stopping calls it too.
  ~World() {
    engine->shutdown();
    engine.reset();
    runtime.leave();
  }

  // The bot gets a live agent that is idle (not in a run).
  void live() {
    // Puts a stub session and a freshly issued gateway token in the engine's table of live agents,
    // replacing an entry the bot already had. No run is set, so the engine sees an agent it may
    // end at once.
    engine->live().lock()->insert_or_assign(
        bot, orbrandd::Live{std::make_shared<StubSession>(shutdowns), engine->gateway().issue(bot)});
  }
  // True when the stub was shut down exactly once and the bot has no live entry left. It looks for
  // the end of the old agent, not for the start of a new one. The count runs over the whole World,
  // so a second live() followed by a second shutdown would make this false.
  bool agent_restarted() { return shutdowns.load() == 1 && !engine->live().lock()->contains(bot); }

  // connect returns while the rest of the sign-in goes on in the background; this waits until no
  // attempt is open. The ASSERT leaves this helper and not the test, so after a timeout the test's
  // later checks still run.
  void settle() { ASSERT_TRUE(engine->attempts().wait_idle(60s)); }

  // Connector to account for one bot. The map sorts by connector, so expected values need not
  // follow the order in which the store lists the rows.
  std::map<std::string, std::string> rows(const std::string& of) {
    std::map<std::string, std::string> out;
    for (auto& c : MUST(engine->connections(of))) out[c.connector] = c.account;
    return out;
  }
  // Writes the row straight into the store, past connect: no vault item, audit entry, notice or
  // event comes with it. Tests use it to set up a starting state that does not disturb their
  // counts.
  void set_row(const std::string& of, const std::string& connector, const std::string& account) {
    MUST(engine->with_store([&](orbrand_store::Store& s) { return s.set_connection(of, connector, account); }));
  }
  // No value means the vault has no such item; a vault that fails ends in MUST instead, so the two
  // cannot be mistaken for each other.
  std::optional<std::string> item(std::string_view service, std::string_view account) {
    return MUST(engine->vault()->get(service, account));
  }
  // Reads the database file with the sqlite3 program, so it sees what has been committed and not
  // merely what the engine holds. Entries come oldest first, which makes back() the newest.
  // Entries that belong to no bot are left out.
  std::vector<Audit> audits() {
    const auto run = testing_support::run(
        {"/usr/bin/sqlite3", "-json", file.string(),
         "SELECT detail, ok FROM audit_log WHERE kind = 'connection' AND bot_id IS NOT NULL ORDER BY id"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<Audit> out;
    // With no matching row sqlite3 prints no array at all, and parsing that output would throw. It
    // is therefore taken as an empty list.
    if (run.out.find('[') == std::string::npos) return out;
    for (const auto& row : Json::parse(run.out)) out.push_back({row["detail"], row["ok"] == 1});
    return out;
  }
  // Keeps the order the store gives and skips thread items of other kinds, so runs or messages in
  // the thread do not disturb the comparison.
  std::vector<Notice> notices(const std::string& of) {
    std::vector<Notice> out;
    for (const auto& item : MUST(engine->with_store([&](orbrand_store::Store& s) { return s.items(of, std::nullopt, 100); })))
      if (const auto* n = std::get_if<tavik_core::model::Notice>(&item.content)) out.push_back({n->text, n->is_error});
    return out;
  }
  // The events sent since the last call, by name, with the `connections` events' lists.
  std::vector<Json> drain() {
    // Takes what is waiting and does not block, so an event sent later from a background thread
    // can be missed; settle first or poll. What was received is gone from the subscription, and
    // things that carry no event line are skipped.
    std::vector<Json> out;
    std::vector<base::Broadcast<orbrandd::EventLine>::Received> got;
    events->try_receive_all(got);
    for (const auto& one : got)
      if (const auto* line = std::get_if<orbrandd::EventLine>(&one)) out.push_back(Json::parse(**line));
    return out;
  }
  // Counts by draining, so a second call starts from zero and events of other names are thrown
  // away with the rest. A test that needs those must call drain itself.
  int connections_events() {
    int n = 0;
    for (const auto& e : drain()) n += e["event"] == "connections";
    return n;
  }
};

// The service names under which the vault keeps its items; the account is the other half of the
// key. Outlook uses the Microsoft name, while Teams has one of its own, no.orbrand.teams.
constexpr const char* google = "no.orbrand.google";
constexpr const char* microsoft = "no.orbrand.microsoft";
constexpr const char* github = "no.orbrand.github";

// A connector that is no service is refused by name, with the services there are, in the
// daemon's language; a service that only a pasted token connects says so instead.
TEST(Connect, UnknownServicesChangeNothing) {
  // Both entry points are tried with the same words, since each lists its own services: seven for
  // connect, three for connect_token. GMAIL is among the refused words because the match is exact
  // in case.
  World w;
  const std::string services = "(applemail, github, gmail, outlook, teams, vendra, workspace)";
  for (const char* id : {"dropbox", "", "GMAIL", "testpost"}) {
    SCOPED_TRACE(id);
    const std::string refused = std::string("«") + id + "» is not a service " + services;
    EXPECT_EQ(w.engine->connect(w.bot, id).error().to_string(), "connect: " + refused);
    EXPECT_EQ(w.engine->connect_token(w.bot, id, "ghp_one").error().to_string(),
              std::string("connect_token: «") + id + "» is not a service that takes a token (github, vendra, workspace)");
  }
  // Norwegian is set just around the call and put back before the text is compared. The comparison
  // still finds Norwegian, so the message is made when connect fails, not when it is printed.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  const auto norwegian = w.engine->connect(w.bot, "dropbox");
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  EXPECT_EQ(norwegian.error().to_string(), "connect: «dropbox» er ikke en tjeneste " + services);
  // gmail is a service, but one that signs in through a browser, so it gets the same refusal from
  // connect_token as an unknown word.
  EXPECT_EQ(w.engine->connect_token(w.bot, "gmail", "ghp_one").error().to_string(),
            "connect_token: «gmail» is not a service that takes a token (github, vendra, workspace)");
  EXPECT_EQ(w.engine->connect(w.bot, "vendra").error().to_string(),
            "paste what Vendra's API token page gives you: the VENDRA_URL and VENDRA_TOKEN lines, or the token alone");
  EXPECT_TRUE(w.engine->connect(w.bot, "workspace").error().to_string().starts_with("paste the client Tavik Workspace"));
  EXPECT_TRUE(w.rows(w.bot).empty());
  EXPECT_TRUE(w.audits().empty());
  EXPECT_TRUE(w.drain().empty());
  EXPECT_TRUE(w.services->begun.empty());
  // disconnect takes any word: one the bot has no connection under removes nothing and is ok,
  // with the connections event every disconnect sends.
  for (const char* id : {"dropbox", "", "GMAIL"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(w.engine->disconnect(w.bot, id).ok());
    // Counting drains the subscription, so the expected number is 1 in each round and does not add
    // up.
    EXPECT_EQ(w.connections_events(), 1);
  }
  EXPECT_TRUE(w.rows(w.bot).empty());
  EXPECT_TRUE(w.audits().empty());
}

// The refusal must name the exact file to put in the daemon's home, so the path is built from this
// World's temporary directory. The expectations below also hold that a refusal made this early
// never begins a sign-in, writes no audit entry and sends no event.
TEST(Connect, SignInWithoutItsClientFileIsNotSetUp) {
  World w;
  // Each Microsoft service names the permissions its own sign-in asks for, in both languages.
  const struct {
    const char* id;
    orbrand_i18n::Lang lang;
    const char* begins;
    const char* permissions;
    fs::path file;
  } cases[] = {
      {"gmail", orbrand_i18n::Lang::En, "Google sign-in is not set up. Make an OAuth client", "",
       w.home.path() / "google.json"},
      {"outlook", orbrand_i18n::Lang::En, "Microsoft sign-in is not set up.",
       "the permissions Mail.ReadWrite, Mail.Send, Calendars.ReadWrite, User.Read, offline_access, and put",
       w.home.path() / "microsoft.json"},
      {"teams", orbrand_i18n::Lang::En, "Microsoft sign-in is not set up.",
       "the permissions Chat.ReadWrite, User.Read, offline_access, and put", w.home.path() / "microsoft.json"},
      {"outlook", orbrand_i18n::Lang::Nb, "Innlogging med Microsoft er ikke satt opp.",
       "tillatelsene Mail.ReadWrite, Mail.Send, Calendars.ReadWrite, User.Read, offline_access, og legg",
       w.home.path() / "microsoft.json"},
      {"teams", orbrand_i18n::Lang::Nb, "Innlogging med Microsoft er ikke satt opp.",
       "tillatelsene Chat.ReadWrite, User.Read, offline_access, og legg", w.home.path() / "microsoft.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::string(c.lang.code()));
    orbrand_i18n::CURRENT.set(c.lang);
    const auto text = w.engine->connect(w.bot, c.id).error().to_string();
    EXPECT_TRUE(text.starts_with(c.begins)) << text;
    EXPECT_NE(text.find(c.permissions), std::string::npos) << text;
    EXPECT_NE(text.find(c.file.string()), std::string::npos) << text;
  }
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  // Google's client set up does not set up Microsoft's.
  w.services->clients = {Provider::Google};
  // Outlook and Teams share Microsoft's client, so with Google alone in `clients` Teams is still
  // refused.
  EXPECT_TRUE(w.engine->connect(w.bot, "teams").error().to_string().starts_with("Microsoft sign-in is not set up."));
  EXPECT_TRUE(w.services->begun.empty());
  EXPECT_TRUE(w.audits().empty());
  EXPECT_EQ(w.connections_events(), 0);
}

// A vault item belongs to an account, not to a bot. Here two bots point at one Outlook item, and
// it must outlive the first bot's move to Gmail and go with the second's.
TEST(Connect, GmailReplacesOutlookAndDeletesItsItemOnlyWhenUnused) {
  World w;
  w.services->clients = {Provider::Google, Provider::Microsoft};
  // Both bots work as the same Outlook account.
  w.set_row(w.bot, "outlook", "kari@work.no");
  w.set_row(w.other, "outlook", "kari@work.no");
  MUST(w.engine->vault()->set(microsoft, "kari@work.no", "old refresh"));
  w.live();

  EXPECT_EQ(MUST(w.engine->connect(w.bot, "gmail")), "https://sign-in.example/1");
  w.settle();
  ASSERT_EQ(w.services->begun.size(), 1u);
  EXPECT_EQ(w.services->begun[0].first, Provider::Google);
  EXPECT_EQ(w.services->begun[0].second,
            (std::vector<std::string>{"https://www.googleapis.com/auth/gmail.modify",
                                      "https://www.googleapis.com/auth/calendar.events"}));
  EXPECT_EQ(w.rows(w.bot), (std::map<std::string, std::string>{{"gmail", "kari@gmail.com"}}));
  // What is stored is the refresh token; the access token served to look up the address.
  EXPECT_EQ(w.item(google, "kari@gmail.com"), "refresh-1");
  EXPECT_EQ(w.item(microsoft, "kari@work.no"), "old refresh") << "the other bot still uses it";
  EXPECT_EQ(w.audits(), (std::vector<Audit>{{"✓ Connected to Gmail as kari@gmail.com", true}}));
  EXPECT_EQ(w.notices(w.bot), (std::vector<Notice>{{"✓ Connected to Gmail as kari@gmail.com", false}}));
  EXPECT_EQ(w.connections_events(), 1);
  EXPECT_TRUE(w.agent_restarted());

  // The other bot now leaves Outlook too: its item goes.
  MUST(w.engine->connect(w.other, "gmail"));
  w.settle();
  EXPECT_EQ(w.rows(w.other), (std::map<std::string, std::string>{{"gmail", "kari@gmail.com"}}));
  // No row names this account any longer, so its item is deleted. Both bots now share the Gmail
  // item instead.
  EXPECT_EQ(w.item(microsoft, "kari@work.no"), std::nullopt);
}

TEST(Connect, OutlookAndTeamsSignIns) {
  World w;
  w.services->clients = {Provider::Microsoft};
  w.services->tokens = SignInTokens{"access-2", "refresh-2"};
  w.set_row(w.bot, "gmail", "kari@gmail.com");
  w.set_row(w.bot, "applemail", "Mail");
  MUST(w.engine->vault()->set(google, "kari@gmail.com", "google refresh"));

  EXPECT_EQ(MUST(w.engine->connect(w.bot, "outlook")), "https://sign-in.example/1");
  w.settle();
  EXPECT_EQ(w.rows(w.bot), (std::map<std::string, std::string>{{"outlook", "kari@work.no"}}))
      << "one mail connection: Gmail and Mail on Mac go";
  // No other bot has a row for this Gmail account, so its item goes along with the row.
  EXPECT_EQ(w.item(google, "kari@gmail.com"), std::nullopt);
  EXPECT_EQ(w.item(microsoft, "kari@work.no"), "refresh-2");

  // Teams stands beside Outlook.
  MUST(w.engine->connect(w.bot, "teams"));
  w.settle();
  EXPECT_EQ(w.services->begun[1].second, (std::vector<std::string>{"offline_access", "User.Read", "Chat.ReadWrite"}));
  EXPECT_EQ(w.services->begun[0].second, (std::vector<std::string>{"offline_access", "User.Read", "Mail.ReadWrite",
                                                                   "Mail.Send", "Calendars.ReadWrite"}));
  EXPECT_EQ(w.rows(w.bot), (std::map<std::string, std::string>{{"outlook", "kari@work.no"}, {"teams", "kari@work.no"}}));
  // The same account appears under two service names, one item each, so taking away Teams need not
  // touch the token Outlook uses.
  EXPECT_EQ(w.item("no.orbrand.teams", "kari@work.no"), "refresh-2");
  EXPECT_EQ(w.item(microsoft, "kari@work.no"), "refresh-2");
  EXPECT_EQ(w.audits().back(), (Audit{"✓ Connected to Teams as kari@work.no", true}));
}

// The failures come at different points: a token pair without the lasting half, a sign-in that
// returns an error, and a good pair whose profile lookup fails. The result must be the same for
// each.
TEST(Connect, FailedSignInsLeaveNoRowAndNoItem) {
  const struct {
    const char* name;
    base::Result<SignInTokens> outcome;
    const char* text;
  } cases[] = {
      {"no refresh token", SignInTokens{"access-1", std::nullopt},
       "The Gmail connection failed: Gmail gave no lasting access; try again"},
      {"timed out", base::fail("the sign-in timed out"), "The Gmail connection failed: the sign-in timed out"},
      {"no profile", SignInTokens{"access-9", "refresh-9"}, "The Gmail connection failed: no profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World for each case keeps the lists exact: one audit entry, one notice and one
    // shutdown belong to this failure.
    World w;
    w.services->clients = {Provider::Google};
    w.services->tokens = c.outcome;
    w.set_row(w.bot, "outlook", "kari@work.no");
    w.live();
    MUST(w.engine->connect(w.bot, "gmail"));
    w.settle();
    // The old mail connection is still there: it is replaced after the new sign-in has succeeded,
    // not when it begins. Removing it earlier would leave the bot without mail after a timeout.
    EXPECT_EQ(w.rows(w.bot), (std::map<std::string, std::string>{{"outlook", "kari@work.no"}}));
    EXPECT_EQ(w.item(google, "kari@gmail.com"), std::nullopt);
    EXPECT_EQ(w.audits(), (std::vector<Audit>{{c.text, false}}));
    EXPECT_EQ(w.notices(w.bot), (std::vector<Notice>{{c.text, true}}));
    EXPECT_EQ(w.connections_events(), 1);
    // A failed sign-in ends the idle agent as well.
    EXPECT_TRUE(w.agent_restarted());
  }
}

// Two sign-ins for one bot and service are open together. The second does not cancel the first,
// and the row follows the order in which they finish, not the order in which they began.
TEST(Connect, SignInsFinishOnTheirOwnAndEachIsIndependent) {
  World w;
  w.services->clients = {Provider::Google};
  w.services->hold = true;
  EXPECT_EQ(MUST(w.engine->connect(w.bot, "gmail")), "https://sign-in.example/1");
  EXPECT_EQ(MUST(w.engine->connect(w.bot, "gmail")), "https://sign-in.example/2");
  EXPECT_FALSE(w.engine->attempts().wait_idle(100ms)) << "both wait for their browser";
  EXPECT_TRUE(w.rows(w.bot).empty());

  w.services->pendings[1]->release(SignInTokens{"access-2", "refresh-2"});
  // settle cannot be used here, since the first sign-in is still open and the attempts would not
  // become idle. The loop polls instead, at most 600 times 50 ms, or 30 seconds.
  for (int i = 0; i < 600 && w.rows(w.bot).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.rows(w.bot), (std::map<std::string, std::string>{{"gmail", "kari@work.no"}}));
  w.services->pendings[0]->release(SignInTokens{"access-1", "refresh-1"});
  w.settle();
  EXPECT_EQ(w.rows(w.bot), (std::map<std::string, std::string>{{"gmail", "kari@gmail.com"}})) << "the last one wins";

  // A stop does not wait ten minutes for a browser: the waiting sign-in is cancelled.
  MUST(w.engine->connect(w.bot, "gmail"));
  // The third sign-in is still held and nobody releases it, so the shutdown has to cancel it.
  // World's destructor calls shutdown once more on the stopped engine.
  w.engine->shutdown();
  EXPECT_TRUE(w.engine->connect(w.bot, "gmail").error().to_string().find("stopping") != std::string::npos);
}

TEST(Connect, MailOnMac) {
  World w;
  w.set_row(w.bot, "gmail", "kari@gmail.com");
  MUST(w.engine->vault()->set(google, "kari@gmail.com", "google refresh"));
  // Mail is there but has no account. This is found out in the background, so it ends as a notice
  // and an audit entry, and the Gmail row and its item stay as they were.
  w.services->mail = std::vector<MailAccount>{};
  EXPECT_EQ(MUST(w.engine->connect(w.bot, "applemail")), "");
  w.settle();
  const std::string none =
      "The Mail on Mac connection failed: Mail has no account set up. Add your mail account in Mail first.";
  EXPECT_EQ(w.rows(w.bot), (std::map<std::string, std::string>{{"gmail", "kari@gmail.com"}}));
  EXPECT_EQ(w.notices(w.bot), (std::vector<Notice>{{none, true}}));
  EXPECT_EQ(w.audits(), (std::vector<Audit>{{none, false}}));

  w.services->mail = std::vector<MailAccount>{{"Privat", {"kari@privat.no"}}, {"Jobb", {"kari@jobb.no"}}};
  // The agent is made live after the failed attempt, because a failure ends an idle agent too. The
  // shutdown checked below can then come from the successful connection alone.
  w.live();
  EXPECT_EQ(MUST(w.engine->connect(w.bot, "applemail")), "");
  w.settle();
  const std::string connected = "✓ Connected to Mail on Mac as Privat, Jobb";
  // The row's account is the fixed word Mail, while the notice names the accounts found, Privat
  // and Jobb. No token is involved, so there is no vault item to look for.
  EXPECT_EQ(w.rows(w.bot), (std::map<std::string, std::string>{{"applemail", "Mail"}}));
  EXPECT_EQ(w.item(google, "kari@gmail.com"), std::nullopt);
  EXPECT_EQ(w.notices(w.bot).back(), (Notice{connected, false}));
  EXPECT_EQ(w.audits().back(), (Audit{connected, true}));
  // Nothing was drained before this, so the two events are one for the failed attempt and one for
  // the connection.
  EXPECT_EQ(w.connections_events(), 2);
  EXPECT_TRUE(w.agent_restarted());

  // An unknown bot is refused by connect itself; there is no thread in which a notice could be
  // put.
  EXPECT_EQ(w.engine->connect("no-such-bot", "applemail").error().to_string(), "no bot no-such-bot");

  // A system without Mail refuses at once and changes nothing.
  w.services->mail_here = false;
  EXPECT_EQ(w.engine->connect(w.bot, "applemail").error().to_string(), "Mail on Mac is not available on this system");
  w.settle();
  EXPECT_EQ(w.rows(w.bot), (std::map<std::string, std::string>{{"applemail", "Mail"}}));
  EXPECT_EQ(w.notices(w.bot).back(), (Notice{connected, false}));
  EXPECT_EQ(w.audits().back(), (Audit{connected, true}));
}

// For GitHub, connect hands out the page where a token is made and begins no sign-in. The
// connection itself comes with connect_token, which finishes before it returns, so this test needs
// no settle.
TEST(Connect, GitHubTokenPageAndTokens) {
  World w;
  EXPECT_EQ(MUST(w.engine->connect(w.bot, "github")),
            "https://github.com/settings/personal-access-tokens/new?name=Orbrand&description=For%20a%20Orbrand%20bot"
            "&expires_in=90&issues=write&pull_requests=read&contents=read&metadata=read");
  EXPECT_EQ(w.engine->connect("no-such-bot", "github").error().to_string(), "no bot no-such-bot");
  w.live();

  // The double looks the token up exactly as it gets it, so the call succeeds only because the
  // spaces and the line break are trimmed first. The stored item is the trimmed token.
  EXPECT_EQ(MUST(w.engine->connect_token(w.bot, "github", "  ghp_one\n")), "kari");
  EXPECT_EQ(w.item(github, "kari"), "ghp_one");
  EXPECT_EQ(w.notices(w.bot), (std::vector<Notice>{{"✓ Connected to GitHub as kari", false}}));
  EXPECT_EQ(w.connections_events(), 1);
  EXPECT_TRUE(w.agent_restarted());

  // A new login replaces the row and its old item goes, as no other bot uses it.
  EXPECT_EQ(MUST(w.engine->connect_token(w.bot, "github", "ghp_two")), "kari-work");
  EXPECT_EQ(w.rows(w.bot), (std::map<std::string, std::string>{{"github", "kari-work"}}));
  EXPECT_EQ(w.item(github, "kari"), std::nullopt);
  // The same login again keeps its item, with the new token.
  EXPECT_EQ(MUST(w.engine->connect_token(w.bot, "github", "ghp_three")), "kari-work");
  // The account before and after is kari-work. The item must be overwritten and not also deleted
  // as the old one, or the bot would be left with a row and no token.
  EXPECT_EQ(w.item(github, "kari-work"), "ghp_three");
  // A login another bot still uses keeps its item when this bot moves on.
  w.set_row(w.other, "github", "kari-work");
  MUST(w.engine->connect_token(w.bot, "github", "ghp_one"));
  EXPECT_EQ(w.item(github, "kari-work"), "ghp_three");

  // A refused token: the text returned and audited, nothing else.
  const auto before = w.notices(w.bot).size();
  w.drain();
  EXPECT_EQ(w.engine->connect_token(w.bot, "github", "ghp_bad").error().to_string(),
            "The GitHub connection failed: Bad credentials");
  EXPECT_EQ(w.audits().back(), (Audit{"The GitHub connection failed: Bad credentials", false}));
  // The caller gets the error as the answer, so no notice is put in the thread. A browser sign-in
  // that fails later has no caller left to tell and does write one.
  EXPECT_EQ(w.notices(w.bot).size(), before);
  EXPECT_EQ(w.connections_events(), 0);
  EXPECT_EQ(w.rows(w.bot), (std::map<std::string, std::string>{{"github", "kari"}}));
  EXPECT_EQ(w.engine->connect_token("no-such-bot", "github", "ghp_one").error().to_string(), "no bot no-such-bot");
}

TEST(Connect, VendraAndWorkspaceTokens) {
  World w;
  // The count before the first attempt, so that the next check shows exactly one new entry for the
  // refused paste.
  const auto audits_before = w.audits().size();
  // Without a URL and not linked.
  const std::string no_url = "The Vendra connection failed: say which Vendra: paste the VENDRA_URL line too";
  // The token would be accepted, but the paste names no address and this home has no Vendra
  // settings to take one from.
  EXPECT_EQ(w.engine->connect_token(w.bot, "vendra", "vat_good").error().to_string(), no_url);
  EXPECT_EQ(w.audits().size(), audits_before + 1);
  EXPECT_EQ(w.audits().back(), (Audit{no_url, false}));
  EXPECT_TRUE(w.notices(w.bot).empty());
  EXPECT_TRUE(w.engine->connect_token(w.bot, "vendra", "junk").error().to_string().starts_with(
      "The Vendra connection failed: "));
  EXPECT_EQ(w.engine->connect_token(w.bot, "vendra", "VENDRA_URL=https://v.example\nVENDRA_TOKEN=vat_bad")
                .error()
                .to_string(),
            "The Vendra connection failed: the token was refused");

  // With the URL pasted, then with the linked service's.
  EXPECT_EQ(MUST(w.engine->connect_token(w.bot, "vendra", "VENDRA_URL=https://v.example\nVENDRA_TOKEN=vat_good")),
            "kari at https://v.example");
  // The item holds the address together with the token, as JSON, so the connection does not depend
  // on settings that may change later.
  EXPECT_EQ(Json::parse(w.item("no.orbrand.vendra-api", "kari at https://v.example").value()),
            (Json{{"url", "https://v.example"}, {"token", "vat_good"}}));
  MUST(orbrand_engine::vendra::write_settings(w.home.path(), {"https://linked.example", "d", "n"}));
  EXPECT_EQ(MUST(w.engine->connect_token(w.bot, "vendra", "vat_good")), "kari at https://linked.example");
  EXPECT_EQ(w.item("no.orbrand.vendra-api", "kari at https://v.example"), std::nullopt);

  // Tavik Workspace.
  EXPECT_EQ(w.engine->connect_token(w.bot, "workspace", "short").error().to_string(),
            "The Tavik Workspace connection failed: paste the client Tavik Workspace paired (Settings → Agents & "
            "MCP): the token of 64 characters, or the configuration it copies");
  // 64 characters is what the double's parser accepts; the letter does not matter.
  const std::string token(64, 'a');
  // The account is the fixed name of the service, as the token names no person. It is both the
  // row's account and the key of the vault item.
  EXPECT_EQ(MUST(w.engine->connect_token(w.bot, "workspace", token)), "Tavik Workspace");
  EXPECT_EQ(w.rows(w.bot)["workspace"], "Tavik Workspace");
  EXPECT_EQ(Json::parse(w.item("no.orbrand.workspace", "Tavik Workspace").value())["token"], token);
  const std::string connected =
      "✓ Connected to Tavik Workspace: the bot can give coding tasks there, each after you approve it";
  EXPECT_EQ(w.notices(w.bot).back(), (Notice{connected, false}));
  EXPECT_EQ(w.audits().back(), (Audit{connected, true}));
}

// A store that refuses the new row after the vault took the secret: the error is told, the item
// written stays.
TEST(Connect, AStoreErrorAfterTheVaultKeepsTheItem) {
  World w;
  w.services->clients = {Provider::Google};
  // A trigger added from outside the daemon makes SQLite abort the insertion of a connection row.
  // The other tables still work, which is why the notice about it can be stored.
  const auto run = testing_support::run({"/usr/bin/sqlite3", w.file.string()},
                                        "CREATE TRIGGER no_rows BEFORE INSERT ON connections "
                                        "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // connect_token returns the store's text as it is, without "The GitHub connection failed:"
  // before it. The background sign-in below puts its prefix on the same text.
  EXPECT_EQ(w.engine->connect_token(w.bot, "github", "ghp_one").error().to_string(), "the disk is full");
  EXPECT_EQ(w.item(github, "kari"), "ghp_one");
  MUST(w.engine->connect(w.bot, "gmail"));
  w.settle();
  EXPECT_EQ(w.item(google, "kari@gmail.com"), "refresh-1");
  EXPECT_TRUE(w.rows(w.bot).empty());
  EXPECT_EQ(w.notices(w.bot), (std::vector<Notice>{{"The Gmail connection failed: the disk is full", true}}));
}

// Disconnecting what is not there succeeds without a trace except the event. For real rows the
// entry and the notice share one text, built from the connector's id and the account, as in
// "Disconnected from github (kari)".
TEST(Disconnect, RowsItemsAuditAndNotice) {
  World w;
  // Nothing connected: success and the event, no audit entry.
  MUST(w.engine->disconnect(w.bot, "gmail"));
  EXPECT_EQ(w.connections_events(), 1);
  EXPECT_TRUE(w.audits().empty());
  EXPECT_TRUE(w.notices(w.bot).empty());

  w.set_row(w.bot, "applemail", "Mail");
  w.set_row(w.bot, "github", "kari");
  w.set_row(w.other, "github", "kari");
  w.set_row(w.bot, "gmail", "kari@gmail.com");
  MUST(w.engine->vault()->set(github, "kari", "ghp_one"));
  MUST(w.engine->vault()->set(google, "kari@gmail.com", "refresh"));
  w.live();
  MUST(w.engine->disconnect(w.bot, "applemail"));
  // Checked after the first disconnect, while the count is 1. The later ones find no live agent to
  // end.
  EXPECT_TRUE(w.agent_restarted());
  MUST(w.engine->disconnect(w.bot, "github"));
  EXPECT_EQ(w.item(github, "kari"), "ghp_one") << "the other bot uses it";
  MUST(w.engine->disconnect(w.bot, "gmail"));
  EXPECT_EQ(w.item(google, "kari@gmail.com"), std::nullopt);
  EXPECT_TRUE(w.rows(w.bot).empty());
  EXPECT_EQ(w.audits(), (std::vector<Audit>{{"Disconnected from applemail (Mail)", true},
                                            {"Disconnected from github (kari)", true},
                                            {"Disconnected from gmail (kari@gmail.com)", true}}));
  EXPECT_EQ(w.notices(w.bot), (std::vector<Notice>{{"Disconnected from applemail (Mail)", false},
                                                   {"Disconnected from github (kari)", false},
                                                   {"Disconnected from gmail (kari@gmail.com)", false}}));
  // The event from the start of the test was already counted and drained, so three disconnects
  // give three.
  EXPECT_EQ(w.connections_events(), 3);
}

// A stop between the change of a connection and its audit entry: whatever commit of the store's
// connection the daemon is stopped before (every commit from it on refused, as a kill leaves the
// file), the bot's row and its "connected" or "disconnected" entry are there together or not at all.
TEST(Connect, AStopAtAnyCommitLeavesEachConnectionChangeWithItsEntry) {
  // One kind of change to be stopped at each of its commits: how to prepare the World, what to do,
  // and how to recognise that it happened.
  struct Case {
    const char* name;
    std::function<void(World&)> before;
    std::function<void(World&)> change;
    const char* entry;  // the beginning of the entry's detail
    bool row_after;     // whether the change leaves the row
  };
  const Case cases[] = {
      {"a pasted token", [](World&) {}, [](World& w) { (void)w.engine->connect_token(w.bot, "github", "ghp_one"); },
       "✓ Connected to GitHub", true},
      {"a disconnection", [](World& w) { w.set_row(w.bot, "github", "kari"); },
       [](World& w) { (void)w.engine->disconnect(w.bot, "github"); }, "Disconnected from github", false},
  };
  // Counts the commits of the store's connection, refusing each from the `cut`-th on (none: all go).
  struct Commits {
    // The number of the first commit to refuse, counted from 1. With 2, the first commit goes
    // through and the second and later ones are refused.
    std::optional<int> cut;
    int asked = 0;
    // SQLite calls this when a commit is about to be made, and an answer other than zero turns the
    // commit into a rollback. It is static because SQLite takes a plain function and hands back
    // the pointer given at registration.
    static int hook(void* self) {
      auto& me = *static_cast<Commits*>(self);
      return ++me.asked >= me.cut.value_or(me.asked + 1) ? 1 : 0;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int commits = 0;
    // The round with 0 refuses nothing and learns how many commits the change makes; the bound is
    // read anew after it. With 2 commits the rounds 1, 2 and 3 follow, and the last is past the
    // end, so the change goes through whole.
    for (int cut = 0; cut <= commits + 1; ++cut) {
      SCOPED_TRACE("cut at commit " + std::to_string(cut));
      World w;
      // Runs before the hook is set, so the commits of the preparation are neither counted nor
      // refused.
      c.before(w);
      Commits counted{cut == 0 ? std::nullopt : std::optional<int>(cut)};
      sqlite3* db = w.engine->with_store(
          [](orbrand_store::Store& store) { return orbrand_store::detail::StoreAccess::connection(store); });
      // The hook belongs to this one SQLite connection, so it must be the store's own. It is set
      // and removed inside with_store, as other uses of the store are.
      w.engine->with_store([&](orbrand_store::Store&) { sqlite3_commit_hook(db, &Commits::hook, &counted); });
      c.change(w);
      // `counted` is destroyed before the World is, so a commit during shutdown would reach a dead
      // object if the hook stayed. Removing it also lets the checks below use the store freely.
      w.engine->with_store([&](orbrand_store::Store&) { sqlite3_commit_hook(db, nullptr, nullptr); });
      if (cut == 0) commits = counted.asked;
      // True when the change took effect: the row is there after a connection, or gone after a
      // disconnection. The entry must then exist once, and otherwise not at all.
      const bool changed = w.rows(w.bot).contains("github") == c.row_after;
      int entries = 0;
      for (const Audit& audit : w.audits()) entries += audit.detail.starts_with(c.entry);
      EXPECT_EQ(entries, changed ? 1 : 0);
    }
    // Without this, a hook that was never called would let the loop pass with nothing tested.
    EXPECT_GT(commits, 0);
  }
}

TEST(Connect, TheConnectionsEventCarriesTheBotsList) {
  World w;
  w.set_row(w.bot, "github", "kari");
  // set_row sends no event, so the single event below comes from this call, and its list must be
  // read from the store at that moment.
  w.engine->connections_changed(w.bot);
  const auto events = w.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["bot"], w.bot);
  ASSERT_EQ(events[0]["connections"].size(), 1u);
  EXPECT_EQ(events[0]["connections"][0]["connector"], "github");
  EXPECT_EQ(events[0]["connections"][0]["account"], "kari");
}

// The requests reach the engine through the daemon's adapter.
TEST(Connect, RequestsThroughTheAdapter) {
  World w;
  auto operations = orbrandd::engine_operations(w.engine);
  EXPECT_EQ(MUST(operations->connect(w.bot, "github")).substr(0, 19), "https://github.com/");
  EXPECT_EQ(MUST(operations->connect_token(w.bot, "github", "ghp_one")), "kari");
  EXPECT_EQ(MUST(operations->connections(w.bot)).size(), 1u);
  MUST(operations->disconnect(w.bot, "github"));
  EXPECT_TRUE(MUST(operations->connections(w.bot)).empty());
  const auto made = MUST(operations->create_bot({.name = "Ny"}));
  EXPECT_EQ(MUST(operations->update_bot(made.id, {.role = "Hjelper"})).role, "Hjelper");
  MUST(operations->delete_bot(made.id));
  for (const auto& listed : MUST(w.engine->with_store([](orbrand_store::Store& s) { return s.bots(); })))
    EXPECT_NE(listed.id, made.id) << "archived";
}

// The Secret Service on a private bus with a GNOME keyring: what the engine stores and deletes is
// what secret-tool reads with the vault's attributes.
TEST(ConnectKeyring, GitHubTokensAndDisconnectInTheKeyring) {
  REQUIRE_KEYRING_PROGRAMS();
  // Declared before the World, so the private bus is up before the engine starts and is taken down
  // after the engine has stopped.
  testing_support::KeyringSession keyring;
  ASSERT_TRUE(keyring.ok()) << keyring.error();
  World w(false);
  // Reads the keyring from a separate program, by the same service and account the vault uses as
  // its key. When there is no such item, secret-tool exits with a code other than zero.
  auto lookup = [&](const char* account) {
    return keyring.secret_tool({"lookup", "service", github, "account", account});
  };
  EXPECT_EQ(MUST(w.engine->connect_token(w.bot, "github", "ghp_one")), "kari");
  EXPECT_EQ(lookup("kari").out, "ghp_one");
  EXPECT_EQ(MUST(w.engine->connect_token(w.bot, "github", "ghp_two")), "kari-work");
  EXPECT_EQ(lookup("kari-work").out, "ghp_two");
  EXPECT_NE(lookup("kari").exit_code, 0) << "the old login's item is gone";
  MUST(w.engine->disconnect(w.bot, "github"));
  EXPECT_NE(lookup("kari-work").exit_code, 0);
  EXPECT_TRUE(w.rows(w.bot).empty());
  EXPECT_EQ(w.audits().back(), (Audit{"Disconnected from github (kari-work)", true}));
}

// --- bots ---------------------------------------------------------------------------------------

std::vector<std::string> event_names(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["event"]);
  return out;
}

TEST(Bots, CreateAnnouncesTheBotOrNothing) {
  World w;
  // A name of spaces alone counts as no name, and the refusal must not announce a bot.
  EXPECT_EQ(w.engine->create_bot({.name = "  "}).error().to_string(), "a bot needs a name");
  EXPECT_TRUE(w.drain().empty());
  const auto made = MUST(w.engine->create_bot({.name = "Regnskap", .role = "Fører bilag"}));
  const auto events = w.drain();
  ASSERT_EQ(event_names(events), std::vector<std::string>{"bot"});
  EXPECT_EQ(events[0]["bot"]["id"], made.id);
  EXPECT_EQ(events[0]["bot"]["name"], "Regnskap");
}

TEST(Bots, UpdateChecksTheModelAgainstTheAgent) {
  // One World serves the whole table, so the cases build on each other: an accepted patch is the
  // state in which the next one is judged.
  World w;  // the bot runs Claude Code
  const struct {
    // The model is an optional inside an optional: an empty outer one leaves the model alone,
    // while an outer one holding an empty inner one clears it. The last case uses this to go back
    // to Claude without a model.
    orbrand_ipc::BotPatch patch;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {{.model = std::optional<std::string>("anthropic/claude-sonnet-4")}, nullptr},
      {{.model = std::optional<std::string>("openai/gpt")},
       "Claude Code can only use Anthropic's models, not openai/gpt"},
      {{.model = std::optional<std::string>("sonnet")}, nullptr},
      {{.model = std::optional<std::string>("anthropic/claude-sonnet-4")}, nullptr},
      // The stored Anthropic model is checked against the new agent.
      {{.agent = orbrand_ipc::AgentKind::Grok}, "Grok Build can only use xAI's models, not anthropic/claude-sonnet-4"},
      {{.model = std::optional<std::string>("xai/grok-4"), .agent = orbrand_ipc::AgentKind::Grok}, nullptr},
      {{.model = std::optional<std::string>("anthropic/x"), .agent = orbrand_ipc::AgentKind::Tavik}, nullptr},
      {{.model = std::optional<std::optional<std::string>>(std::in_place, std::nullopt), .agent = orbrand_ipc::AgentKind::Claude},
       nullptr},
  };
  for (const auto& c : cases) {
    // The whole bot is kept, so a refusal can be shown to have changed none of its fields, not
    // just the model. Agent and model are checked as they would be together: Grok alone is refused
    // because of the stored model, Grok with xai/grok-4 is accepted.
    const auto before = MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.bot(w.bot); }));
    w.drain();
    auto updated = w.engine->update_bot(w.bot, c.patch);
    if (c.refusal) {
      EXPECT_EQ(updated.error().to_string(), c.refusal);
      EXPECT_EQ(MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.bot(w.bot); })), before);
      EXPECT_TRUE(w.drain().empty());
    } else {
      ASSERT_TRUE(updated.ok()) << updated.error().to_string();
      EXPECT_EQ(event_names(w.drain()), std::vector<std::string>{"bot"});
    }
  }
  EXPECT_EQ(w.engine->update_bot("no-such-bot", {.role = "x"}).error().to_string(), "no bot no-such-bot");
}

TEST(Bots, UpdateRefusesABadSiteListAndStoresAGoodOne) {
  World w;
  // The refusal is taken from the site parser itself, so the engine is held to passing on the
  // parser's text and the wording is not repeated here.
  const auto refusal = orbrand_ipc::parse_sites("nrk.no:vg.no").error().to_string();
  EXPECT_NE(refusal.find("nrk.no:vg.no"), std::string::npos) << refusal;
  w.drain();
  EXPECT_EQ(w.engine->update_bot(w.bot, {.browser_domains = std::vector<std::string>{"nrk.no", "no"}}).error().to_string(),
            orbrand_ipc::parse_sites("nrk.no,no").error().to_string());
  EXPECT_EQ(w.engine->update_bot(w.bot, {.browser_domains = std::vector<std::string>{"nrk.no:vg.no"}}).error().to_string(),
            refusal);
  EXPECT_TRUE(w.drain().empty());
  // One wrong entry refuses the whole list: nrk.no, given beside the wrong "no", was not stored
  // either.
  EXPECT_TRUE(MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.bot(w.bot); })).browser_domains.empty());
  const auto updated = MUST(w.engine->update_bot(
      w.bot, {.browser_domains = std::vector<std::string>{"https://www.nrk.no/nyheter", "*.vg.no", "nrk.no"}}));
  EXPECT_EQ(updated.browser_domains, (std::vector<std::string>{"nrk.no", "vg.no"}));
  EXPECT_EQ(w.engine->browsers()->running(w.bot), nullptr) << "no browser is started";
}

// An update ends the idle agent when it changes its name, role, instructions, agent or model.
// Budget, policy, sites and mail alias are changed beneath a running agent.
TEST(Bots, WhatRestartsTheAgent) {
  const struct {
    const char* name;
    orbrand_ipc::BotPatch patch;
    bool restarts;
  } cases[] = {
      {"daily budget", {.daily_budget_usd = std::optional<double>(2.5)}, false},
      {"policy and sites", {.policy = orbrand_policy::Policy{}, .browser_domains = std::vector<std::string>{"nrk.no"}},
       false},
      {"mail alias", {.mail_alias = std::optional<std::string>("post@example.no")}, false},
      {"instructions", {.instructions = "Svar kort."}, true},
      {"name", {.name = "Posten"}, true},
      {"role", {.role = "Sekretær"}, true},
      {"agent", {.agent = orbrand_ipc::AgentKind::Tavik}, true},
      {"model", {.model = std::optional<std::string>("sonnet")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.live();
    MUST(w.engine->update_bot(w.bot, c.patch));
    EXPECT_EQ(event_names(w.drain()), std::vector<std::string>{"bot"});
    EXPECT_EQ(w.agent_restarted(), c.restarts);
    // agent_restarted is false both for an agent left alone and for one shut down twice; the count
    // tells the two apart.
    EXPECT_EQ(w.shutdowns.load(), c.restarts ? 1 : 0);
  }
  // A bot in a run keeps its agent until the run ends.
  World w;
  w.live();
  // Marks the bot as busy without starting a run. The same change of instructions ended the idle
  // agent above, so the run is the only difference.
  w.engine->shared()->set_run(w.bot, "run-1");
  MUST(w.engine->update_bot(w.bot, {.instructions = "Svar kort."}));
  EXPECT_EQ(w.shutdowns.load(), 0);
  EXPECT_TRUE(w.engine->live().lock()->contains(w.bot));
}

TEST(Bots, SitesReachTheOpenBrowser) {
  REQUIRE_PROGRAM("/usr/lib/chromium/chromium");
  // Before the engine's threads read the environment.
  testing_support::ScopedEnv fonts("FONTCONFIG_PATH", "/etc/fonts");
  World w;
  const auto program = (testing_support::source_dir() / "tests/peers/chromium").string();
  // Chromium is given two minutes to answer first: a busy machine starts it slowly, and the row times nothing.
  orbrand_browser::LaunchOptions options;
  options.attempts = 1200;
  options.cdp.call_limit = std::chrono::minutes(2);
  auto browser =
      MUST(orbrand_browser::Browser::launch(program, w.home.path() / "browsers" / w.bot, {"nrk.no"}, {}, options));
  // The test launches the browser itself and hands it over, so the engine treats it as the bot's
  // open browser while the test keeps a pointer to look at.
  w.engine->browsers()->adopt(w.bot, browser);
  MUST(w.engine->update_bot(w.bot, {.browser_domains = std::vector<std::string>{"vg.no", "*.nrk.no"}}));
  // The new list reached this same browser object: nrk.no alone became vg.no and nrk.no, in the
  // order given and without the "*.".
  EXPECT_EQ(browser->domains(), (std::vector<std::string>{"vg.no", "nrk.no"}));
  // The announcement comes from the runtime after the update's own event.
  std::vector<std::string> names;
  Json announced;
  // The event comes from another thread, so the loop polls: 2400 times 50 ms is two minutes. The
  // names are gathered on the way, as the order of the events is checked afterwards.
  for (int i = 0; i < 2400 && announced.is_null(); ++i) {
    for (auto& e : w.drain()) {
      names.push_back(e["event"]);
      if (e["event"] == "browser") announced = e;
    }
    if (announced.is_null()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(announced.is_null()) << ::testing::PrintToString(names);
  EXPECT_EQ(names.front(), "bot");
  EXPECT_EQ(announced["bot"], w.bot);
  EXPECT_EQ(announced["state"]["open"], true);

  // Deleting the bot closes its browser.
  MUST(w.engine->delete_bot(w.bot));
  // The test's own pointer keeps the object alive after the engine let it go; -1 says that there
  // is no process behind it any more.
  EXPECT_EQ(browser->pid(), -1);
  EXPECT_EQ(w.engine->browsers()->running(w.bot), nullptr);
}

TEST(Bots, DeleteEndsEverythingAndArchives) {
  World w;
  w.live();
  // The bot is in a run: the run ends with the bot, not at the daemon's next start.
  const auto run = MUST(w.engine->with_store([&](orbrand_store::Store& s) -> base::Result<std::string> {
    // TRY passes a failed lookup on as the lambda's own error, which is why the return type is
    // written out.
    return s.start_run(TRY(s.bot(w.bot)), "manual");
  }));
  // The run is in the store and is also the bot's current one in the engine's shared state. The
  // delete has to clear both.
  w.engine->shared()->set_run(w.bot, run);
  // Every connector on the list, and one routine.
  for (const char* c : {"vendra", "workspace", "github", "teams", "applemail", "outlook", "gmail"})
    w.set_row(w.bot, c, std::string(c) == "applemail" ? "Mail" : "kari");
  MUST(w.engine->vault()->set(google, "kari", "refresh"));
  MUST(w.engine->vault()->set(github, "kari", "ghp_one"));
  const auto routine = MUST(w.engine->with_store([&](orbrand_store::Store& s) {
    return s.create_routine(w.bot, "Morgen", "Les posten", tavik_core::orchestration::Interval{30}, std::nullopt, "user");
  }));
  // Drops what came before, so the names checked at the end belong to the delete.
  w.drain();

  MUST(w.engine->delete_bot(w.bot));
  EXPECT_EQ(w.shutdowns.load(), 1);
  EXPECT_FALSE(w.engine->live().lock()->contains(w.bot));
  EXPECT_EQ(w.engine->shared()->run_of(w.bot), std::nullopt);
  const auto ended = MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.run_info(run); }));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->ended_at);
  EXPECT_EQ(MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.run_for_trigger("manual"); }))->status,
            "interrupted");
  EXPECT_TRUE(w.rows(w.bot).empty());
  EXPECT_EQ(w.item(google, "kari"), std::nullopt);
  EXPECT_EQ(w.item(github, "kari"), std::nullopt);
  std::vector<std::string> order;
  // "Disconnected from " is 18 characters, so the search starts at the connector's first letter
  // and finds the space after it. "Disconnected from gmail (kari)" is cut at 23 and gives
  // "Disconnected from gmail".
  for (const auto& a : w.audits()) order.push_back(a.detail.substr(0, a.detail.find(' ', 18)));
  // The rows were set in exactly the opposite order, so this is the engine's own order of taking
  // connections down and not the order of insertion.
  EXPECT_EQ(order, (std::vector<std::string>{"Disconnected from gmail", "Disconnected from outlook",
                                             "Disconnected from applemail", "Disconnected from teams",
                                             "Disconnected from github", "Disconnected from workspace",
                                             "Disconnected from vendra"}));
  // The routine is still in the store, switched off, so it cannot start a run for a bot that is
  // gone.
  EXPECT_FALSE(MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.routine(routine.id); })).enabled);
  for (const auto& listed : MUST(w.engine->with_store([](orbrand_store::Store& s) { return s.bots(); })))
    EXPECT_NE(listed.id, w.bot);
  const auto names = event_names(w.drain());
  // bot_deleted has to come last: an event about the bot's connections after it would speak of a
  // bot the apps have dropped.
  EXPECT_EQ(names.back(), "bot_deleted");
  EXPECT_EQ(std::count(names.begin(), names.end(), "connections"), 7);
}

TEST(Bots, AFailingDisconnectStopsTheDeleteAndASecondOneFinishes) {
  World w;
  for (const char* c : {"gmail", "teams", "github"}) w.set_row(w.bot, c, "kari");
  // Runs a script on the engine's database from another process, while the engine is open. The
  // ASSERT ends this lambda and not the test.
  auto sql = [&](const std::string& script) {
    const auto run = testing_support::run({"/usr/bin/sqlite3", w.file.string()}, script);
    ASSERT_EQ(run.exit_code, 0) << run.err;
  };
  // Refuses the removal of the Teams row alone. Teams lies between Gmail and GitHub in the order
  // of the delete, so the delete stops in the middle.
  sql("CREATE TRIGGER teams_kept BEFORE DELETE ON connections WHEN old.connector = 'teams' "
      "BEGIN SELECT RAISE(ABORT, 'teams is kept'); END;");
  EXPECT_EQ(w.engine->delete_bot(w.bot).error().to_string(), "teams is kept");
  // Gmail was already gone when Teams failed, and GitHub was not reached. What was removed is not
  // put back, and the bot is still listed, so the delete can be asked for again.
  EXPECT_EQ(w.rows(w.bot), (std::map<std::string, std::string>{{"github", "kari"}, {"teams", "kari"}}));
  const auto listed = MUST(w.engine->with_store([](orbrand_store::Store& s) { return s.bots(); }));
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& b) { return b.id == w.bot; }));
  EXPECT_EQ(event_names(w.drain()).back(), "connections") << "no bot_deleted";

  EXPECT_EQ(w.engine->delete_bot("no-such-bot").error().to_string(), "no bot no-such-bot");
  sql("DROP TRIGGER teams_kept;");
  // The second delete takes up the two rows that are left and gets to the end; the missing Gmail
  // row does not hinder it.
  MUST(w.engine->delete_bot(w.bot));
  EXPECT_TRUE(w.rows(w.bot).empty());
  EXPECT_EQ(event_names(w.drain()).back(), "bot_deleted");
}

}  // namespace
