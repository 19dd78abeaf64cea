// Every request kind over a real socket to the daemon's server, with a mock in the engine's
// place: where the request runs, which operation answers it, that its parameters reach the
// operation as the line carried them, and which reply comes back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <fstream>
#include <future>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrandd/blocking_pool.hpp"
#include "orbrandd/dispatch.hpp"
#include "orbrandd/version.hpp"
#include "served.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrandd_test;
using namespace std::chrono_literals;
using orbrand_ipc::Request;
using orbrandd::Place;
using testing::_;
using testing::InSequence;
using testing::StrictMock;
namespace rq = orbrand_ipc::request;
namespace ipc = orbrand_ipc;

// Where the operations behind one request ran.
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<int> on_pool{0};
  void note() {
    ++calls;
    if (orbrandd::BlockingPool::on_pool_thread()) ++on_pool;
  }
};

template <class T>
auto gives(Seen& seen, T value) {
  return [&seen, value = std::move(value)](auto&&...) -> base::Result<T> {
    seen.note();
    return value;
  };
}
auto gives_ok(Seen& seen) {
  return [&seen](auto&&...) -> base::Result<void> {
    seen.note();
    return {};
  };
}
template <class T>
boost::asio::awaitable<base::Result<T>> ready(base::Result<T> value) {
  co_return value;
}
// For the operations the connection waits for: noted where the connection calls it.
template <class T>
auto gives_later(Seen& seen, T value) {
  return [&seen, value = std::move(value)](auto&&...) {
    seen.note();
    return ready<T>(value);
  };
}

ipc::pack::PackInfo a_pack() {
  ipc::pack::PackInfo pack;
  pack.id = "no.example.tax";
  return pack;
}
ipc::recipe::Recipe a_recipe() {
  ipc::recipe::Recipe recipe;
  recipe.name = "Tax helper";
  return recipe;
}

using Expect = std::function<void(Mock&, const Request&, Seen&)>;

struct Row {
  std::string_view method;
  Place place;
  std::string_view operation;  // the first operation it calls; "" for none
  std::string_view reply;      // the reply's type
  Expect expect;           // the operations the request must reach, with its parameters
};

template <class R>
const R& params(const Request& request) {
  return std::get<R>(request);
}

