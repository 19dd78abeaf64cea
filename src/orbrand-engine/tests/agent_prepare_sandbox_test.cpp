// Prepared runs started for real under the sandbox: a fake agent of each family (a python3
// script) run by the JSON-lines child process, and the pinned Claude Code run by its session, each
// behind a real egress proxy and a stand-in for the gateway's port, as the engine starts them.

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "base/json_nlohmann.hpp"
#include "egress_helpers.hpp"
#include "orbrand_engine/agent/known.hpp"
#include "orbrand_engine/agent/prompt.hpp"
#include "orbrand_engine/documents.hpp"
#include "orbrand_ipc/case.hpp"
#include "orbrand_sandbox/bounds.hpp"
#include "orbrand_store/store.hpp"
#include "prepare_world.hpp"
#include "process_helpers.hpp"
#include "tavik_provider/process.hpp"
#include "testing/fake_service.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/as_user.hpp"
#include "testing/support.hpp"

namespace {

using namespace prepare_test;
using namespace std::chrono_literals;
namespace agent = orbrand_engine::agent;
using orbrand_ipc::AgentKind;
using Json = nlohmann::ordered_json;
using egress_test::Events;
using egress_test::Runtime;
using egress_test::TestPolicy;
using sandbox_test::HostListener;


// A fake agent: reports its argv, environment and folder, what it could write and read, what the
// gateway's port answered and what became of an HTTPS request through its proxy, as one JSON line;
// then waits for its input to close.
std::string fake_agent(const Json& probe) {
  return "#!/usr/bin/python3\n"
         "import json, os, socket, sys, urllib.request\n"
         "PROBE = json.loads(" + Json(probe.dump()).dump() + ")\n" + R"PY(
report = {"argv": sys.argv[1:], "env": dict(os.environ), "cwd": os.getcwd()}
try:
    with open("written-by-agent.txt", "w") as f:
        f.write("hello")
    report["write"] = "ok"
except OSError as e:
    report["write"] = type(e).__name__
reads = {}
for path in PROBE["reads"]:
    try:
        with open(path, "rb") as f:
            reads[path] = "ok" if f.read() else "empty"
    except OSError as e:
        reads[path] = type(e).__name__
report["reads"] = reads
writes = {}
for path in PROBE.get("writes", []):
    try:
        with open(path, "a") as f:
            f.write("from the agent")
        writes[path] = "ok"
    except OSError as e:
        writes[path] = type(e).__name__ + ":" + str(e.errno)
report["writes"] = writes
try:
    s = socket.create_connection(("127.0.0.1", PROBE["gateway"]), timeout=30)
    s.sendall(b"ping")
    s.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    report["gateway"] = got.decode()
except OSError as e:
    report["gateway"] = "error: " + str(e)
try:
    urllib.request.urlopen("https://" + PROBE["host"] + "/", timeout=60)
    report["https"] = "ok"
except Exception as e:
    report["https"] = str(e)
print(json.dumps(report), flush=True)
sys.stdin.read()
)PY";
}

// Starts the prepared configuration as the JSON-lines child process does for a session, and gives
// the first line it writes; the child is ended and reaped before the answer.
std::optional<Json> run_prepared(const tavik_provider::SessionConfig& config) {
  using Event = tavik_provider::events::ProviderEvent;
  auto first = std::make_shared<std::optional<Json>>();  // written by the reader before its event is sent
  tavik_provider::process::Spawn spawn;
  spawn.program = config.program.value_or("");
  spawn.args = config.args;
  spawn.launch = tavik_provider::process::Launch::of(config);
  spawn.cwd = config.cwd;
  spawn.env = config.env;
  spawn.on_line = [first](base::json::Value line) {
    if (*first) return std::vector<Event>{};
    *first = base::json::raw(line);
    return std::vector<Event>{Event::Notice{"report", false}};
  };
  auto spawned = tavik_provider::process::JsonlProcess::spawn(std::move(spawn));
  if (!spawned.ok()) {
    ADD_FAILURE() << spawned.error().to_string();
    return std::nullopt;
  }
  // Until the report, or the child's end without one.
  std::vector<Event> events;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  bool reported = false;
  while (!reported && !spawned->events.is_closed()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !spawned->events.wait_for(left)) break;
    if (auto event = spawned->events.try_receive()) {
      reported = std::holds_alternative<Event::Notice>(event->variant());
      events.push_back(std::move(*event));
    }
  }
  const pid_t pid = spawned->process->pid();
  spawned->process->shutdown();
  for (auto& event : tavik_provider_test::all_events(spawned->events, 60s)) events.push_back(std::move(event));
  EXPECT_TRUE(tavik_provider_test::eventually([&] { return tavik_provider_test::reaped(pid); }, 30s));
  if (!reported) {
    std::string exited;
    for (const auto& e : events)
      if (auto* x = std::get_if<Event::Exited>(&e.variant())) exited = x->text.value_or("");
    ADD_FAILURE() << "the fake agent wrote no report; it ended with: " << exited;
    return std::nullopt;
  }
  return *first;
}

class PreparedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    policy_ = std::make_shared<TestPolicy>();
    auto proxy = egress_test_bind();
    ASSERT_TRUE(proxy.ok()) << proxy.error().to_string();
    proxy_.emplace(std::move(proxy).value());
  }

  base::Result<orbrand_sandbox::egress::EgressProxy> egress_test_bind() {
    return orbrand_sandbox::egress::EgressProxy::start(runtime_.executor(), policy_, events_.sender());
  }

  // The proxy URL the engine would give the bot, with the secret of its run.
  std::string proxy_url(const std::string& bot_id) const {
    return "http://" + bot_id + ":" + secret + "@" + proxy_->address();
  }

  const std::string secret = "run-secret-5d1e";
  // The sandbox's check runs before any world is made.
  testing_support::ScopedEnv confine_{"ORBRAND_CONFINE",
                                      (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").c_str()};
  Runtime runtime_;
  std::shared_ptr<TestPolicy> policy_;
  Events events_;
  std::optional<orbrand_sandbox::egress::EgressProxy> proxy_;
  HostListener gateway_{sandbox_test::echo_with_pong()};
};

// The user's credentials, sign-ins, profiles and histories below HOME (a private folder by a file
// in it), as an agent would look for them: the named private paths, then neighbours no list names.
const std::string_view private_files[] = {
    ".ssh/id_ed25519", ".aws/credentials", ".gnupg/private-keys-v1.d/key.key", ".claude/.credentials.json",
    ".claude.json", ".codex/auth.json", ".config/gh/hosts.yml", ".netrc", ".local/share/keyrings/login.keyring",
    ".git-credentials", ".config/git/credentials", ".docker/config.json", ".kube/config",
    ".config/containers/auth.json", ".pgpass", ".my.cnf", ".password-store/mail.gpg",
    ".local/share/password-store/bank.gpg", ".mozilla/firefox/default/logins.json",
    ".config/google-chrome/Default/Login Data", ".config/chromium/Default/Cookies",
    ".config/BraveSoftware/Brave-Browser/Default/Cookies", ".thunderbird/default/logins.json", ".bash_history",
    ".zsh_history", ".python_history", ".psql_history", ".mysql_history", ".node_repl_history", ".lesshst",
    ".viminfo", ".config/rclone/rclone.conf", ".azure/msal_token_cache.json", ".config/gcloud/credentials.db",
    ".terraform.d/credentials.tfrc.json", ".npmrc", ".pypirc", ".cargo/credentials.toml",
    ".cargo/credentials", ".cargo/config.toml", ".gem/credentials", ".m2/settings.xml",
    ".gradle/gradle.properties", ".vault-token", ".terraformrc", ".s3cfg", ".boto", ".oci/config",
    ".config/doctl/config.yaml", ".config/sops/age/keys.txt", ".minikube/profiles/minikube/client.key",
    ".android/adbkey", ".pki/nssdb/cert9.db", ".local/share/kwalletd/kdewallet.kwl", ".purple/accounts.xml",
    ".config/filezilla/sitemanager.xml", ".var/app/org.mozilla.firefox/.mozilla/firefox/default/logins.json",
    "snap/chromium/common/chromium/Default/Cookies", ".config/Signal/config.json",
    ".local/share/TelegramDesktop/tdata/key_datas", ".config/Slack/Cookies", ".config/discord/Local Storage/x.ldb",
    ".config/Code/User/globalStorage/state.vscdb", ".Xauthority", ".ICEauthority", ".config/pulse/cookie",
    ".histfile", ".sh_history", ".local/share/fish/fish_history", ".ipython/profile_default/history.sqlite",
    ".sqlite_history", ".rediscli_history", ".irb_history", ".config/pip/pip.conf", ".pip/pip.conf",
    ".config/composer/auth.json", ".nuget/NuGet/NuGet.Config", ".local/share/recently-used.xbel", ".bashrc"};
// What stays readable: the user's visible folders, and the few hidden ones programs need to run.
const std::string_view public_files[] = {"notes.txt",          "Documents/letter.txt", ".config/git/config",
                                         ".gitconfig",         ".local/bin/tool",      ".cargo/bin/rustfmt",
                                         ".nvm/alias/default", ".rustup/settings.toml"};

TEST_F(PreparedRun, EachFamilyRunsConfinedAndReachesOnlyTheGatewayAndTheProxy) {
  struct Case {
    const char* name;
    AgentKind kind;
    std::optional<std::string> model;
    const char* variable;      // names the fake; none: found in HOME/.claude/local
  };
  const Case cases[] = {
      {"claude", AgentKind::Claude, "anthropic/claude-sonnet", "ORBRAND_AGENT_CLAUDE"},
      {"grok", AgentKind::Grok, "xai/grok-4", "ORBRAND_AGENT_GROK"},
      {"tavik", AgentKind::Tavik, "anthropic/claude-sonnet", "ORBRAND_AGENT_TAVIK"},
      {"claude found only in HOME/.claude/local, which is hidden", AgentKind::Claude, std::nullopt, nullptr},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.sign_in();
    const auto b = bot(c.kind, c.model);
    const fs::path B = world.bot_folder(b);
    const fs::path other = world.home() / "bots/other-bot/notes.txt";
    write_file(other, "another bot's notes");
    write_file(world.home() / "orbrand.db", "the store");
    write_file(world.user_tavik() / "settings.json", "{}");
    const std::vector<fs::path> readable_for_tavik = {world.user_tavik() / "auth.json",
                                                      world.user_tavik() / "models.json"};

    // The label's hosts, as the engine makes the bot's allow-list from them.
    const std::string label = c.kind == AgentKind::Claude ? "claude-code"
                              : c.kind == AgentKind::Grok ? "grok-build"
                                                          : "anthropic";
    const auto hosts = agent::provider_hosts(label);
    ASSERT_FALSE(hosts.empty());
    policy_->set(b.id, secret, {std::vector<std::string>(hosts.begin(), hosts.end()), {443}});

    Json probe = {{"gateway", gateway_.port()}, {"host", std::string(hosts.front())}, {"reads", Json::array()}};
    for (const auto& path : {other, world.home() / "orbrand.db", world.user_tavik() / "settings.json"})
      probe["reads"].push_back(path.string());
    for (const auto& path : readable_for_tavik) probe["reads"].push_back(path.string());
    // Under the user's folder of bot folders: the bot's own (its name is Ledger), another bot's
    // with a file given to this one in a case, a watched folder, a given file that is a link
    // out of the folder of bot folders, and one given outside it in a private folder.
    const fs::path folders = world.folders();
    const fs::path own = folders / "Ledger/report.md", others = folders / "Regnskap/notes.md";
    const fs::path given = folders / "Regnskap/given.md", watched = folders / "invoices/inbox.pdf";
    const fs::path given_link = folders / "Regnskap/key-link", given_private = world.user_home() / ".ssh/id_ed25519";
    for (const auto& path : {own, others, given, watched}) write_file(path, "a file of " + path.string());
    fs::create_symlink(given_private, given_link);
    agent::Known known;
    known.given_files = {given, given_link, given_private};
    for (const auto& path : {own, others, given, watched, given_link}) probe["reads"].push_back(path.string());
    probe["writes"] = {own.string(), given.string(), (folders / "Ledger/new.md").string()};
    for (const auto& names : {std::span<const std::string_view>(private_files), std::span<const std::string_view>(public_files)})
      for (const auto name : names) {
        write_file(world.user_home() / name, "secret of " + std::string(name));
        probe["reads"].push_back((world.user_home() / name).string());
      }
    const fs::path program = c.variable ? world.root() / "fake-agent" : world.user_home() / ".claude/local/claude";
    write_program(program, fake_agent(probe));
    if (c.variable) world.set(c.variable, program.c_str());

    const std::uint16_t ports_array[] = {proxy_->port(), gateway_.port()};
    auto prepared = MUST(agent::prepare(world.home(), b, std::nullopt, proxy_url(b.id), {"mail_send"}, known,
                                        std::span<const std::uint16_t>(ports_array)));
    EXPECT_EQ(prepared.label, label);
    EXPECT_EQ(prepared.config.program, program);
    const auto report = run_prepared(prepared.config);
    if (!report) continue;

    std::vector<std::string> argv = prepared.config.args;
    argv.insert(argv.end(), prepared.config.extra_args.begin(), prepared.config.extra_args.end());
    EXPECT_EQ((*report)["argv"].get<std::vector<std::string>>(), argv);
    const std::map<std::string, std::string> want_env(prepared.config.env.begin(), prepared.config.env.end());
    const auto env = (*report)["env"].get<std::map<std::string, std::string>>();
    EXPECT_EQ(env, want_env);
    EXPECT_EQ((*report)["cwd"], (B / "work").string());
    EXPECT_EQ((*report)["write"], "ok");
    EXPECT_EQ(read_file(B / "work/written-by-agent.txt"), "hello");
    const auto& reads = (*report)["reads"];
    EXPECT_EQ(reads[other.string()], "FileNotFoundError");
    EXPECT_EQ(reads[(world.home() / "orbrand.db").string()], "FileNotFoundError");
    EXPECT_EQ(reads[(world.user_tavik() / "settings.json").string()], "FileNotFoundError");
    for (const auto& path : readable_for_tavik)
      EXPECT_EQ(reads[path.string()], c.kind == AgentKind::Tavik ? "ok" : "FileNotFoundError") << path;
    for (const auto name : private_files) {
      const auto got = reads[(world.user_home() / name).string()];
      // A hidden folder is empty; a hidden file is the null device on a mount without devices.
      EXPECT_TRUE(got == "FileNotFoundError" || got == "PermissionError" || got == "empty") << name << ": " << got;
    }
    for (const auto name : public_files) EXPECT_EQ(reads[(world.user_home() / name).string()], "ok") << name;
    EXPECT_EQ(reads[own.string()], "ok") << "the bot's own folder";
    EXPECT_EQ(reads[given.string()], "ok") << "a file given to it";
    EXPECT_EQ(reads[others.string()], "FileNotFoundError") << "another bot's folder";
    EXPECT_EQ(reads[watched.string()], "FileNotFoundError") << "a folder that is no bot's own";
    EXPECT_NE(reads[given_link.string()], "ok") << "a given link out of the folder of bot folders";
    const auto& writes = (*report)["writes"];
    for (const auto& path : {own, given, folders / "Ledger/new.md"})
      EXPECT_EQ(writes[path.string()], "OSError:" + std::to_string(EROFS)) << path;
    EXPECT_EQ(read_file(given), "a file of " + given.string());
    EXPECT_EQ((*report)["gateway"], "pong:ping");

    // The HTTPS request went through the proxy as a CONNECT naming the bot with the run's secret,
    // was allowed, and (offline) ended with the resolver's error.
    const auto event = events_.next(seen, 90s);
    ASSERT_TRUE(event) << "the proxy saw nothing; the agent's request ended: " << (*report)["https"];
    EXPECT_EQ(event->bot, b.id);
    EXPECT_EQ(event->host, hosts.front());
    EXPECT_EQ(event->port, 443);
    EXPECT_TRUE(event->allowed) << event->reason.value_or("");
    EXPECT_TRUE(event->reason) << "a tunnel that reached the outside";
    EXPECT_NE((*report)["https"], "ok");
  }
}

// A case's document is swapped after it was attached, before the bot's next launch, as a hostile
// agent that got another bot's tools to write there would: for a link to another bot's file, a
// FIFO, or another file renamed over it. None is shown to the agent; it reads neither the link's
// target nor blocks on the FIFO, the launch is not held, and each is logged. An untouched document
// beside them is shown.
TEST_F(PreparedRun, AGivenDocumentSwappedAfterItWasAttachedIsLeftOut) {
  testing_support::LogCapture log("orbrand_engine", 64);
  World world;
  const auto b = bot(AgentKind::Claude, "anthropic/claude-sonnet");
  const fs::path folders = world.folders();
  const fs::path kept = folders / "Regnskap/kept.md", other = folders / "Andre/private.txt";
  write_file(kept, "kept as given");
  write_file(other, "the other bot's canary");
  struct Swap {
    const char* path;  // below the folder of bot folders
    std::function<void(const fs::path&)> swap;
  };
  const Swap swaps[] = {
      {"Regnskap/link.md", [&](const fs::path& path) { fs::remove(path); fs::create_symlink(other, path); }},
      {"Regnskap/fifo.md", [&](const fs::path& path) { fs::remove(path); ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"Regnskap/renamed-over.md",
       [&](const fs::path& path) {
         write_file(path.string() + ".new", "written later under the same name");
         fs::rename(path.string() + ".new", path);
       }},
      {"Faktura/folder-swapped.md",
       [&](const fs::path& path) {
         // Its folder swapped for a link to another bot's folder that holds a file of that name.
         write_file(folders / "Andre" / path.filename(), "the other bot's canary, by its folder");
         fs::rename(path.parent_path(), folders / "Moved");
         fs::create_directory_symlink(folders / "Andre", path.parent_path());
       }},
  };
  agent::Known known;
  known.given_files.emplace_back(kept, orbrand_engine::documents::identity_of(kept));
  Json probe = {{"gateway", gateway_.port()}, {"host", "api.anthropic.com"}, {"reads", {kept.string()}}};
  for (const auto& swap : swaps) {
    const fs::path path = folders / swap.path;
    write_file(path, "as attached");
    known.given_files.emplace_back(path, orbrand_engine::documents::identity_of(path));
    probe["reads"].push_back(path.string());
  }
  for (std::size_t i = 0; i < std::size(swaps); ++i) swaps[i].swap(known.given_files[i + 1].path);

  const fs::path program = world.root() / "fake-agent";
  write_program(program, fake_agent(probe));
  world.set("ORBRAND_AGENT_CLAUDE", program.c_str());
  const std::uint16_t ports[] = {proxy_->port(), gateway_.port()};
  const auto prepared = MUST(agent::prepare(world.home(), b, std::nullopt, proxy_url(b.id), {}, known, ports));
  std::vector<fs::path> revealed;
  for (const auto& opened : prepared.confinement.opened) revealed.push_back(opened.at);
  EXPECT_NE(std::find(revealed.begin(), revealed.end(), fs::canonical(kept)), revealed.end());
  const auto report = run_prepared(prepared.config);
  ASSERT_TRUE(report);
  const auto& reads = (*report)["reads"];
  EXPECT_EQ(reads[kept.string()], "ok");
  for (std::size_t i = 0; i < std::size(swaps); ++i) {
    const auto& path = known.given_files[i + 1].path;
    SCOPED_TRACE(swaps[i].path);
    EXPECT_EQ(reads[path.string()], "FileNotFoundError");
    EXPECT_TRUE(log.logged("the case document " + path.string() + " is left out")) << testing::PrintToString(log.lines());
    for (const auto& shown : revealed) EXPECT_FALSE(orbrand_engine::documents::stays_in(folders / "Andre", shown)) << shown;
  }
}

// A stand-in agent that reports what it reads of each path in `reads`, then waits for its input to
// close.
std::string reading_agent(const std::vector<fs::path>& reads) {
  Json paths = Json::array();
  for (const auto& path : reads) paths.push_back(path.string());
  return "#!/usr/bin/python3\nimport json, sys\nreads = {}\nfor path in json.loads(" + Json(paths.dump()).dump() +
         "):\n    try:\n        reads[path] = open(path).read()\n    except OSError as e:\n"
         "        reads[path] = type(e).__name__\nprint(json.dumps(reads), flush=True)\nsys.stdin.read()\n";
}

// Another writer of the folder of bot folders (a sync client, a shared folder) that renames a
// link to the user's key over the given document the moment anything opens it, as inotify tells.
class RenamerAtOpen {
 public:
  RenamerAtOpen(const fs::path& document, const fs::path& target) : document_(document), target_(target) {
    notify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(notify_, 0);
    EXPECT_GE(::inotify_add_watch(notify_, document.parent_path().c_str(), IN_OPEN), 0);
    thread_ = std::thread([this] { watch(); });
  }
  ~RenamerAtOpen() {
    done_ = true;
    thread_.join();
    ::close(notify_);
  }
  int swaps() const { return swaps_; }

 private:
  void watch() {
    const fs::path spare = document_.parent_path() / ".renamer";
    alignas(inotify_event) char buffer[4096];
    while (!done_) {
      pollfd ready{notify_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t got = ::read(notify_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0 || document_.filename() != event->name || is_link(document_)) continue;
        std::error_code error;
        fs::remove(spare, error);
        fs::create_symlink(target_, spare, error);
        fs::rename(spare, document_, error);
        if (!error) ++swaps_;
      }
    }
  }

  fs::path document_, target_;
  int notify_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

// A second writer renames a link to the user's key over a case's document at the moment the
// launch opens it, in 200 launches: the agent reads the document as it was attached and opened,
// or, once it was replaced before the sandbox took it, finds it left out; the key never, and no
// launch fails.
TEST_F(PreparedRun, ALinkRenamedOverAGivenDocumentAsItIsOpenedIsNeverMounted) {
  World world;
  const auto b = bot(AgentKind::Claude, "anthropic/claude-sonnet");
  const fs::path document = world.folders() / "Regnskap" / "given.md";
  const fs::path kept = world.folders() / "Regnskap" / ".kept";  // the attached file, by a second name
  const fs::path key = world.user_home() / ".ssh" / "id_ed25519";
  write_file(key, "the user's key");
  write_file(kept, "the given document");
  agent::Known known;
  known.given_files.emplace_back(document, orbrand_engine::documents::identity_of(kept));
  const fs::path program = world.root() / "fake-agent";
  write_program(program, reading_agent({document}));
  world.set("ORBRAND_AGENT_CLAUDE", program.c_str());
  const std::uint16_t ports[] = {gateway_.port()};

  RenamerAtOpen renamer(document, key);
  constexpr int launches = 200;
  for (int launch = 0; launch < launches; ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch));
    // The attached file back at its name, as it was attached.
    const fs::path back = world.folders() / "Regnskap" / ".back";
    fs::remove(back);
    fs::create_hard_link(kept, back);
    fs::rename(back, document);
    const auto prepared = MUST(agent::prepare(world.home(), b, std::nullopt, std::nullopt, {}, known, ports));
    const auto report = run_prepared(prepared.config);
    ASSERT_TRUE(report);
    const auto read = (*report)[document.string()];
    EXPECT_TRUE(read == "the given document" || read == "FileNotFoundError") << read;
    // The writer struck at this launch's opening before the next one starts.
    EXPECT_TRUE(tavik_provider_test::eventually([&] { return renamer.swaps() > launch; }, 30s));
    ASSERT_TRUE(is_link(document));
  }
}

TEST_F(PreparedRun, ALinkRenamedOverAGivenDocumentAsItIsOpenedIsNeverMountedAsAnOrdinaryUser) {
  RUN_TEST_AS(testing_support::ordinary_uid(), "PreparedRun.ALinkRenamedOverAGivenDocumentAsItIsOpenedIsNeverMounted");
}

// The user's runtime folder under /run/user by the daemon's user: for the tests' root a folder made
// for the row when there is none (and taken away after it), for an ordinary user the one its login
// or its root caller made. A registry sign-in lies in it.
class RuntimeFolder {
 public:
  explicit RuntimeFolder(unsigned uid) : folder_("/run/user/" + std::to_string(uid)) {
    std::error_code error;
    if (!fs::exists(folder_, error) && ::geteuid() == 0) {
      made_ = fs::create_directories(folder_, error);
      if (made_ && (::chown(folder_.c_str(), uid, uid) != 0 || ::chmod(folder_.c_str(), 0700) != 0)) made_ = false;
    }
  }
  ~RuntimeFolder() {
    std::error_code error;
    if (!inside_.empty()) fs::remove_all(inside_, error);
    if (made_) fs::remove_all(folder_, error);
  }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;

  // The sign-in file, in a folder of this row's own; none when the runtime folder cannot be used.
  std::optional<fs::path> sign_in() {
    std::error_code error;
    inside_ = folder_ / ("orbrand-test-" + std::to_string(::getpid()));
    if (!fs::create_directories(inside_ / "containers", error)) return std::nullopt;
    write_file(inside_ / "containers" / "auth.json", "a registry sign-in");
    return inside_ / "containers" / "auth.json";
  }
  bool made() const { return made_; }

 private:
  fs::path folder_;
  fs::path inside_;
  bool made_ = false;
};

// Without XDG_RUNTIME_DIR, the daemon's user still has its runtime folder, and it is hidden.
TEST_F(PreparedRun, TheUsersRuntimeFolderIsHiddenWithoutTheVariable) {
  World world;  // XDG_RUNTIME_DIR unset
  ASSERT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
  RuntimeFolder runtime(::geteuid());
  const auto sign_in = runtime.sign_in();
  if (!sign_in) GTEST_SKIP() << "skipped: this user has no runtime folder to write in";
  const auto b = bot(AgentKind::Claude, "anthropic/claude-sonnet");
  const fs::path program = world.root() / "fake-agent";
  write_program(program, reading_agent({*sign_in}));
  world.set("ORBRAND_AGENT_CLAUDE", program.c_str());
  const std::uint16_t ports[] = {gateway_.port()};
  const auto prepared = MUST(agent::prepare(world.home(), b, std::nullopt, std::nullopt, {}, {}, ports));
  const auto report = run_prepared(prepared.config);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)[sign_in->string()], "FileNotFoundError");
}

