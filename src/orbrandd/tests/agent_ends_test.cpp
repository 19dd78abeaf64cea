// What an agent did before it ended in the middle of a run stays done once, against the real
// daemon and its sandbox: the bot's agent (fixtures/ending_tavik.py) takes the run's message
// while it sits idle between runs, sends a mail its rule lets go, remembers, saves a document and
// proposes a payment, all through the gateway and without a word, then ends before it says
// anything. The run fails and the user is told; no fresh agent is given the message again.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "tavik_daemon.hpp"
#include "testing/fake_service.hpp"
#include "testing/http_fake.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orbrandd_test::described;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether `holds` comes true within the suite's budget of two minutes, looked at every 20 ms.
template <class F>
bool eventually(F&& holds) {
  for (int i = 0; i < 6000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return holds();
}

// The organisation the payment names, as the register tells of it.
constexpr std::string_view organisation = "923609016";

// The agent's run: each call made quietly, the payment proposal last (left in flight when
// `in_flight` names the file the agent waits for before going on), then its end.
Json steps(const std::string& end, bool in_flight) {
  Json proposal = {{"call", "testpost_send"},
                   {"arguments",
                    {{"to", {"per@leverandor.example"}},
                     {"subject", "Faktura 1043"},
                     {"body", "Betal 12 500 kr til Fjordkraft Demo ASA, org.nr. 923 609 016. {agent}"}}}};
  if (in_flight) proposal["in_flight"] = "asked";
  return Json::array({
      {{"call", "testpost_send"},
       {"arguments",
        {{"to", {"kari@kollega.example"}}, {"subject", "Møtet"}, {"body", "Torsdag kl. 10 passer. {agent}"}}}},
      {{"call", "memory_remember"}, {"arguments", {{"text", "Kari foretrekker torsdager. {agent}"}}}},
      {{"call", "documents_save"}, {"arguments", {{"name", "Notat.txt"}, {"content", "Møte torsdag. {agent}"}}}},
      proposal,
      {{"die", end}, {"once", "ended"}},
  });
}

TEST(AgentEnds, WhatTheAgentDidBeforeItEndedIsNotDoneAgain) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  struct Row {
    std::string name;
    std::string end;        // how the agent ends: "exit" (status 0) or "kill" (SIGKILL)
    bool in_flight;         // the proposal is still on its way through the gateway as it ends
    std::string notice;     // the beginning of the error notice in the thread
    std::string banner;     // the beginning of the banner's text
  };
  const std::string quiet = "The agent stopped before the run was done: ending_tavik.py exited with exit status: 0";
  const std::string killed = "ending_tavik.py exited with exit status: 137";
  const std::vector<Row> rows = {
      {"it exits before printing anything", "exit", false, quiet, quiet},
      {"it is killed", "kill", false, killed, "The agent stopped: " + killed},
      {"it exits with the proposal in flight", "exit", true, quiet, quiet},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::FakeService register_("brreg_api");
    ASSERT_TRUE(register_.ok()) << register_.error();
    // notify-send's stand-in: each banner's arguments on a line.
    const testing_support::TempHome bin;
    const fs::path banners = bin.path() / "banners.txt";
    std::ofstream(bin.path() / "notify-send") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << banners.string() << "'\n";
    fs::permissions(bin.path() / "notify-send", fs::perms::owner_all);
    orbrandd_test::TavikDaemon served(Json::array(), "0", "ending_tavik.py", {},
                                      {{"ORBRAND_BRREG_API", register_.url()},
                                       {"ORBRAND_NOTIFY", std::nullopt},
                                       {"PATH", bin.path().string() + ":/usr/bin:/bin"}});
    ASSERT_TRUE(served.started()) << served.daemon->err();
    const auto made = served.orbrandd({"new", "Scout"});
    ASSERT_EQ(made.exit_code, 0) << described(made);
    const std::string bot = made.out.substr(0, made.out.size() - 1);
    const auto allowed = served.orbrandd({"allow-domain", bot, "kollega.example"});
    ASSERT_EQ(allowed.exit_code, 0) << described(allowed);
    // A query of the bot's rows: `what` read from `table`, the bot's rows only.
    const auto of_bot = [&](const std::string& what, const std::string& table) {
      return served.sql("SELECT " + what + " FROM " + table + " WHERE bot_id = '" + bot + "' ORDER BY rowid;");
    };

    // The agent answers a first message and sits idle: the next one goes to it as it is.
    const auto first = served.orbrandd({"send", bot, "hello"});
    ASSERT_EQ(first.exit_code, 0) << described(first);
    ASSERT_TRUE(first.err.starts_with("— done in ")) << described(first);

    // The register holds its answer on the payment's organisation until the test lets it go.
    if (row.in_flight)
      testing_support::http_fake::script(
          register_.url(), Json::array({{{"path", "/enheter/" + std::string(organisation)},
                                         {"hold", "payment"},
                                         {"status", 200},
                                         {"json", {{"organisasjonsnummer", organisation},
                                                   {"navn", "Fjordkraft Demo ASA"},
                                                   {"registrertIMvaregisteret", true}}}}})
                               .dump());
    const auto asked = [&] {
      std::size_t times = 0;
      for (const auto& request : Json::parse(testing_support::http_fake::requests(register_.url())))
        times += request["path"].get<std::string>().find(organisation) != std::string::npos;
      return times;
    };

    // Bounded, so a send that never ends fails here instead of holding the whole run.
    orbrandd_test::Child send({{orbrandd_test::daemon_program(), "send", bot, "steps: " + steps(row.end, row.in_flight).dump()}, {}});
    if (row.in_flight) {
      // The proposal is inside the gateway, past the agent's token: the agent ends now, and the
      // proposal lands once the run's end is stored (or a second agent proposes too).
      ASSERT_TRUE(eventually([&] { return asked() >= 1; })) << served.daemon->err();
      std::ofstream(served.agent_tmp(bot) / "asked").flush();
      ASSERT_TRUE(eventually([&] {
        return of_bot("count(*), count(*) FILTER (WHERE status = 'running')", "runs") == "2|0\n" || asked() >= 2;
      })) << served.daemon->err();
      testing_support::http_fake::release(register_.url(), "payment");
    }
    const auto status = send.wait_exit(120s);
    ASSERT_TRUE(status.has_value()) << "send still waits\nstderr:\n" << send.err() << "\ndaemon:\n"
                                    << served.daemon->err();
    EXPECT_EQ(*status, 0) << send.err();
    ASSERT_TRUE(eventually([&] { return of_bot("count(*)", "actions") != "0\n"; })) << served.daemon->err();

    // One mail, one proposal, one memory, one document: nothing of it was done a second time.
    const fs::path outbox = served.home.path() / "testpost" / "outbox.json";
    const auto mails = fs::exists(outbox) ? Json::parse(read_file(outbox)) : Json::array();
    EXPECT_EQ(mails.size(), 1u) << mails.dump();
    EXPECT_EQ(of_bot("count(*), count(*) FILTER (WHERE status = 'pending')", "actions"), "1|1\n");
    EXPECT_EQ(of_bot("count(*)", "memories"), "1\n");
    std::vector<std::string> documents;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(served.folders / "Scout", error))
      if (entry.path().filename().string().starts_with("Notat")) documents.push_back(entry.path().filename());
    EXPECT_EQ(documents, std::vector<std::string>{"Notat.txt"});

    // The run failed with the agent's end, and the user was told.
    EXPECT_EQ(of_bot("status || '|' || (error IS NOT NULL)", "runs"), "completed|0\nfailed|1\n");
    const auto notices = orbrandd_test::error_notices(bot);
    EXPECT_EQ(notices.size(), 1u) << testing::PrintToString(notices);
    const std::string notice = notices.empty() ? std::string() : notices.back();
    EXPECT_TRUE(notice.starts_with(row.notice)) << notice;
    EXPECT_TRUE(send.err().ends_with("error: " + notice + "\n")) << send.err();
    EXPECT_NE(read_file(banners).find(row.banner), std::string::npos) << read_file(banners);
    const auto listed = served.orbrandd({"bots"});
    EXPECT_NE(listed.out.find(" Failed  "), std::string::npos) << listed.out;
  }
}

}  // namespace