// One row per request kind, in the protocol's order.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"hello", Place::generic, "", "hello", [](Mock&, const Request&, Seen&) {}},
      {"subscribe", Place::generic, "", "ok", [](Mock&, const Request&, Seen&) {}},
      {"list_bots", Place::generic, "Engine::bots", "bots",
       [](Mock& m, const Request&, Seen& s) { EXPECT_CALL(m, bots()).WillOnce(gives(s, std::vector<ipc::Bot>{})); }},
      {"create_bot", Place::generic, "Engine::create_bot", "bot",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, create_bot(params<rq::CreateBot>(r).bot)).WillOnce(gives(s, ipc::Bot{}));
       }},
      {"suggest_bot", Place::connection, "Engine::suggest_bot", "suggestion",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, suggest_bot(params<rq::SuggestBot>(r).description))
             .WillOnce(gives_later(s, ipc::Suggestion{}));
       }},
      {"models", Place::own_task, "Engine::models", "models",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, models(params<rq::Models>(r).agent)).WillOnce(gives(s, std::vector<ipc::ModelChoice>{}));
       }},
      {"agents", Place::own_task, "all_agents", "agents",
       [](Mock& m, const Request&, Seen& s) {
         EXPECT_CALL(m, all_agents()).WillOnce(gives(s, std::vector<ipc::AgentInfo>{}));
       }},
      {"search", Place::generic, "Engine::search", "search_hits",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, search(params<rq::Search>(r).query)).WillOnce(gives(s, std::vector<ipc::SearchHit>{}));
       }},
      {"stats", Place::generic, "Engine::stats", "stats",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, stats(params<rq::Stats>(r).days)).WillOnce(gives(s, std::vector<ipc::AgentStats>{}));
       }},
      {"rule_suggestions", Place::generic, "Engine::rule_suggestions", "rule_suggestions",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, rule_suggestions(params<rq::RuleSuggestions>(r).bot))
             .WillOnce(gives(s, std::vector<ipc::RuleSuggestion>{}));
       }},
      {"decide_rule_suggestion", Place::generic, "Engine::decide_rule_suggestion", "rule_suggestions",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::DecideRuleSuggestion>(r);
         InSequence order;
         EXPECT_CALL(m, decide_rule_suggestion(q.bot, q.key, q.accept)).WillOnce(gives_ok(s));
         EXPECT_CALL(m, rule_suggestions(q.bot)).WillOnce(gives(s, std::vector<ipc::RuleSuggestion>{}));
       }},
      {"vendra_connect", Place::own_task, "Engine::vendra_connect", "vendra",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::VendraConnect>(r);
         EXPECT_CALL(m, vendra_connect(q.server, q.token)).WillOnce(gives(s, ipc::VendraStatus{}));
       }},
      {"vendra_disconnect", Place::generic, "Engine::vendra_disconnect", "vendra",
       [](Mock& m, const Request&, Seen& s) {
         InSequence order;
         EXPECT_CALL(m, vendra_disconnect()).WillOnce(gives_ok(s));
         EXPECT_CALL(m, vendra_status()).WillOnce(gives(s, ipc::VendraStatus{}));
       }},
      {"vendra_status", Place::generic, "Engine::vendra_status", "vendra",
       [](Mock& m, const Request&, Seen& s) {
         EXPECT_CALL(m, vendra_status()).WillOnce(gives(s, ipc::VendraStatus{}));
       }},
      {"set_language", Place::generic, "Engine::set_language", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, set_language(params<rq::SetLanguage>(r).lang)).WillOnce(gives_ok(s));
       }},
      {"agent_login", Place::generic, "Engine::agent_login", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, agent_login(params<rq::AgentLogin>(r).agent)).WillOnce(gives_ok(s));
       }},
      {"create_routine", Place::generic, "Engine::create_routine", "routine",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::CreateRoutine>(r);
         EXPECT_CALL(m, create_routine(q.bot, q.name, q.prompt, q.schedule, q.condition))
             .WillOnce(gives(s, ipc::Routine{}));
       }},
      {"update_bot", Place::generic, "Engine::update_bot", "bot",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::UpdateBot>(r);
         EXPECT_CALL(m, update_bot(q.id, q.patch)).WillOnce(gives(s, ipc::Bot{}));
       }},
      {"items", Place::generic, "Engine::items", "items",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::Items>(r);
         EXPECT_CALL(m, items(q.bot, q.before, q.limit))
             .WillOnce(gives(s, std::vector<tavik_core::model::TranscriptItem>{}));
       }},
      {"send", Place::generic, "Engine::send_with", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::Send>(r);
         const std::vector<std::filesystem::path> files(q.files.begin(), q.files.end());
         EXPECT_CALL(m, send_with(q.bot, q.text, files)).WillOnce(gives_ok(s));
       }},
      {"interrupt", Place::generic, "Engine::interrupt", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, interrupt(params<rq::Interrupt>(r).bot)).WillOnce(gives_ok(s));
       }},
      {"retry", Place::generic, "Engine::retry", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, retry(params<rq::Retry>(r).bot)).WillOnce(gives_ok(s));
       }},
      {"phone_chat", Place::generic, "Engine::phone_chat", "phone_chat",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, phone_chat(params<rq::PhoneChat>(r).on)).WillOnce(gives(s, true));
       }},
      {"keep_awake", Place::generic, "Engine::keep_awake", "keep_awake",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, keep_awake(params<rq::KeepAwake>(r).on)).WillOnce(gives(s, false));
       }},
      {"x_premium", Place::generic, "Engine::x_premium", "x_premium",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, x_premium(params<rq::XPremium>(r).on)).WillOnce(gives(s, true));
       }},
      {"mastodon_server", Place::generic, "Engine::mastodon_server", "mastodon_server",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, mastodon_server(params<rq::MastodonServer>(r).server))
             .WillOnce(gives(s, std::optional<std::string>("mastodon.social")));
       }},
      {"waiting_times", Place::generic, "Engine::waiting_times", "waiting_times",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::WaitingTimes>(r);
         EXPECT_CALL(m, waiting_times(q.remind_hours, q.expire_hours)).WillOnce(gives(s, ipc::WaitingTimes{}));
       }},
      {"delete_bot", Place::generic, "Engine::delete_bot", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, delete_bot(params<rq::DeleteBot>(r).bot)).WillOnce(gives_ok(s));
       }},
      {"actions", Place::generic, "Engine::actions", "actions",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::Actions>(r);
         EXPECT_CALL(m, actions(q.bot, q.all)).WillOnce(gives(s, ipc::response::Actions{}));
       }},
      {"routines", Place::generic, "Engine::routines", "routines",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, routines(params<rq::Routines>(r).bot)).WillOnce(gives(s, std::vector<ipc::Routine>{}));
       }},
      {"set_routine_enabled", Place::generic, "Engine::set_routine_enabled", "routine",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::SetRoutineEnabled>(r);
         EXPECT_CALL(m, set_routine_enabled(q.id, q.enabled)).WillOnce(gives(s, ipc::Routine{}));
       }},
      {"delete_routine", Place::generic, "Engine::delete_routine", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, delete_routine(params<rq::DeleteRoutine>(r).id)).WillOnce(gives_ok(s));
       }},
      {"connections", Place::generic, "Engine::connections", "connections",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, connections(params<rq::Connections>(r).bot))
             .WillOnce(gives(s, std::vector<ipc::Connection>{}));
       }},
      {"check", Place::own_task, "Gateway::check", "checked",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, check(params<rq::Check>(r).bot)).WillOnce(gives(s, orbrandd::ToolChecks{}));
       }},
      {"memories", Place::generic, "Engine::memories", "memories",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, memories(params<rq::Memories>(r).bot)).WillOnce(gives(s, std::vector<ipc::Memory>{}));
       }},
      {"summary", Place::generic, "Engine::summary", "summary",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::Summary>(r);
         EXPECT_CALL(m, summary(q.from, q.to)).WillOnce(gives(s, ipc::Summary{}));
       }},
      {"pair_phone", Place::generic, "Engine::pair_phone", "phone_pairing",
       [](Mock& m, const Request&, Seen& s) {
         EXPECT_CALL(m, pair_phone()).WillOnce(gives(s, ipc::response::PhonePairing{}));
       }},
      {"phones", Place::generic, "Engine::phones", "phones",
       [](Mock& m, const Request&, Seen& s) {
         EXPECT_CALL(m, phones()).WillOnce(gives(s, std::vector<ipc::PhoneInfo>{}));
       }},
      {"remove_phone", Place::generic, "Engine::remove_phone", "phones",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, remove_phone(params<rq::RemovePhone>(r).id))
             .WillOnce(gives(s, std::vector<ipc::PhoneInfo>{}));
       }},
      {"cases", Place::generic, "Engine::cases", "cases",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, cases(params<rq::Cases>(r).all)).WillOnce(gives(s, std::vector<ipc::Case>{}));
       }},
      {"case", Place::generic, "Engine::case_detail", "case",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, case_detail(params<rq::Case>(r).id)).WillOnce(gives(s, ipc::CaseDetail{}));
       }},
      {"new_case", Place::generic, "Engine::new_case", "case",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, new_case(params<rq::NewCase>(r).title)).WillOnce(gives(s, ipc::CaseDetail{}));
       }},
      {"export_case", Place::generic, "Engine::export_case", "exported",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, export_case(params<rq::ExportCase>(r).id))
             .WillOnce(gives(s, std::filesystem::path("/tmp/case.zip")));
       }},
      {"update_case", Place::generic, "Engine::update_case", "case",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::UpdateCase>(r);
         EXPECT_CALL(m, update_case(q.id, q.status, q.add_member, q.remove_member, q.note))
             .WillOnce(gives(s, ipc::CaseDetail{}));
       }},
      {"presence", Place::connection, "", "ok", [](Mock&, const Request&, Seen&) {}},
      {"ntfy", Place::generic, "Engine::ntfy", "ntfy",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::Ntfy>(r);
         EXPECT_CALL(m, ntfy(q.enable, q.server)).WillOnce(gives(s, std::optional<orbrandd::NtfySettings>{}));
       }},
      {"browser", Place::connection, "Engine::browser", "browser",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::Browser>(r);
         EXPECT_CALL(m, browser(q.bot, q.command)).WillOnce(gives_later(s, ipc::BrowserState{}));
       }},
      {"away", Place::generic, "Engine::away", "away",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, away(params<rq::Away>(r).since)).WillOnce(gives(s, std::vector<ipc::AwayEntry>{}));
       }},
      {"save_memory", Place::generic, "Engine::save_memory", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::SaveMemory>(r);
         EXPECT_CALL(m, save_memory(q.bot, q.id, q.text)).WillOnce(gives_ok(s));
       }},
      {"delete_memory", Place::generic, "Engine::delete_memory", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, delete_memory(params<rq::DeleteMemory>(r).id)).WillOnce(gives_ok(s));
       }},
      {"test_instructions", Place::generic, "Engine::test_instructions", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, test_instructions(params<rq::TestInstructions>(r).action)).WillOnce(gives_ok(s));
       }},
      {"proof", Place::own_task, "Engine::proof", "proof",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::Proof>(r);
         EXPECT_CALL(m, proof(q.action, q.bot, q.from, q.to)).WillOnce(gives(s, orbrandd::ProofFiles{}));
       }},
      {"shadow_report", Place::own_task, "Engine::shadow_report", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, shadow_report(params<rq::ShadowReport>(r).bot)).WillOnce(gives_ok(s));
       }},
      {"shadow_adjust", Place::own_task, "Engine::shadow_adjust", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, shadow_adjust(params<rq::ShadowAdjust>(r).bot, _)).WillOnce(gives_ok(s));
       }},
      {"skills", Place::generic, "Engine::skills", "skills",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, skills(params<rq::Skills>(r).bot)).WillOnce(gives(s, std::vector<ipc::Skill>{}));
       }},
      {"delete_skill", Place::generic, "Engine::delete_skill", "skills",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, delete_skill(params<rq::DeleteSkill>(r).id)).WillOnce(gives(s, std::vector<ipc::Skill>{}));
       }},
      {"test_skill", Place::generic, "Engine::test_skill", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, test_skill(params<rq::TestSkill>(r).id)).WillOnce(gives_ok(s));
       }},
      {"connect", Place::generic, "Engine::connect", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::Connect>(r);
         EXPECT_CALL(m, connect(q.bot, q.connector)).WillOnce(gives(s, std::string()));
       }},
      {"disconnect", Place::generic, "Engine::disconnect", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::Disconnect>(r);
         EXPECT_CALL(m, disconnect(q.bot, q.connector)).WillOnce(gives_ok(s));
       }},
      {"connect_token", Place::own_task, "Engine::connect_token", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::ConnectToken>(r);
         EXPECT_CALL(m, connect_token(q.bot, q.connector, q.token))
             .WillOnce(gives(s, std::string("Connected as kari")));
       }},
      {"decide", Place::own_task, "Engine::decide", "action",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::Decide>(r);
         EXPECT_CALL(m, decide(q.action, q.approve, q.payload, q.at, q.via)).WillOnce(gives(s, ipc::Action{}));
       }},
      {"reject_reason", Place::generic, "Engine::reject_reason", "action",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::RejectReason>(r);
         EXPECT_CALL(m, reject_reason(q.action, q.reason)).WillOnce(gives(s, ipc::Action{}));
       }},
      {"undo", Place::generic, "Gateway::undo", "action",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, undo(params<rq::Undo>(r).action)).WillOnce(gives(s, ipc::Action{}));
       }},
      {"explain", Place::generic, "Engine::explain", "explanation",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, explain(params<rq::Explain>(r).action)).WillOnce(gives(s, ipc::Explanation{}));
       }},
      {"status", Place::generic, "Engine::spoken_status", "spoken",
       [](Mock& m, const Request&, Seen& s) {
         // Not known at once: made on the pool.
         EXPECT_CALL(m, spoken_status_at_once()).WillOnce(testing::Return(std::nullopt));
         EXPECT_CALL(m, spoken_status()).WillOnce(gives(s, std::string("Nothing is waiting for you.")));
       }},
      {"install_pack", Place::generic, "Engine::install_pack", "pack",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::InstallPack>(r);
         EXPECT_CALL(m, install_pack(q.pack, q.rehearsal)).WillOnce(gives(s, a_pack()));
       }},
      {"packs", Place::generic, "Engine::packs", "packs",
       [](Mock& m, const Request&, Seen& s) {
         EXPECT_CALL(m, packs()).WillOnce(gives(s, std::vector<ipc::pack::PackInfo>{}));
       }},
      {"remove_pack", Place::generic, "Engine::remove_pack", "packs",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, remove_pack(params<rq::RemovePack>(r).id))
             .WillOnce(gives(s, std::vector<ipc::pack::PackInfo>{}));
       }},
      {"check_packs", Place::own_task, "Engine::check_packs", "packs",
       [](Mock& m, const Request&, Seen& s) {
         EXPECT_CALL(m, check_packs()).WillOnce(gives(s, std::vector<ipc::pack::PackInfo>{}));
       }},
      {"update_pack", Place::generic, "Engine::update_pack", "packs",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, update_pack(params<rq::UpdatePack>(r).id))
             .WillOnce(gives(s, std::vector<ipc::pack::PackInfo>{}));
       }},
      {"claude_token", Place::generic, "Engine::set_claude_token", "agents",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, set_claude_token(params<rq::ClaudeToken>(r).token))
             .WillOnce(gives(s, std::vector<ipc::AgentInfo>{}));
       }},
      {"local_model", Place::generic, "Engine::local_model", "local_model",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, local_model(params<rq::LocalModel>(r).on)).WillOnce(gives(s, ipc::response::LocalModel{}));
       }},
      {"preview_rules", Place::generic, "Engine::preview_rules", "rule_preview",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::PreviewRules>(r);
         EXPECT_CALL(m, preview_rules(q.bot, q.policy)).WillOnce(gives(s, ipc::RulePreview{}));
       }},
      {"decide_learned", Place::generic, "Engine::decide_learned", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::DecideLearned>(r);
         EXPECT_CALL(m, decide_learned(q.bot, q.seq, q.keep)).WillOnce(gives_ok(s));
       }},
      {"export_bot", Place::generic, "Engine::export_recipe", "recipe",
       [](Mock& m, const Request& r, Seen& s) {
         EXPECT_CALL(m, export_recipe(params<rq::ExportBot>(r).bot)).WillOnce(gives(s, a_recipe()));
       }},
      {"import_bot", Place::generic, "Engine::import_recipe", "bot",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::ImportBot>(r);
         EXPECT_CALL(m, import_recipe(q.recipe, q.rehearsal)).WillOnce(gives(s, ipc::Bot{}));
       }},
      {"replay", Place::generic, "Engine::replay", "ok",
       [](Mock& m, const Request& r, Seen& s) {
         const auto& q = params<rq::Replay>(r);
         EXPECT_CALL(m, replay(q.of, q.instructions, q.model)).WillOnce(gives_ok(s));
       }},
  };
  return table;
}