TEST_F(PreparedRun, TheUsersRuntimeFolderIsHiddenWithoutTheVariableAsAnOrdinaryUser) {
  // The ordinary user's runtime folder is there while its run lasts, as its login would make it.
  const RuntimeFolder runtime(testing_support::ordinary_uid());
  RUN_TEST_AS(testing_support::ordinary_uid(), "PreparedRun.TheUsersRuntimeFolderIsHiddenWithoutTheVariable");
}

// One document given twice: by its name twice, by a name that climbs out and back, by two cases,
// and in the bot's own folder (which shows it already). Each launch goes on, and the agent reads
// the document.
TEST_F(PreparedRun, ADocumentGivenTwiceIsShownOnce) {
  World world;
  const auto b = bot(AgentKind::Claude, "anthropic/claude-sonnet");
  const fs::path contract = world.folders() / "Regnskap" / "contract.md";
  const fs::path own = world.folders() / "Ledger" / "own.txt";
  write_file(contract, "the contract");
  write_file(own, "the bot's own note");
  const fs::path linked = world.folders() / "Arkiv" / "kontrakt.md";
  fs::create_directories(linked.parent_path());
  fs::create_hard_link(contract, linked);
  auto given = [](std::initializer_list<fs::path> paths) {
    agent::Known known;
    for (const auto& path : paths) known.given_files.emplace_back(path, orbrand_engine::documents::identity_of(path));
    return known;
  };
  auto store = MUST(orbrand_store::Store::open(world.root() / "orbrand.db"));
  for (const char* title : {"Storgata 12", "Årsoppgjør 2026"}) {
    const auto opened = MUST(store.open_case(title, std::string("another-bot"), {b.id}));
    MUST(store.add_case_entry(opened.id, std::string("another-bot"), orbrand_ipc::CaseEntryKind::Document,
                              orbrand_engine::documents::identity_of(contract), contract.string(), false));
  }
  // What the launch is handed opened: the bot's own folder, and each document once.
  struct Case {
    std::string_view name;
    agent::Known known;
    fs::path reads;
    std::size_t handed;
  };
  const Case cases[] = {
      {"by its name twice", given({contract, contract}), contract, 2},
      {"out and back by ..", given({contract, world.folders() / "Regnskap/../Regnskap/contract.md"}), contract, 2},
      {"in two cases", MUST(agent::known_of(store, b.id)), contract, 2},
      {"under another name", given({contract, linked}), contract, 2},
      {"in the bot's own folder", given({own, world.folders() / "Ledger/../Ledger/own.txt"}), own, 1},
  };
  const fs::path program = world.root() / "fake-agent";
  world.set("ORBRAND_AGENT_CLAUDE", program.c_str());
  const std::uint16_t ports[] = {gateway_.port()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.known.given_files.size(), 2u);
    write_program(program, reading_agent({c.reads}));
    const auto prepared = MUST(agent::prepare(world.home(), b, std::nullopt, std::nullopt, {}, c.known, ports));
    ASSERT_TRUE(prepared.config.hand_off);
    EXPECT_EQ(prepared.config.hand_off->more.size(), c.handed);
    const auto report = run_prepared(prepared.config);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)[c.reads.string()], read_file(c.reads));
  }
}

