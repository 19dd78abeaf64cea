/*
 * Builds a running engine inside temporary directories and gives tests short helpers to drive it
 * and read back its effects. World's members set the environment, its constructor fills the
 * database, starts the engine and waits for the first pass, and its destructor stops things in the
 * reverse direction. Most helpers reach the store through the engine's with_store, while banners
 * and reminder times are read from outside, from a file and by the sqlite3 program. Since the
 * engine works on its own threads, waiting is done by polling with eventually.
 */
#pragma once
// A started engine for the tick's tests: two bots ("Notes" and "Asker") of the scripted stand-in
// for Claude Code, a sending test tool in the files slot, the tick's period long (only the first
// pass and the rung ones), and a recording notify-send on PATH unless banners are off.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_store/delegations.hpp"
#include "orbrand_store/proposals.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace tick_world {

using namespace std::chrono_literals;
using orbrand_connectors::testing::TestConnector;
using orbrandd::Engine;
namespace fs = std::filesystem;
namespace model = tavik_core::model;

inline std::string read_file(const fs::path& path) {
  // A file that can't be opened reads as an empty string, so shown() gives an empty list before
  // the first banner.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class F>
inline bool eventually(F&& holds, std::chrono::milliseconds limit = 60s) {
  // Only the sleeps count towards the limit, so a slow check makes the real wait longer: 60s means
  // 1200 sleeps of 50ms, however long holds() takes.
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (holds()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check, for a condition that came true during the final sleep.
  return holds();
}

// Member order matters: later initialisers use the paths of earlier members, and destruction runs
// backwards, so the runtime goes before the environment variables and the directories.
struct World {
  testing_support::TempHome home;
  testing_support::TempHome user;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::ScopedEnv user_home{"HOME", user.path().c_str()};
  fs::path folders = user.path() / "Orbrand";
  testing_support::ScopedEnv folders_env{"ORBRAND_FOLDERS", folders.c_str()};
  testing_support::ScopedEnv agent{
      "ORBRAND_AGENT_CLAUDE", (testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py").c_str()};
  testing_support::ScopedEnv confine{"ORBRAND_CONFINE",
                                     (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").c_str()};
    // Only the passes a test asks for, after the first at start.
  std::optional<testing_support::ScopedEnv> tick;
  // These are optional because their values come from Options, known only in the constructor. path
  // stays empty when banners are off.
  std::optional<testing_support::ScopedEnv> notify;
  std::optional<testing_support::ScopedEnv> path;
  std::optional<testing_support::ScopedEnv> undo;
  std::optional<testing_support::ScopedEnv> local_model;
  testing_support::LogCapture log{"orbrand_engine", 500, "%l %v"};
  testing_support::LogCapture waiting_log{"orbrand_engine::waiting", 500, "%l %v"};
  fs::path file = home.path() / "orbrand.db";
  fs::path banners = home.path() / "banners";
  std::shared_ptr<TestConnector> notes;
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  // Both strings hold the ids that create_bot returned, not the names.
  std::string bot;    // "Notes"
  std::string asker;  // "Asker"
  std::shared_ptr<Engine> engine;
  // Numbers the proposals, so that each has its own payload and content hash.
  int made = 0;

  struct Options {
    bool banners = true;  // a recording notify-send on PATH, banners on
    const char* undo_seconds = "0";
    const char* local_model = "off";      // ORBRAND_LOCAL_MODEL
    const char* tick_seconds = "3600";    // ORBRAND_TICK_SECONDS
    // Runs once both bots exist but before the engine does. It must use the store it is given:
    // engine is still null, so helpers that go through it can't be called here, while
    // propose(store, title) can. The store is moved away afterwards, so the reference must not be
    // kept.
    std::function<void(orbrand_store::Store&, World&)> before;
  };

  // A separate constructor, because a default argument of Options{} would need the nested struct's
  // member initialisers before World is complete.
  World() : World(Options{}) {}
  explicit World(Options options) {
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    undo.emplace("ORBRAND_UNDO_SECONDS", options.undo_seconds);
    local_model.emplace("ORBRAND_LOCAL_MODEL", options.local_model);
    tick.emplace("ORBRAND_TICK_SECONDS", options.tick_seconds);
    if (options.banners) {
      const auto bin = home.path() / "bin";
      fs::create_directories(bin);
      // Each call appends its fourth and fifth arguments, ended by the byte 036 (octal) rather
      // than a newline, so a body of several lines stays one record.
      std::ofstream(bin / "notify-send") << "#!/bin/sh\nprintf '%s|%s\\036' \"$4\" \"$5\" >> '" << banners.string() << "'\n";
      fs::permissions(bin / "notify-send", fs::perms::owner_all);
      const char* old = std::getenv("PATH");
      // The recording script's directory comes first so that it wins over an installed
      // notify-send; the old entries stay so other programs are still found.
      path.emplace("PATH", (bin.string() + ":" + (old ? old : "/usr/bin:/bin")).c_str());
      notify.emplace("ORBRAND_NOTIFY", nullptr);
    } else {
      notify.emplace("ORBRAND_NOTIFY", "off");
    }
    notes = MUST(TestConnector::from_json(R"({"id":"notes","tools":[
        {"name":"notes_send","class":"send","description":"Sends a note","recipients":["kari@firma.example"],
         "schema":{"type":"object","properties":{"to":{"type":"string"},"body":{"type":"string"}}}},
        {"name":"notes_post","class":"send","description":"Posts a note","recipients":["ola@other.example"],
         "schema":{"type":"object","properties":{"to":{"type":"string"}}}}]})"));
    auto store = MUST(orbrand_store::Store::open(file));
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Notes", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    asker = MUST(store.create_bot(orbrand_ipc::NewBot{"Asker", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    if (options.before) options.before(store, *this);
    orbrandd::StartOptions start_options;
    // The engine and the test share this one connector object.
    start_options.in_slot["files"] = notes;
    auto start = Engine::start(home.path(), std::move(store), std::move(start_options));
    engine = MUST(runtime.block_on(std::move(start)));
    // The daemon's start-up starts the tick; its first pass runs at once, and what a test makes
    // comes after it.
    Engine::schedule(engine);
    EXPECT_TRUE(eventually([&] { return engine->tick_passes() >= 1; }));
  }
  ~World() {
    // Waiting for the notifier lets running banner scripts finish before their directory goes. It
    // needs the engine, so the reset comes after it, and the runtime is left last.
    engine->shutdown();
    engine->shared()->notifier()->wait_idle(60s);
    engine.reset();
    runtime.leave();
  }

  // A pending proposal of the bot, made now, with one warning flag.
  std::string propose(orbrand_store::Store& store, const std::string& title = "Note") {
    orbrand_store::NewAction a;
    a.bot = bot;
    a.tool = "notes_send";
    a.proposal.title = title;
    a.proposal.recipients = {"kari@firma.example"};
    a.proposal.flags = {orbrand_ipc::Flag{orbrand_ipc::FlagKind::Outside, "kari@firma.example", "a mail", std::nullopt}};
    // The counter goes up here and is reused for the hash: the first proposal has body "1" and
    // hash "h1".
    a.payload = MUST(base::json::Value::parse(R"({"to":"kari@firma.example","body":")" + std::to_string(++made) + "\"}"));
    a.content_hash = "h" + std::to_string(made);
    a.klass = orbrand_policy::ActionClass::Send;
    return MUST(store.propose(a)).action.id;
  }
  std::string propose(const std::string& title = "Note") {
    return engine->with_store([&](orbrand_store::Store& s) { return propose(s, title); });
  }
  orbrand_ipc::Action action(const std::string& id) {
    return MUST(engine->with_store([&](orbrand_store::Store& s) { return s.action(id); }));
  }
  std::string reminded_at(const std::string& id) {
    // A row whose time is null prints as a lone newline, while an unknown id prints nothing at
    // all.
    const auto run = testing_support::run(
        {"/usr/bin/sqlite3", "-readonly", file.string(), "SELECT COALESCE(reminded_at, '') FROM actions WHERE id = '" + id + "'"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }
  // "title|body" of each banner shown.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    std::string text = read_file(banners);
    // Only ended records count: "A|x", 036, "B|y" gives just "A|x", so a banner still being
    // written is left out.
    for (std::size_t start = 0, end; (end = text.find('\036', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }
  // T must be one of the item content's alternatives and have a text member; items of other kinds
  // are skipped, and at most 1000 are read.
  template <class T>
  std::vector<std::string> texts(const std::string& of) {
    std::vector<std::string> out;
    for (const auto& item :
         MUST(engine->with_store([&](orbrand_store::Store& store) { return store.items(of, std::nullopt, 1000); })))
      if (const auto* found = std::get_if<T>(&item.content)) out.push_back(found->text);
    return out;
  }
  // Returns the whole reply containing the text, the last one if several match, or an empty string
  // when time runs out.
  std::string reply_with(const std::string& of, std::string_view text, int seconds = 60) {
    std::string found;
    eventually(
        [&] {
          for (const auto& reply : texts<model::Assistant>(of))
            if (reply.find(text) != std::string::npos) found = reply;
          return !found.empty();
        },
        std::chrono::seconds(seconds));
    return found;
  }
  // Also true at once if no run has begun yet, so first wait for a sign that it started.
  bool idle(const std::string& of) {
    return eventually([&] { return !engine->shared()->run_of(of); });
  }
  orbrand_store::Delegation delegation(const std::string& id) {
    return MUST(engine->with_store([&](orbrand_store::Store& s) { return s.delegation(id); }));
  }
  orbrand_store::Delegation delegate(orbrand_store::DelegationLimits limits = {}, const std::string& task = "Sum the invoices.") {
    return MUST(engine->with_store([&](orbrand_store::Store& s) { return s.delegate(asker, bot, task, limits); }));
  }
};

}  // namespace tick_world