const Row& row_of(std::string_view method) {
  for (const auto& row : rows())
    if (row.method == method) return row;
  ADD_FAILURE() << "no row for " << method;
  return rows().front();
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Lines that leave optional parameters out, or give them as null: they must reach the
// operation as absent, and nothing the line gives may be capped or defaulted on the way.
const std::vector<std::string> absent_lines = {
    R"({"id":101,"method":"items","params":{"bot":"b1","limit":5000}})",
    R"({"id":102,"method":"actions","params":{"bot":null,"all":false}})",
    R"({"id":103,"method":"routines","params":{}})",
    R"({"id":104,"method":"proof","params":{}})",
    R"({"id":105,"method":"update_case","params":{"id":"c1","status":null}})",
    R"({"id":106,"method":"decide","params":{"action":"a1","approve":false}})",
    R"({"id":107,"method":"replay","params":{"of":"r1"}})",
    R"({"id":108,"method":"save_memory","params":{"bot":"b1","text":"t","id":null}})",
    R"({"id":109,"method":"create_routine","params":{"bot":"b1","name":"n","prompt":"p","schedule":{"kind":"interval","minutes":10}}})",
    R"({"id":110,"method":"ntfy","params":{}})",
    R"({"id":111,"method":"waiting_times","params":{}})",
    R"({"id":112,"method":"phone_chat","params":{"on":null}})",
    R"({"id":113,"method":"mastodon_server","params":{}})",
    R"({"id":114,"method":"local_model","params":{}})",
    R"({"id":115,"method":"stats","params":{"days":0}})",
    R"({"id":116,"method":"send","params":{"bot":"b1","text":"hi"}})",
    R"({"id":117,"method":"cases","params":{}})",
    R"({"id":118,"method":"update_bot","params":{"id":"b1","patch":{}}})",
    R"({"id":119,"method":"keep_awake","params":{}})",
    R"({"id":120,"method":"x_premium","params":{"on":null}})",
    R"({"id":121,"method":"stats","params":{"days":1000}})",
    R"({"id":122,"method":"search","params":{"query":""}})",
};

// What a reply line says, read by the protocol's own reader.
struct ReplySeen {
  std::uint64_t id = 0;
  std::string type;   // "" for a failure
  std::string error;  // "" for a result
};

ReplySeen read_reply(const std::string& line) {
  auto message = MUST(orbrand_ipc::read_server_message(line));
  const auto& reply = std::get<orbrand_ipc::Reply>(message);
  return {reply.id, reply.result ? std::string(reply.result->type()) : "", reply.error.value_or("")};
}

// A reply carrying a list is told by its kind and length ("skills of 1"); any other reply is
// its line as written.
std::string described(const std::string& line) {
  auto message = orbrand_ipc::read_server_message(line);
  if (!message || !std::holds_alternative<orbrand_ipc::Reply>(*message)) return line;
  const auto& reply = std::get<orbrand_ipc::Reply>(*message);
  if (!reply.result) return line;
  const auto count = std::visit(
      [](const auto& kind) -> std::optional<std::size_t> {
        if constexpr (requires { kind.data.begin(); }) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(kind.data)>, std::string>) return kind.data.size();
        }
        return std::nullopt;
      },
      static_cast<const orbrand_ipc::ResponseVariant&>(*reply.result));
  if (!count || reply.result->type() == "packs" || reply.result->type() == "phones") return line;
  return std::string(reply.result->type()) + " of " + std::to_string(*count);
}