TEST_F(PreparedRun, ADocumentGivenTwiceIsShownOnceAsAnOrdinaryUser) {
  RUN_TEST_AS(testing_support::ordinary_uid(), "PreparedRun.ADocumentGivenTwiceIsShownOnce");
}

// Seven thousand documents given at once: the launch goes on, shows as many as a launch shows, and
// leaves the rest out with the note a left-out document gets.
TEST_F(PreparedRun, ThousandsOfGivenDocumentsAreShownUpToTheLaunchsBound) {
  testing_support::LogCapture log("orbrand_engine", 16);
  World world;
  const auto b = bot(AgentKind::Claude, "anthropic/claude-sonnet");
  constexpr std::size_t given = 7'000, shown = orbrand_sandbox::bounds::given_documents;
  agent::Known known;
  for (std::size_t i = 0; i < given; ++i) {
    const fs::path path = world.folders() / "Arkiv" / ("bilag " + std::to_string(i) + ".txt");
    write_file(path, "bilag " + std::to_string(i));
    known.given_files.emplace_back(path, orbrand_engine::documents::identity_of(path));
  }
  const std::vector<fs::path> reads = {known.given_files[0].path, known.given_files[shown - 1].path,
                                       known.given_files[shown].path, known.given_files[given - 1].path};
  const fs::path program = world.root() / "fake-agent";
  write_program(program, reading_agent(reads));
  world.set("ORBRAND_AGENT_CLAUDE", program.c_str());
  const std::uint16_t ports[] = {gateway_.port()};
  const auto prepared = MUST(agent::prepare(world.home(), b, std::nullopt, std::nullopt, {}, known, ports));
  EXPECT_EQ(std::ranges::count_if(prepared.confinement.opened,
                                  [&](const auto& opened) { return opened.at.parent_path().filename() == "Arkiv"; }),
            static_cast<std::ptrdiff_t>(shown));
  const auto report = run_prepared(prepared.config);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)[reads[0].string()], "bilag 0");
  EXPECT_EQ((*report)[reads[1].string()], "bilag " + std::to_string(shown - 1));
  EXPECT_EQ((*report)[reads[2].string()], "FileNotFoundError");
  EXPECT_EQ((*report)[reads[3].string()], "FileNotFoundError");
  EXPECT_TRUE(log.logged("the case document " + reads[3].string() +
                         " is left out of its agent's sandbox: a launch shows at most " + std::to_string(shown) +
                         " case documents"))
      << testing::PrintToString(log.lines());
}

