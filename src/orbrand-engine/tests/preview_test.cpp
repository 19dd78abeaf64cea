// Rule previews over a seeded real store and the real tool gateway with a scripted connector:
// which asked calls a changed policy would let go (with what the user did with them and whether
// their recipient is new), how many would newly ask, and what counts nowhere.

#include <gtest/gtest.h>

#include "explain_world.hpp"
#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_engine/notifier.hpp"
#include "orbrand_engine/preview.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "orbrand_store/store.hpp"
#include "testing/must.hpp"

namespace explain_test {
namespace {

using orbrand_ipc::PreviewItem;
using orbrand_ipc::RulePreview;
using orbrand_policy::ActionClass;
using orbrand_policy::Decision;
using orbrand_policy::Policy;
using orbrand_policy::Rule;

constexpr std::string_view mail = R"json({"id":"mail","tools":[
    {"name":"mail_read","title_offline":"Read a mail"},
    {"name":"mail_send","class":"send","title_offline":"Mail to Kari",
     "recipients":["Kari Nordmann <KARI@Example.no>"]},
    {"name":"mail_new","class":"send","title_offline":"Mail to someone new","recipients":["new@other.org"]},
    {"name":"mail_draft","class":"draft","title_offline":"A draft"},
    {"name":"mail_label","class":"internal","title_offline":"A label"}]})json";

struct PreviewWorld : World {
  PreviewWorld() {
    auto made = orbrand_engine::Shared::make(store, std::make_shared<orbrand_engine::Notifier>());
    shared = std::move(made.shared);
    gateway.emplace(MUST(orbrand_gateway::Gateway::start(
        store, {MUST(orbrand_connectors::testing::TestConnector::from_json(mail))}, shared)));
  }
  RulePreview preview(const std::string& bot, const Policy& policy) {
    return MUST(orbrand_engine::preview::rules(*store, *gateway, bot, policy, at("2026-03-31T12:00:00Z")));
  }

  std::shared_ptr<orbrand_engine::Shared> shared;
  std::optional<orbrand_gateway::Gateway> gateway;
};

TEST(PreviewRules, WhatAChangedPolicyWouldHaveDoneInThirtyDays) {
  PreviewWorld w;
  const auto bot = w.bot();
  // Before the cut-off (30 days before 2026-03-31T12:00): not weighed.
  w.call(bot, "2026-03-01T11:59:59Z", "c0", "mcp__orbrand__mail_send", R"({"n":0})");
  w.call(bot, "2026-03-05T08:00:00Z", "c1", "mcp__orbrand__mail_read", "{}");
  w.call(bot, "2026-03-06T08:00:00Z", "c2", "mcp__orbrand__mail_send", R"({"n":1})");
  w.call(bot, "2026-03-07T08:00:00Z", "c3", "mcp__orbrand__mail_send", R"({"n":2})");
  w.call(bot, "2026-03-08T08:00:00Z", "c4", "mcp__orbrand__mail_send", R"({"n":3})", "refused", true);
  w.call(bot, "2026-03-09T08:00:00Z", "c5", "mcp__orbrand__mail_new", R"({"n":4})");
  w.call(bot, "2026-03-10T08:00:00Z", "c6", "mcp__orbrand__mail_new", R"({"n":5})");
  w.call(bot, "2026-03-11T08:00:00Z", "c7", "mcp__orbrand__mail_draft", "{}");
  w.call(bot, "2026-03-12T08:00:00Z", "c8", "mcp__orbrand__mail_label", "{}");
  w.call(bot, "2026-03-13T08:00:00Z", "c9", "mcp__orbrand__gone_tool", "{}");
  w.call(bot, "2026-03-14T08:00:00Z", "c10", "mcp__orbrand__mail_send", R"({"n":6})", std::nullopt);

  // Kari was reached by a proposal carried out; the user edited the first call's proposal and
  // rejected the second's after editing it; the last is still waiting. An older rejection of
  // the new address's call lies before the cut-off.
  {
    const auto done = w.propose(bot, std::nullopt, "2026-03-02T08:00:00Z", {.payload = R"({"n":"done"})"});
    auto locked = w.store->lock();
    MUST(locked->approve(done.id, std::nullopt, done.proposal, std::nullopt, orbrand_ipc::DecidedVia::App,
                         std::nullopt));
    MUST(locked->finish_action(done.id, orbrand_ipc::ActionStatus::Done, "sent"));
  }
  const auto edited = w.propose(bot, std::nullopt, "2026-03-06T08:00:01Z", {.payload = R"({"n":1})"});
  const auto undone = w.propose(bot, std::nullopt, "2026-03-07T08:00:01Z", {.payload = R"({"n":2})"});
  w.propose(bot, std::nullopt, "2026-03-09T08:00:01Z", {.tool = "mail_new", .payload = R"({"n":4})"});
  const auto old = w.propose(bot, std::nullopt, "2026-02-10T08:00:00Z", {.tool = "mail_new", .payload = R"({"n":5})"});
  {
    auto locked = w.store->lock();
    MUST(locked->approve(edited.id, js(R"({"n":1,"text":"better"})"), edited.proposal, std::nullopt,
                         orbrand_ipc::DecidedVia::App, std::nullopt));
    MUST(locked->approve(undone.id, js(R"({"n":2,"text":"changed"})"), undone.proposal,
                         at("2026-04-30T00:00:00Z"), orbrand_ipc::DecidedVia::App, std::nullopt));
    MUST(locked->undo(undone.id, "taken back"));
    MUST(locked->reject(old.id, orbrand_ipc::DecidedVia::App, std::nullopt));
  }

  // The policy in force, previewed: nothing changes, every weighed call still counted.
  EXPECT_EQ(w.preview(bot, {}), (RulePreview{30, 6, {}, 0}));

  // Sends to example.no and other.org would go without asking.
  const Policy looser{{Rule{ActionClass::Send, "example.no", Decision::Allow},
                       Rule{ActionClass::Send, "other.org", Decision::AllowLogged}}};
  const std::vector<PreviewItem> unasked = {
      {"Mail to Kari", at("2026-03-06T08:00:00Z"), false, "edit"},
      {"Mail to Kari", at("2026-03-07T08:00:00Z"), false, "rejected"},
      {"Mail to someone new", at("2026-03-09T08:00:00Z"), true, std::nullopt},
      {"Mail to someone new", at("2026-03-10T08:00:00Z"), false, std::nullopt},
  };
  EXPECT_EQ(w.preview(bot, looser), (RulePreview{30, 6, unasked, 0}));

  // Drafts and internal changes would newly ask.
  const Policy stricter{{Rule{ActionClass::Draft, std::nullopt, Decision::Propose},
                         Rule{ActionClass::Internal, std::nullopt, Decision::Propose},
                         Rule{ActionClass::Send, std::nullopt, Decision::Propose}}};
  EXPECT_EQ(w.preview(bot, stricter), (RulePreview{30, 6, {}, 2}));
}

TEST(PreviewRules, AnUnknownBotIsTheStoresError) {
  PreviewWorld w;
  auto previewed = orbrand_engine::preview::rules(*w.store, *w.gateway, "0190-none", {}, at("2026-03-31T12:00:00Z"));
  ASSERT_FALSE(previewed.ok());
  EXPECT_EQ(previewed.error().to_string(), "no bot 0190-none");
}

}  // namespace
}  // namespace explain_test