TEST(Dispatch, EveryRequestKindReachesItsOperation) {
  // The table covers each kind once, split as the daemon runs them.
  std::map<Place, int> places;
  for (const auto& row : rows()) ++places[row.place];
  EXPECT_EQ(rows().size(), 77u);
  EXPECT_EQ(places[Place::generic], 64);
  EXPECT_EQ(places[Place::own_task], 10);
  EXPECT_EQ(places[Place::connection], 3);

  Served served;
  ASSERT_TRUE(served.listening());
  Client client(served.socket());
  ASSERT_TRUE(client.connected());

  auto requests = lines_of(golden_folder() / "requests.jsonl");
  ASSERT_EQ(requests.size(), 77u);
  std::set<std::string> methods;
  requests.insert(requests.end(), absent_lines.begin(), absent_lines.end());
  std::vector<std::string> written;
  for (const auto& line : requests) {
    SCOPED_TRACE(line);
    const auto message = MUST(orbrand_ipc::read_client_message(line));
    const Row& row = row_of(message.request.method());
    methods.insert(std::string(row.method));
    EXPECT_EQ(orbrandd::place_of(message.request), row.place);

    // Neither door serves a kind that is not its own, and calls nothing for it.
    if (row.place != Place::generic) {
      const auto refused = orbrandd::handle(served.mock(), message.request);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(),
                "internal error: " + std::string(row.method) + " is not served by the dispatch");
    }
    if (row.place != Place::own_task) {
      const auto refused = orbrandd::own_task(served.mock(), message.request, {});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(),
                "internal error: " + std::string(row.method) + " is not served by a task of its own");
    }

    Seen seen;
    row.expect(served.mock(), message.request, seen);
    ASSERT_TRUE(client.send(line + "\n"));
    const auto reply = client.read_line();
    ASSERT_TRUE(reply);
    written.push_back(*reply);
    const auto read = read_reply(*reply);
    EXPECT_EQ(read.id, message.id);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.type, row.reply);
    testing::Mock::VerifyAndClearExpectations(&served.mock());
    // The operation ran on the blocking pool, or in the connection for its three kinds.
    EXPECT_EQ(seen.on_pool, row.place == Place::connection ? 0 : seen.calls.load());
  }
  EXPECT_EQ(methods.size(), 77u);
  expect_sound_lines(written);
}