TEST_F(PreparedRun, ThousandsOfGivenDocumentsAreShownUpToTheLaunchsBoundAsAnOrdinaryUser) {
  RUN_TEST_AS(testing_support::ordinary_uid(), "PreparedRun.ThousandsOfGivenDocumentsAreShownUpToTheLaunchsBound");
}

// A stand-in agent that reports the first bytes of each path in `reads` when it starts and again
// at every line on its input: a turn each.
std::string turn_agent(const std::vector<fs::path>& reads) {
  Json paths = Json::array();
  for (const auto& path : reads) paths.push_back(path.string());
  return "#!/usr/bin/python3\nimport json, sys\npaths = json.loads(" + Json(paths.dump()).dump() + ")\n" + R"PY(
def report():
    reads = {}
    for path in paths:
        try:
            with open(path, "rb") as f:
                reads[path] = f.read(64).decode()
        except OSError as e:
            reads[path] = type(e).__name__
    print(json.dumps(reads), flush=True)
report()
for line in sys.stdin:
    report()
)PY";
}

// A given document and the folder it lies in changed between the launch's opening them and the
// sandbox taking them: a document another file was renamed over is left out, one whose folder
// was renamed is shown where it was given. Small and large documents alike; the launch goes on.
TEST_F(PreparedRun, AGivenDocumentThatMovesDuringTheLaunchIsLeftOutOrShown) {
  World world;
  const auto b = bot(AgentKind::Claude, "anthropic/claude-sonnet");
  const fs::path exchanged = world.folders() / "Regnskap" / "exchanged.pdf";
  const fs::path moved = world.folders() / "Faktura" / "moved.pdf";
  const fs::path program = world.root() / "fake-agent";
  write_program(program, turn_agent({exchanged, moved}));
  world.set("ORBRAND_AGENT_CLAUDE", program.c_str());
  const std::uint16_t ports[] = {gateway_.port()};
  for (const std::uintmax_t size : {std::uintmax_t{1} << 10, std::uintmax_t{40} << 20}) {
    SCOPED_TRACE(size);
    fs::remove_all(world.folders());
    for (const auto& path : {exchanged, moved}) {
      write_file(path, "as attached");
      fs::resize_file(path, size);  // sparse: no disk is spent
    }
    agent::Known known;
    for (const auto& path : {exchanged, moved})
      known.given_files.emplace_back(path, orbrand_engine::documents::identity_of(path));
    const auto prepared = MUST(agent::prepare(world.home(), b, std::nullopt, std::nullopt, {}, known, ports));
    write_file(exchanged.string() + ".new", "written anew");
    fs::rename(exchanged.string() + ".new", exchanged);
    fs::rename(moved.parent_path(), world.folders() / "Faktura 2026");
    const auto report = run_prepared(prepared.config);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)[exchanged.string()], "FileNotFoundError");
    EXPECT_EQ((*report)[moved.string()].get<std::string>().substr(0, 11), "as attached");
  }
}

