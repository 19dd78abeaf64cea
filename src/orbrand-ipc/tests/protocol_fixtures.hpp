#pragma once
// Sample messages of every kind: one with every optional part set and one with none. The full
// ones (and the bare `ntfy` reply) are the fixtures of the golden lines.

#include <cstdint>
#include <string>
#include <vector>

#include "orbrand_ipc/protocol.hpp"
#include "records_fixtures.hpp"

namespace protocol_test {

using namespace orbrand_ipc;
using records_test::at;
using records_test::json;

inline constexpr const char* bot_id = "0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d";
inline constexpr const char* action_id = "0190a5c3-0000-7000-8000-000000000001";

// Records of other libraries, read from the JSON forms their own writers give them.
template <class T>
T record(std::string_view text) {
  return base::json::read<T>(text).value();
}

inline tavik_core::orchestration::Schedule daily_schedule() { return record<tavik_core::orchestration::Schedule>(R"({"kind":"daily","time":"08:00","tz":"Europe/Oslo"})"); }
inline Condition new_mail() { return record<Condition>(R"({"kind":"new_mail"})"); }
inline Routine routine() {
  return record<Routine>(R"({"id":"0190a5c4-0000-7000-8000-000000000001","bot":"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d",)"
               R"("name":"Morning mail","prompt":"Answer what came in overnight",)"
               R"("schedule":{"kind":"daily","time":"08:00","tz":"Europe/Oslo"},"condition":{"kind":"new_mail"},)"
               R"("enabled":true,"next_run_at":"2025-03-02T07:00:00Z","last_run_at":null,"created_by":"user",)"
               R"("created_at":"2025-03-01T08:15:30Z"})");
}
inline Case a_case() {
  return record<Case>(R"({"id":"0190a5c3-0000-7000-8000-0000000000cc","title":"Invoice 4711","status":"open",)"
               R"("members":["0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d"],"opened_by":null,)"
               R"("created_at":"2025-03-01T08:15:30Z","updated_at":"2025-03-01T09:00:00Z","entries":1})");
}
inline CaseDetail case_detail() {
  return record<CaseDetail>(R"({"case":{"id":"0190a5c3-0000-7000-8000-0000000000cc","title":"Invoice 4711","status":"open",)"
               R"("members":[],"opened_by":null,"created_at":"2025-03-01T08:15:30Z",)"
               R"("updated_at":"2025-03-01T09:00:00Z","entries":1},)"
               R"("entries":[{"id":1,"bot":null,"kind":"note","key":null,"text":"Kari called ✓","outside":false,)"
               R"("created_at":"2025-03-01T09:00:00Z"}],"actions":[]})");
}
inline Summary summary() {
  return record<Summary>(R"({"from":"2025-03-01T00:00:00Z","to":"2025-03-02T00:00:00Z","runs":4,"cost_usd":0.125,)"
               R"("mails_read":12,"files_read":3,"files_done":1,"drafts":2,"documents":0,"archived":5,"sent":1,)"
               R"("proposals_decided":3,"approved_unchanged":1,"approved_edited":1,"rejected":1,"warned":1,)"
               R"("warned_rejected":0,"cases_opened":1,"cases_closed":0})");
}
inline AwayEntry away_entry() {
  return record<AwayEntry>(R"({"bot":"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d","state":"needs_you","line":"Two answers wait.",)"
               R"("runs":2,"cost_usd":0.5,"pending":2})");
}
inline SearchHit search_hit() {
  return record<SearchHit>(R"({"bot":"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d","item":"0190a5c5-0000-7000-8000-000000000001",)"
               R"("seq":42,"at":"2025-03-01T09:00:00Z","snippet":"… the \u0002invoice\u0003 from Kari …"})");
}
inline RuleSuggestion rule_suggestion() {
  return record<RuleSuggestion>(R"({"key":"send:example.no","class":"send","domain":"example.no","approved":7})");
}
inline RulePreview rule_preview() {
  return record<RulePreview>(R"({"days":30,"calls":12,"unasked":[{"title":"Send mail to Kari","at":"2025-03-01T10:00:00Z",)"
               R"("first_recipient":false,"was":null}],"asked":1})");
}
inline Suggestion suggestion() {
  return record<Suggestion>(R"({"bot":{"name":"Post","role":"Answers mail","instructions":"Be brief.","agent":null,)"
               R"("model":null},"routine":{"name":"Morning mail","prompt":"Answer what came in overnight",)"
               R"("schedule":{"kind":"daily","time":"08:00","tz":""},"condition":{"kind":"new_mail"}}})");
}
inline tavik_core::model::TranscriptItem transcript_item() {
  return record<tavik_core::model::TranscriptItem>(R"({"id":"0190a5c5-0000-7000-8000-000000000001","thread_id":"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d",)"
               R"("seq":42,"content":{"kind":"user","text":"Hello there"},"created_at":"2025-03-01T09:00:00Z"})");
}
inline recipe::Recipe sample_recipe() {
  return recipe::Recipe::parse(R"({"orbrand_recipe":1,"name":"Post","role":"Answers mail","instructions":"Be brief.",)"
                               R"("agent":"claude","model":null,"policy":{"rules":[]},"run_token_budget":null,)"
                               R"("daily_budget_usd":2.5,"browser_domains":[],"delegates":false,"routines":[]})")
      .value();
}
inline pack::PackInfo sample_pack_info() {
  return pack::read_pack_info(R"({"id":"no.example.accounting","name":"Accounting","version":"1.2.0","publisher":"Example AS",)"
                              R"("verified":"Example AS","bots":["0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d"],"bot_names":["Post"],)"
                              R"("files":3})")
      .value();
}

inline BotPatch full_patch() {
  BotPatch patch;
  patch.name = "Post";
  patch.role = "Answers mail";
  patch.instructions = "Be brief.";
  patch.model = std::optional<std::string>("claude-sonnet");
  patch.policy = orbrand_policy::Policy{{{orbrand_policy::ActionClass::Send, "example.no",
                                          orbrand_policy::Decision::Allow}}};
  patch.run_token_budget = std::optional<std::uint64_t>(50000);
  patch.daily_budget_usd = std::optional<double>(1.5);
  patch.browser_domains = std::vector<std::string>{"finn.no"};
  patch.agent = AgentKind::Claude;
  patch.delegates = true;
  patch.rehearsal = false;
  patch.mail_alias = std::optional<std::string>("post@example.no");
  patch.confidential = std::vector<std::string>{"salary"};
  patch.redact_ids = true;
  return patch;
}

// Every request with every optional parameter given; the id is the operation's place (1 to 77).
inline std::vector<ClientMessage> full_requests() {
  const base::Instant from = at("2025-03-01T00:00:00Z");
  const base::Instant to = at("2025-03-02T00:00:00.5Z");
  std::vector<Request> r = {
      Request::Hello{1},
      Request::Subscribe{},
      Request::ListBots{},
      Request::CreateBot{{"Ada", "Answers mail", "Be brief.", AgentKind::Grok, "grok-4"}},
      Request::SuggestBot{"Someone who answers my mail"},
      Request::Models{AgentKind::Tavik},
      Request::Agents{},
      Request::Search{"invoice \"4711\""},
      Request::Stats{30},
      Request::RuleSuggestions{bot_id},
      Request::DecideRuleSuggestion{bot_id, "send:example.no", true},
      Request::VendraConnect{"https://vendra.example.no", "vd_0123456789"},
      Request::VendraDisconnect{},
      Request::VendraStatus{},
      Request::SetLanguage{"nb"},
      Request::AgentLogin{AgentKind::Claude},
      Request::CreateRoutine{bot_id, "Morning mail", "Answer what came in overnight", daily_schedule(), new_mail()},
      Request::UpdateBot{bot_id, full_patch()},
      Request::Items{bot_id, 100, 50},
      Request::Send{bot_id, "Line one\nline two\t«æøå» 🎉", {"/Users/ann/Desktop/faktura.pdf"}},
      Request::Interrupt{bot_id},
      Request::Retry{bot_id},
      Request::PhoneChat{true},
      Request::KeepAwake{false},
      Request::XPremium{true},
      Request::MastodonServer{"mastodon.social"},
      Request::WaitingTimes{4, 72},
      Request::DeleteBot{bot_id},
      Request::Actions{bot_id, true},
      Request::Routines{bot_id},
      Request::SetRoutineEnabled{"0190a5c4-0000-7000-8000-000000000001", false},
      Request::DeleteRoutine{"0190a5c4-0000-7000-8000-000000000001"},
      Request::Connections{bot_id},
      Request::Check{bot_id},
      Request::Memories{bot_id},
      Request::Summary{from, to},
      Request::PairPhone{},
      Request::Phones{},
      Request::RemovePhone{"phone-1"},
      Request::Cases{true},
      Request::Case{"0190a5c3-0000-7000-8000-0000000000cc"},
      Request::NewCase{"Invoice 4711"},
      Request::ExportCase{"0190a5c3-0000-7000-8000-0000000000cc"},
      Request::UpdateCase{"0190a5c3-0000-7000-8000-0000000000cc", CaseStatus::Closed, bot_id,
                          "0190a5c2-0000-7000-8000-000000000002", "Paid on 3 March."},
      Request::Presence{true},
      Request::Ntfy{true, "https://ntfy.example.no"},
      Request::Browser{bot_id, browser_command::Key{"a", "a", 8}},
      Request::Away{from},
      Request::SaveMemory{bot_id, "0190a5c6-0000-7000-8000-000000000001", "Kari is the accountant."},
      Request::DeleteMemory{"0190a5c6-0000-7000-8000-000000000001"},
      Request::TestInstructions{action_id},
      Request::Proof{action_id, bot_id, from, to},
      Request::ShadowReport{bot_id},
      Request::ShadowAdjust{bot_id},
      Request::Skills{bot_id},
      Request::DeleteSkill{"0190a5c7-0000-7000-8000-000000000001"},
      Request::TestSkill{"0190a5c7-0000-7000-8000-000000000001"},
      Request::Connect{bot_id, "gmail"},
      Request::Disconnect{bot_id, "github"},
      Request::ConnectToken{bot_id, "github", "ghp_secret"},
      Request::Decide{action_id, true, json(R"({"to":["kari@example.no"],"body":"Takk!"})"),
                      at("2025-03-01T10:30:00.000001Z"), DecidedVia::Phone},
      Request::RejectReason{action_id, RejectReason::HandledByMe},
      Request::Undo{action_id},
      Request::Explain{action_id},
      Request::Status{},
      Request::InstallPack{R"({"orbrand_pack":1,"payload":"eyJ9"})", false},
      Request::Packs{},
      Request::RemovePack{"no.example.accounting"},
      Request::CheckPacks{},
      Request::UpdatePack{"no.example.accounting"},
      Request::ClaudeToken{"sk-ant-oat01-secret"},
      Request::LocalModel{true},
      Request::PreviewRules{bot_id, orbrand_policy::Policy{{{orbrand_policy::ActionClass::Draft, std::nullopt,
                                                             orbrand_policy::Decision::Allow}}}},
      Request::DecideLearned{bot_id, -3, true},
      Request::ExportBot{bot_id},
      Request::ImportBot{sample_recipe(), false},
      Request::Replay{action_id, "Be briefer.", "claude-opus"},
  };
  std::vector<ClientMessage> out;
  for (std::size_t i = 0; i < r.size(); ++i) out.push_back({i + 1, std::move(r[i])});
  return out;
}

// Every request with no optional parameter given (defaults kept), ids counting down.
inline std::vector<ClientMessage> bare_requests() {
  std::vector<ClientMessage> out = full_requests();
  for (auto& m : out) {
    m.id = std::uint64_t{1} << 63 | m.id;
    std::visit(
        [](auto& p) {
          using P = std::remove_cvref_t<decltype(p)>;
          if constexpr (std::is_same_v<P, Request::CreateBot>) {
            p.bot.agent.reset();
            p.bot.model.reset();
          } else if constexpr (std::is_same_v<P, Request::CreateRoutine>) {
            p.condition.reset();
          } else if constexpr (std::is_same_v<P, Request::UpdateBot>) {
            p.patch = {};
          } else if constexpr (std::is_same_v<P, Request::Items>) {
            p.before.reset();
          } else if constexpr (std::is_same_v<P, Request::Send>) {
            p.files.clear();
          } else if constexpr (std::is_same_v<P, Request::PhoneChat> || std::is_same_v<P, Request::KeepAwake> ||
                               std::is_same_v<P, Request::XPremium> || std::is_same_v<P, Request::LocalModel>) {
            p.on.reset();
          } else if constexpr (std::is_same_v<P, Request::MastodonServer>) {
            p.server.reset();
          } else if constexpr (std::is_same_v<P, Request::WaitingTimes>) {
            p = {};
          } else if constexpr (std::is_same_v<P, Request::Actions> || std::is_same_v<P, Request::Routines>) {
            p.bot.reset();
          } else if constexpr (std::is_same_v<P, Request::Cases>) {
            p.all = false;
          } else if constexpr (std::is_same_v<P, Request::UpdateCase>) {
            p = {p.id, {}, {}, {}, {}};
          } else if constexpr (std::is_same_v<P, Request::Ntfy>) {
            p = {};
          } else if constexpr (std::is_same_v<P, Request::Browser>) {
            p.command = browser_command::Key{"Enter", std::nullopt, 0};
          } else if constexpr (std::is_same_v<P, Request::SaveMemory>) {
            p.id.reset();
          } else if constexpr (std::is_same_v<P, Request::Proof>) {
            p = {};
          } else if constexpr (std::is_same_v<P, Request::Decide>) {
            p = {p.action, false, {}, {}, {}};
          } else if constexpr (std::is_same_v<P, Request::InstallPack> || std::is_same_v<P, Request::ImportBot>) {
            p.rehearsal = true;
          } else if constexpr (std::is_same_v<P, Request::Replay>) {
            p = {p.of, {}, {}};
          }
        },
        m.request);
  }
  return out;
}

inline ServerMessage reply(std::uint64_t id, Response response) { return Reply{id, std::move(response), {}}; }

// Every reply kind with its payload as full as it gets; ids are the kind's place (1 to 43).
inline std::vector<ServerMessage> full_replies() {
  std::vector<Response> r = {
      Response::Hello{1, "0.9.0"},
      Response::Ok{},
      Response::Bots{{records_test::quiet_bot(), records_test::busy_bot()}},
      Response::Bot{records_test::busy_bot()},
      Response::Items{{transcript_item()}},
      Response::Actions{{records_test::pending_action(), records_test::decided_action()}},
      Response::Action{records_test::decided_action()},
      Response::Routines{{routine()}},
      Response::Routine{routine()},
      Response::Connections{{{bot_id, "gmail", "post@example.no", at("2025-03-01T08:15:30Z")}}},
      Response::Memories{{{"0190a5c6-0000-7000-8000-000000000001", bot_id, "Kari is the accountant.", "user", true,
                           at("2025-03-01T08:15:30Z")}}},
      Response::Cases{{a_case()}},
      Response::Case{case_detail()},
      Response::PhonePairing{"https://ntfy.example.no/pair#k=abc", at("2025-03-01T10:10:00.250Z")},
      Response::Phones{{{"phone-1", "Ann's phone", at("2025-03-01T08:15:30Z")}}},
      Response::Exported{"/Users/ann/Orbrand/Cases/Invoice 4711"},
      Response::Summary{summary()},
      Response::Skills{{{"0190a5c7-0000-7000-8000-000000000001", bot_id, "File invoice", "Open the portal\nUpload",
                         "The portal shows it", "Before paying", "Ask the user", at("2025-03-01T08:15:30Z")}}},
      Response::Away{{away_entry()}},
      Response::Browser{{true, "https://finn.no/", "FINN", true, true, {"tracker.example.com"}}},
      Response::Suggestion{suggestion()},
      Response::Models{{{"anthropic", "claude-sonnet"}, {"xai", "grok-4"}}},
      Response::Agents{{{AgentKind::Tavik, true, true, "signed in"}, {AgentKind::Grok, false, false, "not installed"}}},
      Response::SearchHits{{search_hit()}},
      Response::Stats{{{"claude", "", 4, 3, 2, 0.75, 5, 3, 1, 1}}},
      Response::Vendra{{"https://vendra.example.no", "Example", true, std::nullopt, 3}},
      Response::RuleSuggestions{{rule_suggestion()}},
      Response::Explanation{records_test::full_explanation()},
      Response::Proof{"/Users/ann/Orbrand/Proof/p.pdf", "/Users/ann/Orbrand/Proof/p.json"},
      Response::KeepAwake{true},
      Response::WaitingTimes{{4, 72}},
      Response::MastodonServer{"mastodon.social"},
      Response::XPremium{false},
      Response::Spoken{"Nothing is waiting for you."},
      Response::Pack{sample_pack_info()},
      Response::Packs{{sample_pack_info()}},
      Response::LocalModel{false, true},
      Response::RulePreview{rule_preview()},
      Response::PhoneChat{true},
      Response::Recipe{sample_recipe()},
      Response::Checked{{{"Gmail", check::Ok{"ok (3 mails in the inbox in the last day)"}},
                         {"Calendar", check::Err{"no access"}}}},
      Response::Ntfy{"https://ntfy.sh", "orbrand-abc"},
      Response::OpenUrl{"https://github.com/settings/tokens"},
  };
  std::vector<ServerMessage> out;
  for (std::size_t i = 0; i < r.size(); ++i) out.push_back(reply(i + 1, std::move(r[i])));
  return out;
}

// The same kinds with empty lists, unset optionals and bare records.
inline std::vector<ServerMessage> bare_replies() {
  std::vector<ServerMessage> out = full_replies();
  for (auto& m : out) {
    Response& r = *std::get<Reply>(m).result;
    std::visit(
        [](auto& p) {
          using P = std::remove_cvref_t<decltype(p)>;
          if constexpr (requires { p.data.clear(); } && !std::is_same_v<P, Response::Spoken>) {
            p.data.clear();
          } else if constexpr (std::is_same_v<P, Response::Bot>) {
            p.data = records_test::quiet_bot();
          } else if constexpr (std::is_same_v<P, Response::Action>) {
            p.data = records_test::pending_action();
          } else if constexpr (std::is_same_v<P, Response::MastodonServer>) {
            p.data.reset();
          } else if constexpr (std::is_same_v<P, Response::Ntfy>) {
            p = {};
          } else if constexpr (std::is_same_v<P, Response::WaitingTimes>) {
            p.data = {};
          } else if constexpr (std::is_same_v<P, Response::Vendra>) {
            p.data = {};
          } else if constexpr (std::is_same_v<P, Response::PhonePairing>) {
            p.until = at("2025-03-01T10:10:00Z");
          }
        },
        r);
  }
  return out;
}

// The golden replies: the full ones, with `ntfy` holding neither server nor topic.
inline std::vector<ServerMessage> golden_replies() {
  std::vector<ServerMessage> out = full_replies();
  for (auto& m : out) {
    Response& r = *std::get<Reply>(m).result;
    if (auto* ntfy = std::get_if<Response::Ntfy>(&r)) *ntfy = {};
  }
  return out;
}

inline std::vector<ServerMessage> full_events() {
  std::vector<Event> e = {
      Event::Packs{{sample_pack_info()}},
      Event::Bot{records_test::busy_bot()},
      Event::BotDeleted{bot_id},
      Event::Item{bot_id, transcript_item()},
      Event::Delta{bot_id, "Hel\"lo\u2028"},
      Event::Action{records_test::decided_action()},
      Event::Routine{routine()},
      Event::RoutineDeleted{"0190a5c4-0000-7000-8000-000000000001", bot_id},
      Event::Frame{bot_id, "/9j/4AAQSkZJRgABAQ==", 1280, 800},
      Event::Browser{bot_id, {true, "https://finn.no/", "FINN", false, false, {}}},
      Event::Agents{{{AgentKind::Claude, true, false, "sign in with claude setup-token"}}},
      Event::Memories{bot_id, {{"0190a5c6-0000-7000-8000-000000000001", bot_id, "Kari is the accountant.", "bot",
                                false, at("2025-03-01T08:15:30Z")}}},
      Event::Case{a_case()},
      Event::Phones{{{"phone-1", "Ann's phone", at("2025-03-01T08:15:30Z")}}},
      Event::Skills{bot_id, {}},
      Event::Connections{bot_id, {{bot_id, "github", "ann", at("2025-03-01T08:15:30Z")}}},
  };
  return {e.begin(), e.end()};
}

// Events with empty lists and bare records.
inline std::vector<ServerMessage> bare_events() {
  std::vector<ServerMessage> out = full_events();
  for (auto& m : out) {
    std::visit(
        [](auto& e) {
          using E = std::remove_cvref_t<decltype(e)>;
          if constexpr (std::is_same_v<E, Event::Packs>) e.packs.clear();
          if constexpr (std::is_same_v<E, Event::Bot>) e.bot = records_test::quiet_bot();
          if constexpr (std::is_same_v<E, Event::Action>) e.action = records_test::pending_action();
          if constexpr (std::is_same_v<E, Event::Agents>) e.agents.clear();
          if constexpr (std::is_same_v<E, Event::Memories>) e.memories.clear();
          if constexpr (std::is_same_v<E, Event::Phones>) e.phones.clear();
          if constexpr (std::is_same_v<E, Event::Connections>) e.connections.clear();
          if constexpr (std::is_same_v<E, Event::Delta>) e.text.clear();
          if constexpr (std::is_same_v<E, Event::Frame>) e = {e.bot, "", 0, 0};
        },
        std::get<Event>(m));
  }
  return out;
}

}  // namespace protocol_test