// The daemon as it is built, over its own engine: every golden request reaches the engine and is
// answered as the engine answers it over an empty store.
TEST(Dispatch, TheDaemonAnswersEachRequestThroughItsEngine) {
  testing_support::TempHome home;
  testing_support::ScopedEnv socket_env("ORBRAND_SOCKET", nullptr);
  // The bot designer is asked for a suggestion: no on-device model, and an agent program that
  // is not there.
  testing_support::ScopedEnv local_model("ORBRAND_LOCAL_MODEL", "off");
  testing_support::ScopedEnv designer("ORBRAND_AGENT_TAVIK", "/nonexistent/tavik");
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.wait_listening());
  Client client(orbrand_ipc::socket_path());
  bool norwegian = false;
  for (const auto& line : lines_of(golden_folder() / "requests.jsonl")) {
    SCOPED_TRACE(line);
    const auto message = MUST(orbrand_ipc::read_client_message(line));
    const Row& row = row_of(message.request.method());
    ASSERT_TRUE(client.send(line + "\n"));
    // The events of the operations the engine has (a new bot, a connection list) come between.
    auto reply = client.read_line();
    while (reply && reply->starts_with(R"({"kind":"event")")) reply = client.read_line();
    ASSERT_TRUE(reply);
    const auto read = read_reply(*reply);
    // What the engine's tool gateway answers: a proposal it never had (in the language the golden
    // set_language chose before it).
    // The requests that act on a bot answer for the golden bot, which this store does not have,
    // by naming it, never with a store error; the lists of a bot (its thread, routines, memories,
    // skills and connections) are empty for it, and interrupt changes nothing and answers ok.
    static const std::set<std::string, std::less<>> names_the_bot = {
        "Engine::actions", "Engine::browser", "Engine::connect", "Engine::decide_learned", "Gateway::check",
        "Engine::disconnect"};
    const bool names_a_bot = line.find("\"bot\":\"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d\"") != std::string::npos;
    if (names_a_bot && names_the_bot.contains(row.operation)) {
      EXPECT_EQ(read.error, "no bot 0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d");
    } else if (row.operation == "Gateway::undo") {
      EXPECT_EQ(read.error, "no proposal 0190a5c3-0000-7000-8000-000000000001");
    } else if (row.operation == "Engine::set_language" || row.operation == "Engine::keep_awake") {
      // The engine has these; keep-awake off needs no program.
      EXPECT_EQ(read.error, "");
      EXPECT_EQ(read.type, row.reply);
      if (row.operation == "Engine::set_language") norwegian = line.find("\"nb\"") != std::string::npos;
    } else if (row.operation == "Engine::vendra_status" || row.operation == "Engine::vendra_disconnect") {
      EXPECT_EQ(read.error, "");
      EXPECT_EQ(read.type, row.reply);
    } else if (row.operation == "Engine::vendra_connect") {
      // The golden token is not a daemon token.
      EXPECT_THAT(read.error, testing::EndsWith("vdt_"));
    } else if (row.operation == "Engine::proof" || row.operation == "Engine::explain" ||
               row.operation == "Engine::decide") {
      // The engine writes records, explains and decides (through its gateway); the golden
      // request's proposal is not in this store.
      EXPECT_EQ(read.error.rfind("no proposal ", 0), 0u) << read.error;
    } else if (row.operation == "Engine::send_with" || row.operation == "Engine::retry" ||
               row.operation == "Engine::preview_rules") {
      // The engine has it; the golden bot does not exist.
      EXPECT_EQ(read.error, "no bot 0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d");
    } else if (row.operation == "Engine::suggest_bot") {
      // The engine has it; the designer's agent cannot start here.
      EXPECT_NE(read.error, "");
    } else if (row.operation == "Engine::browser") {
      // The engine's own browsers: a key while the user is not in control is ignored, and the
      // answer is the (closed) browser's state.
      EXPECT_EQ(read.error, "");
      EXPECT_EQ(read.type, row.reply);
    } else if (row.operation == "Engine::create_bot" || row.operation == "Engine::connections") {
      // The engine has these.
      EXPECT_EQ(read.error, "");
      EXPECT_EQ(read.type, row.reply);
    } else if (row.operation == "Engine::update_bot" || row.operation == "Engine::delete_bot" ||
               row.operation == "Engine::connect_token") {
      EXPECT_EQ(read.error, "no bot 0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d");
    } else if (row.operation == "Engine::set_routine_enabled" || row.operation == "Engine::delete_routine") {
      EXPECT_EQ(read.error, "no routine 0190a5c4-0000-7000-8000-000000000001");
    } else if (row.operation == "Engine::routines") {
      EXPECT_EQ(read.error, "");
      EXPECT_EQ(read.type, row.reply);
    } else if (row.operation == "Engine::create_routine") {
      // The engine has it; the store refuses a routine of a bot that does not exist.
      EXPECT_NE(read.error, "");
    } else if (row.operation == "Engine::connect") {
      // No Google sign-in client in this home.
      EXPECT_THAT(read.error, testing::HasSubstr("google.json"));
    } else if (row.operation == "Engine::interrupt") {
      // A bot without an agent has nothing to stop.
      EXPECT_EQ(read.error, "");
      EXPECT_EQ(read.type, row.reply);
    } else if (row.operation == "Engine::bots" || row.operation == "Engine::items" ||
               row.operation == "Engine::search" || row.operation == "Engine::stats" ||
               row.operation == "Engine::actions" || row.operation == "Engine::summary" ||
               row.operation == "Engine::away" || row.operation == "Engine::spoken_status") {
      // The engine's read-only queries answer an empty store with empty answers.
      EXPECT_EQ(read.error, "");
      EXPECT_EQ(read.type, row.reply);
    } else if (row.operation == "Engine::memories" || row.operation == "Engine::skills") {
      // The golden bot has none.
      EXPECT_EQ(read.error, "");
      EXPECT_EQ(read.type, row.reply);
    } else if (row.operation == "Engine::save_memory" || row.operation == "Engine::delete_memory") {
      EXPECT_EQ(read.error, "no memory 0190a5c6-0000-7000-8000-000000000001");
    } else if (row.operation == "Engine::delete_skill" || row.operation == "Engine::test_skill") {
      EXPECT_EQ(read.error, "no skill 0190a5c7-0000-7000-8000-000000000001");
    } else if (row.operation == "Engine::ntfy") {
      // Pushes turned on: stored, nothing sent.
      EXPECT_EQ(read.error, "");
      EXPECT_EQ(read.type, row.reply);
    } else if (row.operation == "Engine::rule_suggestions" || row.operation == "Engine::decide_rule_suggestion") {
      EXPECT_EQ(read.error, "no bot 0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d");
    } else if (row.operation == "Engine::reject_reason") {
      // The golden proposal is not in this store.
      EXPECT_EQ(read.error, norwegian ? orbrand_i18n::lookup(orbrand_i18n::Lang::Nb, "daemon.learn.not_rejected")
                                      : "Only a rejected proposal can be given a reason.");
    } else if (row.operation == "Engine::cases" || row.operation == "Engine::new_case") {
      // The engine has cases; an empty store lists none, and a new case is opened.
      EXPECT_EQ(read.error, "");
      EXPECT_EQ(read.type, row.reply);
    } else if (row.operation == "Engine::case_detail" || row.operation == "Engine::update_case" ||
               row.operation == "Engine::export_case") {
      EXPECT_EQ(read.error, "no case 0190a5c3-0000-7000-8000-0000000000cc");
    } else if (row.operation == "Engine::shadow_report" || row.operation == "Engine::shadow_adjust") {
      // Shadow mode reads the bot first; the golden bot does not exist.
      EXPECT_EQ(read.error, "no bot 0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d");
    } else if (row.operation == "Engine::test_instructions") {
      EXPECT_EQ(read.error.rfind("no proposal ", 0), 0u) << read.error;
    } else if (row.operation == "Engine::replay") {
      EXPECT_EQ(read.error, norwegian ? orbrand_i18n::format(orbrand_i18n::Lang::Nb, "daemon.replay.no_run",
                                                             {{"id", "0190a5c3-0000-7000-8000-000000000001"}})
                                      : "No run or proposal 0190a5c3-0000-7000-8000-000000000001.");
    } else if (row.operation == "Engine::install_pack") {
      // The golden pack's payload is no pack.
      EXPECT_THAT(read.error, testing::StartsWith("the pack's content cannot be read"));
    } else if (row.operation == "Engine::remove_pack" || row.operation == "Engine::update_pack") {
      // Nothing is installed in this home.
      EXPECT_THAT(read.error, testing::HasSubstr("\u00abno.example.accounting\u00bb"));
    } else if (row.operation == "Engine::export_recipe") {
      EXPECT_EQ(read.error, "no bot 0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d");
    } else if (row.operation == "Engine::packs" || row.operation == "Engine::import_recipe" ||
               row.operation == "Engine::check_packs") {
      EXPECT_EQ(read.error, "");
      EXPECT_EQ(read.type, row.reply);
    } else if (row.operation == "all_agents" || row.operation == "Engine::local_model") {
      // No agent program is installed here; the on-device model is switched, and unavailable.
      EXPECT_EQ(read.error, "");
      EXPECT_EQ(read.type, row.reply);
    } else if (row.operation == "Engine::models") {
      // The golden row asks tavik's models of the program ORBRAND_AGENT_TAVIK names, as a run
      // would run it, and that is not there.
      EXPECT_THAT(read.error, testing::HasSubstr("No such file or directory"));
    } else if (row.operation == "Engine::agent_login") {
      // The golden row asks Claude Code's sign-in: that program is not here.
      EXPECT_THAT(read.error, testing::HasSubstr("PATH"));
    } else if (row.operation == "Engine::set_claude_token") {
      // The golden token is too short to be one.
      EXPECT_EQ(read.error, orbrand_i18n::lookup(norwegian ? orbrand_i18n::Lang::Nb : orbrand_i18n::Lang::En,
                                                 "daemon.agent.claude_token_bad"));
    } else if (row.operation == "Engine::mastodon_server" || row.operation == "Engine::x_premium") {
      // The social settings are read (the golden requests change nothing).
      EXPECT_EQ(read.error, "");
      EXPECT_EQ(read.type, row.reply);
    } else if (row.operation == "Engine::pair_phone") {
      // Pushes are not on yet when the golden set asks for a pairing.
      EXPECT_EQ(read.error, orbrand_i18n::lookup(norwegian ? orbrand_i18n::Lang::Nb : orbrand_i18n::Lang::En,
                                                 "daemon.phone.ntfy_off"));
    } else if (row.operation == "Engine::remove_phone") {
      EXPECT_EQ(read.error, "no phone phone-1");
    } else if (row.operation == "Engine::phones" || row.operation == "Engine::phone_chat") {
      EXPECT_EQ(read.error, "");
      EXPECT_EQ(read.type, row.reply);
    } else if (row.operation == "Engine::waiting_times") {
      EXPECT_EQ(read.error, "");
      EXPECT_EQ(read.type, row.reply);
    } else if (row.operation.empty()) {
      EXPECT_EQ(read.type, row.reply);
    } else {
      ADD_FAILURE() << "no expected answer for " << row.operation << ": " << *reply;
    }
  }
}