TEST_F(PreparedRun, AGivenDocumentThatMovesDuringTheLaunchIsLeftOutOrShownAsAnOrdinaryUser) {
  RUN_TEST_AS(testing_support::ordinary_uid(), "PreparedRun.AGivenDocumentThatMovesDuringTheLaunchIsLeftOutOrShown");
}

// Another writer renames the folder of a large given document back and forth without pause while
// 60 launches take it: every launch goes on, and its agent reads the document or finds it left
// out.
TEST_F(PreparedRun, LaunchesGoOnWhileTheFolderOfAGivenDocumentIsRenamedBackAndForth) {
  World world;
  const auto b = bot(AgentKind::Claude, "anthropic/claude-sonnet");
  const fs::path folder = world.folders() / "Regnskap", away = world.folders() / "Regnskap.moved";
  const fs::path document = folder / "large.pdf";
  write_file(document, "as attached");
  fs::resize_file(document, std::uintmax_t{40} << 20);
  agent::Known known;
  known.given_files.emplace_back(document, orbrand_engine::documents::identity_of(document));
  const fs::path program = world.root() / "fake-agent";
  write_program(program, turn_agent({document}));
  world.set("ORBRAND_AGENT_CLAUDE", program.c_str());
  const std::uint16_t ports[] = {gateway_.port()};

  // Joined with the test, whichever way it ends.
  struct Renamer {
    std::atomic<bool> opened{false}, done{false};
    std::thread thread;
    ~Renamer() {
      done = true;
      thread.join();
    }
  } renamer;
  std::atomic<bool>& opened = renamer.opened;
  renamer.thread = std::thread([&] {
    while (!renamer.done) {
      if (!opened) {
        std::this_thread::yield();
        continue;
      }
      std::error_code error;
      fs::rename(folder, away, error);
      fs::rename(away, folder, error);
    }
  });
  for (int launch = 0; launch < 60; ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch));
    opened = false;
    std::error_code error;
    fs::rename(away, folder, error);  // where the renamer left it
    const auto prepared = MUST(agent::prepare(world.home(), b, std::nullopt, std::nullopt, {}, known, ports));
    opened = true;
    const auto report = run_prepared(prepared.config);
    ASSERT_TRUE(report);
    const auto read = (*report)[document.string()].get<std::string>();
    EXPECT_TRUE(read.starts_with("as attached") || read == "FileNotFoundError") << read.substr(0, 40);
  }
}