TEST(Dispatch, HelloAnswersOnlyItsOwnProtocol) {
  Served served;
  ASSERT_TRUE(served.listening());
  Session session(served);
  struct Case {
    std::uint32_t version;
    std::string want;
  };
  const Case cases[] = {
      {1, R"({"kind":"reply","id":5,"result":{"type":"hello","data":{"version":1,"daemon_version":"0.38.2"}}})"},
      {2, R"({"kind":"reply","id":5,"error":"the app speaks protocol 2, this daemon 1; update the older one"})"},
      {0, R"({"kind":"reply","id":5,"error":"the app speaks protocol 0, this daemon 1; update the older one"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(session.ask(R"({"id":5,"method":"hello","params":{"version":)" + std::to_string(c.version) + "}}"),
              c.want);
  }
  EXPECT_EQ(std::string(orbrandd::VERSION), "0.38.2");
  expect_sound_lines(session.written());
}

// A status the engine knows at once is answered by the connection itself: no trip to the
// blocking pool, and the status is not made again.
TEST(Dispatch, AStatusKnownAtOnceIsAnsweredInTheConnection) {
  Served served;
  ASSERT_TRUE(served.listening());
  Session session(served);
  bool on_pool = true;
  EXPECT_CALL(served.mock(), spoken_status_at_once()).WillOnce([&] {
    on_pool = orbrandd::BlockingPool::on_pool_thread();
    return std::optional<std::string>("Nothing is waiting for you.");
  });
  EXPECT_CALL(served.mock(), spoken_status()).Times(0);
  EXPECT_EQ(session.ask(R"({"id":7,"method":"status"})"),
            R"({"kind":"reply","id":7,"result":{"type":"spoken","data":"Nothing is waiting for you."}})");
  EXPECT_FALSE(on_pool);
}

TEST(Dispatch, ASecondSubscribeStartsNothingMore) {
  Served served;
  ASSERT_TRUE(served.listening());
  Session session(served);
  EXPECT_EQ(session.ask(R"({"id":1,"method":"subscribe"})"), R"({"kind":"reply","id":1,"result":{"type":"ok"}})");
  EXPECT_EQ(session.ask(R"({"id":2,"method":"subscribe","params":null})"),
            R"({"kind":"reply","id":2,"result":{"type":"ok"}})");
  EXPECT_EQ(served.mock().event_subscriptions(), 1);
  EXPECT_EQ(served.mock().frame_subscriptions(), 1);
}

// Chained rows: the second operation runs only after the first succeeded; either failure is
// the reply, and nothing more is called after it.
TEST(Dispatch, ChainedRequestsStopAtTheirFirstFailure) {
  Served served;
  ASSERT_TRUE(served.listening());
  Session session(served);
  auto& m = served.mock();
  Seen seen;
  const std::vector<ipc::RuleSuggestion> fresh(2);
  struct Case {
    std::string name;
    std::function<void()> expect;
    std::string line;
    std::string want;
  };
  const std::string decide_line =
      R"({"id":3,"method":"decide_rule_suggestion","params":{"bot":"b1","key":"send:example.no","accept":true}})";
  const std::string disconnect_line = R"({"id":4,"method":"vendra_disconnect"})";
  const Case cases[] = {
      {"the decision fails",
       [&] {
         EXPECT_CALL(m, decide_rule_suggestion("b1", "send:example.no", true))
             .WillOnce(testing::Return(base::Result<void>(base::fail("no suggestion send:example.no"))));
       },
       decide_line, R"({"kind":"reply","id":3,"error":"no suggestion send:example.no"})"},
      {"the list fails after the decision",
       [&] {
         InSequence order;
         EXPECT_CALL(m, decide_rule_suggestion("b1", "send:example.no", true)).WillOnce(gives_ok(seen));
         EXPECT_CALL(m, rule_suggestions("b1"))
             .WillOnce(testing::Return(base::Result<std::vector<ipc::RuleSuggestion>>(base::fail("disk full"))));
       },
       decide_line, R"({"kind":"reply","id":3,"error":"disk full"})"},
      {"the list after the decision is the reply",
       [&] {
         InSequence order;
         EXPECT_CALL(m, decide_rule_suggestion("b1", "send:example.no", true)).WillOnce(gives_ok(seen));
         EXPECT_CALL(m, rule_suggestions("b1")).WillOnce(gives(seen, fresh));
       },
       decide_line, "rule_suggestions of 2"},
      {"disconnecting fails",
       [&] {
         EXPECT_CALL(m, vendra_disconnect()).WillOnce(testing::Return(base::Result<void>(base::fail("not connected"))));
       },
       disconnect_line, R"({"kind":"reply","id":4,"error":"not connected"})"},
      {"the status fails after disconnecting",
       [&] {
         InSequence order;
         EXPECT_CALL(m, vendra_disconnect()).WillOnce(gives_ok(seen));
         EXPECT_CALL(m, vendra_status())
             .WillOnce(testing::Return(base::Result<ipc::VendraStatus>(base::fail("store gone"))));
       },
       disconnect_line, R"({"kind":"reply","id":4,"error":"store gone"})"},
      {"the status after disconnecting is the reply",
       [&] {
         InSequence order;
         EXPECT_CALL(m, vendra_disconnect()).WillOnce(gives_ok(seen));
         EXPECT_CALL(m, vendra_status())
             .WillOnce(
                 gives(seen, ipc::VendraStatus{"https://vendra.example.no", std::nullopt, false, std::nullopt, 0}));
       },
       disconnect_line,
       R"({"kind":"reply","id":4,"result":{"type":"vendra","data":{"server":"https://vendra.example.no","workspace":null,"connected":false,"error":null,"tasks":0}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.expect();
    EXPECT_EQ(described(session.ask(c.line)), c.want);
    testing::Mock::VerifyAndClearExpectations(&m);
  }
  expect_sound_lines(session.written());
}

// The rows whose reply the dispatch makes from the operation's result.
TEST(Dispatch, MakesItsRepliesFromTheOperationsResults) {
  Served served;
  ASSERT_TRUE(served.listening());
  Session session(served);
  auto& m = served.mock();
  Seen seen;
  const std::vector<ipc::PhoneInfo> phones = {
      {"phone-2", "Kari's phone", base::Instant::from_unix(1740787200).value()}};
  const std::vector<ipc::Skill> skills(1);
  std::vector<ipc::pack::PackInfo> packs(1);
  packs[0].id = "no.example.tax";
  packs[0].version = "1.0.0";
  const std::vector<ipc::AgentInfo> agents(1);
  struct Case {
    std::string name;
    std::function<void()> expect;
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"connect needing no page", [&] { EXPECT_CALL(m, connect("b1", "test")).WillOnce(gives(seen, std::string())); },
       R"({"id":1,"method":"connect","params":{"bot":"b1","connector":"test"}})",
       R"({"kind":"reply","id":1,"result":{"type":"ok"}})"},
      {"connect with a sign-in page",
       [&] {
         EXPECT_CALL(m, connect("b1", "gmail"))
             .WillOnce(gives(seen, std::string("https://accounts.example.com/o/oauth2/auth?state=x&scope=a%20b")));
       },
       R"({"id":2,"method":"connect","params":{"bot":"b1","connector":"gmail"}})",
       R"({"kind":"reply","id":2,"result":{"type":"open_url","data":{"url":"https://accounts.example.com/o/oauth2/auth?state=x&scope=a%20b"}}})"},
      {"connect_token drops the confirmation",
       [&] {
         EXPECT_CALL(m, connect_token("b1", "github", "ghp_secret"))
             .WillOnce(gives(seen, std::string("Connected to GitHub as kari")));
       },
       R"({"id":3,"method":"connect_token","params":{"bot":"b1","connector":"github","token":"ghp_secret"}})",
       R"({"kind":"reply","id":3,"result":{"type":"ok"}})"},
      {"ntfy with settings: server and topic, never the token",
       [&] {
         EXPECT_CALL(m, ntfy(std::optional<bool>(true), std::optional<std::string>()))
             .WillOnce(gives(seen, std::optional<orbrandd::NtfySettings>(
                                       orbrandd::NtfySettings{"https://ntfy.sh", "orbrand-k2j4", "tk_never_sent"})));
       },
       R"({"id":4,"method":"ntfy","params":{"enable":true,"server":null}})",
       R"({"kind":"reply","id":4,"result":{"type":"ntfy","data":{"server":"https://ntfy.sh","topic":"orbrand-k2j4"}}})"},
      {"ntfy without settings",
       [&] {
         EXPECT_CALL(m, ntfy(std::optional<bool>(false), std::optional<std::string>()))
             .WillOnce(gives(seen, std::optional<orbrandd::NtfySettings>()));
       },
       R"({"id":5,"method":"ntfy","params":{"enable":false}})",
       R"({"kind":"reply","id":5,"result":{"type":"ntfy","data":{"server":null,"topic":null}}})"},
      {"export_case with a path that is not UTF-8",
       [&] {
         EXPECT_CALL(m, export_case("c1"))
             .WillOnce(gives(seen, std::filesystem::path("/home/ann/Orbrand/Cases/Fa\xff"
                                                         "ktura.zip")));
       },
       R"({"id":6,"method":"export_case","params":{"id":"c1"}})",
       "{\"kind\":\"reply\",\"id\":6,\"result\":{\"type\":\"exported\",\"data\":{\"path\":\"/home/ann/Orbrand/Cases/"
       "Fa\xef\xbf\xbdktura.zip\"}}}"},
      {"proof gives the PDF and the JSON record, not UTF-8 repaired",
       [&] {
         EXPECT_CALL(m, proof(std::optional<std::string>("a1"), std::optional<std::string>(),
                              std::optional<base::Instant>(), std::optional<base::Instant>()))
             .WillOnce(gives(seen, orbrandd::ProofFiles{"/audit/r\xc3\x28.json", "/audit/r\xc3\x28.pdf"}));
       },
       R"({"id":7,"method":"proof","params":{"action":"a1"}})",
       "{\"kind\":\"reply\",\"id\":7,\"result\":{\"type\":\"proof\",\"data\":{\"pdf\":\"/audit/r\xef\xbf\xbd(.pdf\","
       "\"json\":\"/audit/r\xef\xbf\xbd(.json\"}}}"},
      {"remove_phone gives the phones left",
       [&] { EXPECT_CALL(m, remove_phone("phone-1")).WillOnce(gives(seen, phones)); },
       R"({"id":8,"method":"remove_phone","params":{"id":"phone-1"}})",
       R"({"kind":"reply","id":8,"result":{"type":"phones","data":[{"id":"phone-2","name":"Kari's phone","paired_at":"2025-03-01T00:00:00Z"}]}})"},
      {"delete_skill gives the skills left", [&] { EXPECT_CALL(m, delete_skill("s1")).WillOnce(gives(seen, skills)); },
       R"({"id":9,"method":"delete_skill","params":{"id":"s1"}})", "skills of 1"},
      {"remove_pack gives the packs left", [&] { EXPECT_CALL(m, remove_pack("p1")).WillOnce(gives(seen, packs)); },
       R"({"id":10,"method":"remove_pack","params":{"id":"p1"}})",
       R"({"kind":"reply","id":10,"result":{"type":"packs","data":[{"id":"no.example.tax","name":"","version":"1.0.0","publisher":"","verified":null,"bots":[],"bot_names":[],"files":0}]}})"},
      {"update_pack gives the packs", [&] { EXPECT_CALL(m, update_pack("p1")).WillOnce(gives(seen, packs)); },
       R"({"id":11,"method":"update_pack","params":{"id":"p1"}})",
       R"({"kind":"reply","id":11,"result":{"type":"packs","data":[{"id":"no.example.tax","name":"","version":"1.0.0","publisher":"","verified":null,"bots":[],"bot_names":[],"files":0}]}})"},
      {"claude_token gives the agents",
       [&] { EXPECT_CALL(m, set_claude_token("sk-ant-oat01-x")).WillOnce(gives(seen, agents)); },
       R"({"id":12,"method":"claude_token","params":{"token":"sk-ant-oat01-x"}})", "agents of 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.expect();
    EXPECT_EQ(described(session.ask(c.line)), c.want);
    testing::Mock::VerifyAndClearExpectations(&m);
  }
  for (const auto& line : session.written()) EXPECT_EQ(line.find("tk_never_sent"), std::string::npos);
  expect_sound_lines(session.written());
}

// shadow_adjust is handed the runtime, and may start asynchronous work on it that outlives the
// request.
TEST(Dispatch, ShadowAdjustCanStartWorkOnTheRuntime) {
  Served served;
  ASSERT_TRUE(served.listening());
  Session session(served);
  auto finished = std::make_shared<std::promise<bool>>();
  auto done = finished->get_future();
  EXPECT_CALL(served.mock(), shadow_adjust("b1", _))
      .WillOnce([finished](const std::string&, boost::asio::any_io_executor runtime) -> base::Result<void> {
        auto later = [](boost::asio::any_io_executor executor,
                        std::shared_ptr<std::promise<bool>> finished) -> boost::asio::awaitable<void> {
          boost::asio::steady_timer timer(executor, 20ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
          finished->set_value(!orbrandd::BlockingPool::on_pool_thread());
        };
        boost::asio::co_spawn(runtime, later(runtime, finished), boost::asio::detached);
        return {};
      });
  EXPECT_EQ(session.ask(R"({"id":1,"method":"shadow_adjust","params":{"bot":"b1"}})"),
            R"({"kind":"reply","id":1,"result":{"type":"ok"}})");
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get());  // it ran on the runtime's own threads
}

// A client that wrote one request of every kind and closed its socket before any was served: each
// kind that changes something reaches its operation as it would with the client there, no kind
// that only reads reaches the engine, and its subscribe starts no event stream.
TEST(Dispatch, AClientThatLeftHasEveryKindThatChangesSomethingCarriedOut) {
  Served served;
  ASSERT_TRUE(served.listening());
  auto& m = served.mock();
  const LogLines log;
  // The connection is held in a deletion of its own until the client has gone.
  std::promise<void> gone;
  auto left = gone.get_future().share();
  EXPECT_CALL(m, delete_bot("held")).WillOnce([left](const std::string&) {
    left.wait();
    return base::Result<void>{};
  });
  // A status not known at once would go to the engine, which it must not reach.
  EXPECT_CALL(m, spoken_status_at_once()).WillRepeatedly(testing::Return(std::nullopt));
  std::deque<Seen> seen;
  std::map<std::string, orbrandd::Effect, std::less<>> effects;
  std::string lines = R"({"id":0,"method":"delete_bot","params":{"bot":"held"}})" "\n";
  for (const auto& line : lines_of(golden_folder() / "requests.jsonl")) {
    const auto message = MUST(orbrand_ipc::read_client_message(line));
    const auto effect = orbrandd::effect_of(message.request);
    effects[std::string(message.request.method())] = effect;
    if (effect == orbrandd::Effect::changes)
      row_of(message.request.method()).expect(m, message.request, seen.emplace_back());
    lines += line + "\n";
  }
  {
    Client client(served.socket());
    ASSERT_TRUE(client.send(lines));
  }
  gone.set_value();
  ASSERT_TRUE(log.wait_for("client connection: the client left"));
  testing::Mock::VerifyAndClearExpectations(&m);
  for (const auto& each : seen) EXPECT_GT(each.calls.load(), 0);
  EXPECT_EQ(m.event_subscriptions(), 0);

  // The kinds a script or the app sends most, by name.
  using orbrandd::Effect;
  const std::pair<std::string_view, Effect> named[] = {
      {"items", Effect::answers},      {"list_bots", Effect::answers},   {"actions", Effect::answers},
      {"search", Effect::answers},     {"status", Effect::answers},      {"explain", Effect::answers},
      {"subscribe", Effect::answers},  {"hello", Effect::answers},       {"save_memory", Effect::changes},
      {"decide", Effect::changes},     {"update_bot", Effect::changes},  {"send", Effect::changes},
      {"delete_bot", Effect::changes}, {"set_language", Effect::changes}, {"reject_reason", Effect::changes},
  };
  for (const auto& [method, effect] : named) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(effects.contains(method));
    EXPECT_EQ(effects.find(method)->second, effect);
  }
}

}  // namespace