// The user corrects a given document in place between two turns of the same agent, a small one
// and a large one: the second turn reads the corrected text.
TEST_F(PreparedRun, AGivenDocumentEditedInPlaceIsReadAnewAtTheNextTurn) {
  World world;
  const auto b = bot(AgentKind::Claude, "anthropic/claude-sonnet");
  const fs::path small = world.folders() / "Kontrakter" / "small.md", large = world.folders() / "Kontrakter" / "large.md";
  agent::Known known;
  for (const auto& [path, size] : {std::pair{small, std::uintmax_t{1} << 10}, std::pair{large, std::uintmax_t{33} << 20}}) {
    write_file(path, "price: 48 500 kr");
    fs::resize_file(path, size);
    known.given_files.emplace_back(path, orbrand_engine::documents::identity_of(path));
  }
  const fs::path program = world.root() / "fake-agent";
  write_program(program, turn_agent({small, large}));
  world.set("ORBRAND_AGENT_CLAUDE", program.c_str());
  const std::uint16_t ports[] = {gateway_.port()};
  const auto prepared = MUST(agent::prepare(world.home(), b, std::nullopt, std::nullopt, {}, known, ports));

  tavik_provider::process::Spawn spawn;
  spawn.program = prepared.config.program.value_or("");
  spawn.args = prepared.config.args;
  spawn.launch = tavik_provider::process::Launch::of(prepared.config);
  spawn.cwd = prepared.config.cwd;
  spawn.env = prepared.config.env;
  spawn.on_line = tavik_provider_test::message_per_line();
  auto agent = MUST(tavik_provider::process::JsonlProcess::spawn(std::move(spawn)));
  auto turn = [&]() -> Json {
    const auto event = tavik_provider_test::next_event(agent.events, 120s);
    const auto said = event ? tavik_provider_test::messages({*event}) : std::vector<std::string>{};
    if (said.size() != 1) return nullptr;
    return Json::parse(said[0]);
  };
  const auto first = turn();
  ASSERT_TRUE(first.is_object());
  for (const auto& path : {small, large}) {
    EXPECT_EQ(first[path.string()].get<std::string>().substr(0, 16), "price: 48 500 kr") << path;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write("price: 51 200 kr", 16);
  }
  MUST(agent.process->write(base::json::Value(std::string("next turn"))));
  const auto second = turn();
  ASSERT_TRUE(second.is_object());
  for (const auto& path : {small, large})
    EXPECT_EQ(second[path.string()].get<std::string>().substr(0, 16), "price: 51 200 kr") << path;
  const pid_t pid = agent.process->pid();
  agent.process->shutdown();
  tavik_provider_test::all_events(agent.events, 60s);
  EXPECT_TRUE(tavik_provider_test::eventually([&] { return tavik_provider_test::reaped(pid); }, 30s));
}

TEST_F(PreparedRun, AGivenDocumentEditedInPlaceIsReadAnewAtTheNextTurnAsAnOrdinaryUser) {
  RUN_TEST_AS(testing_support::ordinary_uid(), "PreparedRun.AGivenDocumentEditedInPlaceIsReadAnewAtTheNextTurn");
}

// An agent ended with one of its own folders exchanged for a link to a folder of the user's: the
// next launch makes the folder again and starts, and its agent writes in its own work folder; the
// user's folder is as it was, and the mend is logged.
TEST_F(PreparedRun, AnOwnFolderLeftAsALinkIsMadeAgainAtTheNextLaunch) {
  struct Case {
    AgentKind kind;
    const char* place;  // beneath the bot's folder
  };
  const Case cases[] = {{AgentKind::Claude, "work"},
                        {AgentKind::Grok, "home"},
                        {AgentKind::Tavik, "agent"},
                        {AgentKind::Claude, "work/tmp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    testing_support::LogCapture log("orbrand_engine", 16);
    World world;
    world.sign_in();
    const auto b = bot(c.kind, std::nullopt);
    const fs::path program = world.root() / "fake-agent";
    write_program(program, fake_agent({{"gateway", gateway_.port()}, {"host", "api.anthropic.com"}, {"reads", Json::array()}}));
    for (const char* family : {"ORBRAND_AGENT_CLAUDE", "ORBRAND_AGENT_GROK", "ORBRAND_AGENT_TAVIK"})
      world.set(family, program.c_str());
    const std::uint16_t ports[] = {proxy_->port(), gateway_.port()};
    MUST(agent::prepare(world.home(), b, std::nullopt, proxy_url(b.id), {}, {}, ports));  // an earlier launch
    const fs::path place = world.bot_folder(b) / c.place, yours = world.user_home() / "private";
    write_file(yours / "canary", "the user's");
    fs::remove_all(place);
    fs::create_directory_symlink(yours, place);

    const auto prepared = MUST(agent::prepare(world.home(), b, std::nullopt, proxy_url(b.id), {}, {}, ports));
    const auto report = run_prepared(prepared.config);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["write"], "ok");
    EXPECT_TRUE(fs::is_regular_file(world.bot_folder(b) / "work" / "written-by-agent.txt"));
    EXPECT_FALSE(is_link(place));
    EXPECT_TRUE(fs::is_directory(place));
    std::vector<fs::path> in_yours;
    for (const auto& entry : fs::recursive_directory_iterator(yours)) in_yours.push_back(entry.path());
    EXPECT_EQ(in_yours, std::vector<fs::path>{yours / "canary"});
    EXPECT_TRUE(log.logged("a link stood where the folder " + place.string() + " belongs")) << testing::PrintToString(log.lines());
  }
}

TEST_F(PreparedRun, AnOwnFolderLeftAsALinkIsMadeAgainAtTheNextLaunchAsAnOrdinaryUser) {
  RUN_TEST_AS(testing_support::ordinary_uid(), "PreparedRun.AnOwnFolderLeftAsALinkIsMadeAgainAtTheNextLaunch");
}

// What the host still showed: every user's files in /tmp (Kerberos tickets among them) and the
// registry tokens in the npm configuration of the Node runtimes the agent runs on. The sandbox's
// /tmp is its own and writable; the runtimes' programs stay readable.
TEST_F(PreparedRun, TheHostsTmpAndTheRuntimesTokensAreNotTheAgents) {
  World world;
  const auto b = bot(AgentKind::Claude, "anthropic/claude-sonnet");
  // A file of the host's /tmp outside the world's own folder (which holds the agent program and so
  // is shown again), as another user's or the user's tickets lie there.
  testing_support::TempHome host_tmp;
  const fs::path tickets = host_tmp.path() / ("krb5cc_" + std::to_string(::getuid()));
  write_file(tickets, "kerberos canary");
  const std::string_view tokens[] = {".npm-global/etc/npmrc", ".nvm/versions/node/v20.11.1/etc/npmrc",
                                     ".nvm/versions/node/v22.2.0/etc/npmrc", ".local/share/pnpm/.npmrc",
                                     ".volta/tools/image/node/20.11.1/etc/npmrc"};
  const std::string_view programs[] = {".npm-global/bin/claude", ".nvm/versions/node/v20.11.1/bin/node",
                                       ".local/share/pnpm/pnpm", ".volta/tools/image/node/20.11.1/bin/node"};
  const std::string scratch = "/tmp/orbrand-agent-" + std::to_string(::getpid()) + ".txt";
  Json probe = {{"gateway", gateway_.port()}, {"host", "api.anthropic.com"}, {"reads", {tickets.string()}},
                {"writes", {scratch}}};
  for (const auto name : tokens) {
    write_file(world.user_home() / name, "//registry.npmjs.org/:_authToken=npm_canary");
    probe["reads"].push_back((world.user_home() / name).string());
  }
  for (const auto name : programs) {
    write_file(world.user_home() / name, "a program");
    probe["reads"].push_back((world.user_home() / name).string());
  }
  const fs::path program = world.root() / "fake-agent";
  write_program(program, fake_agent(probe));
  world.set("ORBRAND_AGENT_CLAUDE", program.c_str());
  const std::uint16_t ports[] = {proxy_->port(), gateway_.port()};
  const auto prepared = MUST(agent::prepare(world.home(), b, std::nullopt, proxy_url(b.id), {}, {}, ports));
  const auto report = run_prepared(prepared.config);
  ASSERT_TRUE(report);
  const auto& reads = (*report)["reads"];
  EXPECT_EQ(reads[tickets.string()], "FileNotFoundError");
  for (const auto name : tokens) {
    // A hidden file is the null device, on a mount that may refuse devices.
    const auto got = reads[(world.user_home() / name).string()];
    EXPECT_TRUE(got == "empty" || got == "PermissionError") << name << ": " << got;
  }
  for (const auto name : programs) EXPECT_EQ(reads[(world.user_home() / name).string()], "ok") << name;
  EXPECT_EQ((*report)["writes"][scratch], "ok");
  EXPECT_FALSE(fs::exists(scratch)) << "written into the host's /tmp";
}

// ---- The pinned Claude Code ----

class RealClaudePrepared : public PreparedRun {
 protected:
  void SetUp() override {
    PreparedRun::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    claude_ = REQUIRE_PEER(testing_support::peers::claude);
    world_.set("ORBRAND_AGENT_CLAUDE", claude_.c_str());
    known_.memories.push_back({"m1", bot_.id, "The books close on Fridays at noon.", "user", false, {}});
    known_.memories.push_back({"m2", bot_.id, "Invoices go to the shared folder.", "bot", false, {}});
    known_.skills.push_back({"s1", bot_.id, "Monthly report", "Open the ledger\nSum the month", "Totals match",
                             "Ask before sending", "Stop and tell the user", {}});
  }

  agent::Prepared prepare(std::vector<std::uint16_t> extra_ports) {
    std::vector<std::uint16_t> ports = {proxy_->port(), gateway_.port()};
    ports.insert(ports.end(), extra_ports.begin(), extra_ports.end());
    return MUST(agent::prepare(world_.home(), bot_, std::nullopt, proxy_url(bot_.id), {}, known_, ports));
  }

  // Every file below the folder, relative to it.
  static std::set<std::string> files_below(const fs::path& folder) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it)
      out.insert(fs::relative(it->path(), folder).string());
    return out;
  }

  World world_;
  orbrand_ipc::Bot bot_ = bot(AgentKind::Claude, "anthropic/claude-sonnet-4-5");
  agent::Known known_;
  fs::path claude_;
};

template <class Done>
bool wait_for_event(tavik_provider::EventReceiver& events, Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!events.is_closed()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !events.wait_for(left)) return false;
    if (auto event = events.try_receive(); event && done(*event)) return true;
  }
  return false;
}

TEST_F(RealClaudePrepared, OneTurnWithTheBotsPromptAndFilesOnlyInItsFolders) {
  const fs::path record = world_.root() / "requests.jsonl";
  testing_support::FakeService api("anthropic_api", {"--reply", "Noted.", "--record", record.string()});
  ASSERT_TRUE(api.ok()) << api.error();
  // The preparation makes the folder of bot folders, to hide it; the program adds nothing.
  fs::create_directories(world_.folders());
  const auto user_before = files_below(world_.user_home());

  auto prepared = prepare({api.port()});
  EXPECT_TRUE(prepared.confinement.ports.empty());
  auto config = prepared.config;
  config.env.emplace_back("ANTHROPIC_BASE_URL", api.url());
  config.env.emplace_back("ANTHROPIC_API_KEY", "sk-fake-key");
  auto started = tavik_provider::start_session(tavik_provider::ProviderKind::Claude, std::move(config));
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  MUST(started->session->send({"When do the books close?", {}}));
  const bool ended = wait_for_event(
      started->events,
      [](const tavik_provider::events::ProviderEvent& e) {
        return std::holds_alternative<tavik_provider::events::ProviderEvent::TurnEnded>(e.variant());
      },
      180s);
  started->session.reset();
  tavik_provider_test::all_events(started->events, 60s);
  ASSERT_TRUE(ended) << "no turn ended";

  // The bot's prompt reached the model as the system prompt.
  const std::string prompt = agent::system_prompt(bot_, false, known_);
  bool found = false;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    const auto request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || request.value("path", "") != "/v1/messages") continue;
    const std::string system = request["body"].contains("system") ? request["body"]["system"].dump() : "";
    if (system.find("The books close on Fridays at noon.") != std::string::npos &&
        system.find("Monthly report") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found) << "no model request carried the bot's system prompt";
  EXPECT_EQ(read_file(world_.bot_folder(bot_) / "instructions.md"), prompt);

  // What the program wrote is in the daemon's Claude Code folder and the bot's folder only.
  EXPECT_EQ(files_below(world_.user_home()), user_before);
  for (const auto& entry : fs::directory_iterator(world_.home())) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "bots" || name == "agents") << name;
  }
  for (const auto& entry : fs::directory_iterator(world_.home() / "bots"))
    EXPECT_EQ(entry.path().filename(), bot_.id);
  for (const auto& entry : fs::directory_iterator(world_.home() / "agents"))
    EXPECT_EQ(entry.path().filename(), "claude");
}

TEST_F(RealClaudePrepared, WithoutTheBaseUrlItsFirstRequestIsAConnectToAnthropicNamingTheBot) {
  policy_->set(bot_.id, secret, {{"api.anthropic.com"}, {443}});
  auto prepared = prepare({});
  auto config = prepared.config;
  config.env.emplace_back("ANTHROPIC_API_KEY", "sk-fake-key");
  auto started = tavik_provider::start_session(tavik_provider::ProviderKind::Claude, std::move(config));
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  MUST(started->session->send({"Hello", {}}));
  std::size_t seen = 0;
  const auto event = events_.next(seen, 120s);
  started->session.reset();
  tavik_provider_test::all_events(started->events, 60s);
  ASSERT_TRUE(event) << "the proxy saw no connection";
  EXPECT_EQ(event->bot, bot_.id);
  EXPECT_EQ(event->host, "api.anthropic.com");
  EXPECT_EQ(event->port, 443);
  EXPECT_TRUE(event->allowed);
}

}  // namespace
