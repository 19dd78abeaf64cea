/*
 * Routes a client's request to the engine operation that serves it and turns the outcome into a
 * reply line. Two compile-time tables, keyed by the request's type, say where a kind runs and
 * whether it changes something; place_of and effect_of read them for a request held at run time.
 * handle, own_task and in_connection each serve one place and answer a request that belongs
 * elsewhere with an internal error, without calling the engine. Inside the first two, a visit
 * picks the answer or task overload for the type. answer_at_once can be tried before them, because
 * it leaves a request it does not answer intact. No state is kept here: what lasts is behind
 * EngineOperations.
 */
#include "orbrandd/dispatch.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/utf8.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "orbrand_store/sqlite_process.hpp"
#include "orbrandd/engine_operations.hpp"
#include "orbrandd/version.hpp"

namespace orbrandd {
namespace {

using orbrand_ipc::Request;
using orbrand_ipc::Response;
using Answer = base::Result<Response>;
namespace rq = orbrand_ipc::request;
namespace rs = orbrand_ipc::response;

// True when R is exactly one of Kinds. The fold over || gives false for an empty list, and the
// comparison is by exact type, so callers strip const and references first.
template <class R, class... Kinds>
inline constexpr bool one_of = (std::is_same_v<R, Kinds> || ...);

// A kind named in neither list falls to generic, so a new request kind needs an answer overload or
// handle does not compile. Moving a kind to own_task needs a task overload in the same way. A kind
// put under connection gets no such check: without a branch in in_connection it compiles and is
// answered with the not_for error.
template <class R>
constexpr Place place_of_kind() {
  if constexpr (one_of<R, rq::Models, rq::Agents, rq::VendraConnect, rq::Check, rq::Proof, rq::ShadowReport,
                       rq::ShadowAdjust, rq::ConnectToken, rq::Decide, rq::CheckPacks>)
    return Place::own_task;
  else if constexpr (one_of<R, rq::Presence, rq::SuggestBot, rq::Browser>)
    return Place::connection;
  else
    return Place::generic;
}

// Which kinds change something the daemon keeps or does, and which only answer the client that
// asked (or, for subscribe and presence, serve it while it is there). The connection still carries
// out the first kind for a client that has gone, and spares the second. Every kind is on exactly
// one of the two lists, or this file does not build.
template <class R>
constexpr Effect effect_of_kind() {
  // Being on this list has a second result: handle holds a ClientRead open while a generic kind
  // from it is answered. The list is independent of the place: Check only answers and Decide
  // changes something, yet both run as tasks of their own.
  constexpr bool answers =
      one_of<R, rq::Hello, rq::Subscribe, rq::Presence, rq::ListBots, rq::SuggestBot, rq::Models, rq::Agents,
             rq::Search, rq::Stats, rq::RuleSuggestions, rq::VendraStatus, rq::Items, rq::Actions, rq::Routines,
             rq::Connections, rq::Check, rq::Memories, rq::Summary, rq::Phones, rq::Cases, rq::Case, rq::Away,
             rq::Skills, rq::Explain, rq::Status, rq::Packs, rq::PreviewRules, rq::ExportBot>;
  // The settings that read when their value is left out (phone_chat, keep_awake, ntfy …) are here
  // as a kind: what a request may change is carried out.
  constexpr bool changes =
      one_of<R, rq::CreateBot, rq::DecideRuleSuggestion, rq::VendraConnect, rq::VendraDisconnect, rq::SetLanguage,
             rq::AgentLogin, rq::CreateRoutine, rq::UpdateBot, rq::Send, rq::Interrupt, rq::Retry, rq::PhoneChat,
             rq::KeepAwake, rq::XPremium, rq::MastodonServer, rq::WaitingTimes, rq::DeleteBot, rq::SetRoutineEnabled,
             rq::DeleteRoutine, rq::PairPhone, rq::RemovePhone, rq::NewCase, rq::ExportCase, rq::UpdateCase, rq::Ntfy,
             rq::Browser, rq::SaveMemory, rq::DeleteMemory, rq::TestInstructions, rq::Proof, rq::ShadowReport,
             rq::ShadowAdjust, rq::DeleteSkill, rq::TestSkill, rq::Connect, rq::Disconnect, rq::ConnectToken,
             rq::Decide, rq::RejectReason, rq::Undo, rq::InstallPack, rq::RemovePack, rq::CheckPacks, rq::UpdatePack,
             rq::ClaudeToken, rq::LocalModel, rq::DecideLearned, rq::ImportBot, rq::Replay>;
  // Comparing the two flags catches both mistakes: a kind on neither list gives false != false and
  // a kind on both gives true != true, and each stops the build.
  static_assert(answers != changes, "a request kind either changes something or only answers, never both");
  // After the assertion one flag decides alone, since answers is then the opposite of changes.
  return changes ? Effect::changes : Effect::answers;
}

// The operation's value as the reply kind `Kind`; its failure unchanged.
template <class Kind, class T>
Answer as(base::Result<T> result) {
  // The error is moved out as it is, so the client reads the operation's own words. Only Kind has
  // to be named at the call; T follows from the argument.
  if (!result) return std::move(result).error();
  return Response(Kind{std::move(result).value()});
}

// The counterpart of as for operations that give no value: success becomes a bare Ok, and a
// failure passes through unchanged.
Answer ok(base::Result<void> result) {
  if (!result) return std::move(result).error();
  return Response(rs::Ok{});
}

// A path as text for a reply: its bytes read as UTF-8, what is not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path) { return base::utf8::repair(path.native()); }

// The answer for a request given to the wrong entry point. It is an ordinary error, so the client
// still gets a reply under its id and the daemon goes on.
base::Error not_for(std::string_view method, std::string_view place) {
  return base::fail("internal error: " + std::string(method) + " is not served by " + std::string(place));
}

// One function per generic kind: the operation it calls and the reply its result becomes.
Answer answer(EngineOperations&, rq::Hello& r) {
  // The versions must be equal: an older client and a newer one are both refused, and the message
  // gives both numbers so that the user can tell which side to update.
  if (r.version == orbrand_ipc::protocol_version)
    return Response(rs::Hello{orbrand_ipc::protocol_version, std::string(VERSION)});
  return base::fail("the app speaks protocol " + std::to_string(r.version) + ", this daemon " +
                    std::to_string(orbrand_ipc::protocol_version) + "; update the older one");
}
// The event stream is the connection's; the request itself only answers.
Answer answer(EngineOperations&, rq::Subscribe&) { return Response(rs::Ok{}); }
Answer answer(EngineOperations& e, rq::ListBots&) { return as<rs::Bots>(e.bots()); }
Answer answer(EngineOperations& e, rq::CreateBot& r) { return as<rs::Bot>(e.create_bot(r.bot)); }
Answer answer(EngineOperations& e, rq::Search& r) { return as<rs::SearchHits>(e.search(r.query)); }
Answer answer(EngineOperations& e, rq::Stats& r) { return as<rs::Stats>(e.stats(r.days)); }
Answer answer(EngineOperations& e, rq::RuleSuggestions& r) {
  return as<rs::RuleSuggestions>(e.rule_suggestions(r.bot));
}
// TRY leaves with the error when the decision fails. Otherwise the list is read again, so the
// reply shows it as it stands after the decision. If only that second read fails, the client gets
// an error although the decision was made.
Answer answer(EngineOperations& e, rq::DecideRuleSuggestion& r) {
  TRY(e.decide_rule_suggestion(r.bot, r.key, r.accept));
  return as<rs::RuleSuggestions>(e.rule_suggestions(r.bot));
}
// Works like the rule decision above: first the change, then a fresh status as the reply, so the
// order of the two calls matters.
Answer answer(EngineOperations& e, rq::VendraDisconnect&) {
  TRY(e.vendra_disconnect());
  return as<rs::Vendra>(e.vendra_status());
}
Answer answer(EngineOperations& e, rq::VendraStatus&) { return as<rs::Vendra>(e.vendra_status()); }
Answer answer(EngineOperations& e, rq::SetLanguage& r) { return ok(e.set_language(r.lang)); }
Answer answer(EngineOperations& e, rq::AgentLogin& r) { return ok(e.agent_login(r.agent)); }
Answer answer(EngineOperations& e, rq::CreateRoutine& r) {
  return as<rs::Routine>(e.create_routine(r.bot, r.name, r.prompt, r.schedule, r.condition));
}
Answer answer(EngineOperations& e, rq::UpdateBot& r) { return as<rs::Bot>(e.update_bot(r.id, r.patch)); }
Answer answer(EngineOperations& e, rq::Items& r) { return as<rs::Items>(e.items(r.bot, r.before, r.limit)); }
// The files' names become paths here and nothing more: whether they exist is not checked at this
// point. An empty list gives an empty vector, and the message goes out by the same call.
Answer answer(EngineOperations& e, rq::Send& r) {
  const std::vector<std::filesystem::path> files(r.files.begin(), r.files.end());
  return ok(e.send_with(r.bot, r.text, files));
}
Answer answer(EngineOperations& e, rq::Interrupt& r) { return ok(e.interrupt(r.bot)); }
Answer answer(EngineOperations& e, rq::Retry& r) { return ok(e.retry(r.bot)); }
Answer answer(EngineOperations& e, rq::PhoneChat& r) { return as<rs::PhoneChat>(e.phone_chat(r.on)); }
// The choice is passed on as it came, and left out it asks for the present setting. The reply has
// the same kind either way, so a client handles reading and changing alike.
Answer answer(EngineOperations& e, rq::KeepAwake& r) { return as<rs::KeepAwake>(e.keep_awake(r.on)); }
Answer answer(EngineOperations& e, rq::XPremium& r) { return as<rs::XPremium>(e.x_premium(r.on)); }
Answer answer(EngineOperations& e, rq::MastodonServer& r) {
  return as<rs::MastodonServer>(e.mastodon_server(r.server));
}
Answer answer(EngineOperations& e, rq::WaitingTimes& r) {
  return as<rs::WaitingTimes>(e.waiting_times(r.remind_hours, r.expire_hours));
}
Answer answer(EngineOperations& e, rq::DeleteBot& r) { return ok(e.delete_bot(r.bot)); }
// The engine's value is already one of the reply kinds, so it goes into the Response directly,
// without as. Pairing a phone and the local model do the same.
Answer answer(EngineOperations& e, rq::Actions& r) { return Response(TRY(e.actions(r.bot, r.all))); }
Answer answer(EngineOperations& e, rq::Routines& r) { return as<rs::Routines>(e.routines(r.bot)); }
Answer answer(EngineOperations& e, rq::SetRoutineEnabled& r) {
  return as<rs::Routine>(e.set_routine_enabled(r.id, r.enabled));
}
Answer answer(EngineOperations& e, rq::DeleteRoutine& r) { return ok(e.delete_routine(r.id)); }
Answer answer(EngineOperations& e, rq::Connections& r) { return as<rs::Connections>(e.connections(r.bot)); }
Answer answer(EngineOperations& e, rq::Memories& r) { return as<rs::Memories>(e.memories(r.bot)); }
Answer answer(EngineOperations& e, rq::Summary& r) { return as<rs::Summary>(e.summary(r.from, r.to)); }
Answer answer(EngineOperations& e, rq::PairPhone&) {
  auto pairing = TRY(e.pair_phone());
  return Response(std::move(pairing));
}
Answer answer(EngineOperations& e, rq::Phones&) { return as<rs::Phones>(e.phones()); }
Answer answer(EngineOperations& e, rq::RemovePhone& r) { return as<rs::Phones>(e.remove_phone(r.id)); }
Answer answer(EngineOperations& e, rq::Cases& r) { return as<rs::Cases>(e.cases(r.all)); }
Answer answer(EngineOperations& e, rq::Case& r) { return as<rs::Case>(e.case_detail(r.id)); }
Answer answer(EngineOperations& e, rq::NewCase& r) { return as<rs::Case>(e.new_case(r.title)); }
// The reply carries only the path, not the package's contents. Where path_text had to replace
// bytes, the text no longer spells the name on disk exactly.
Answer answer(EngineOperations& e, rq::ExportCase& r) {
  const auto package = TRY(e.export_case(r.id));
  return Response(rs::Exported{path_text(package)});
}
Answer answer(EngineOperations& e, rq::UpdateCase& r) {
  return as<rs::Case>(e.update_case(r.id, r.status, r.add_member, r.remove_member, r.note));
}
// The push token stays in the daemon.
Answer answer(EngineOperations& e, rq::Ntfy& r) {
  // There are three outcomes: a failure leaves through TRY, no settings is a success with both
  // fields empty, and otherwise just the server and the topic are copied into the reply.
  const auto settings = TRY(e.ntfy(r.enable, r.server));
  if (!settings) return Response(rs::Ntfy{std::nullopt, std::nullopt});
  return Response(rs::Ntfy{settings->server, settings->topic});
}
Answer answer(EngineOperations& e, rq::Away& r) { return as<rs::Away>(e.away(r.since)); }
Answer answer(EngineOperations& e, rq::SaveMemory& r) { return ok(e.save_memory(r.bot, r.id, r.text)); }
Answer answer(EngineOperations& e, rq::DeleteMemory& r) { return ok(e.delete_memory(r.id)); }
Answer answer(EngineOperations& e, rq::TestInstructions& r) { return ok(e.test_instructions(r.action)); }
Answer answer(EngineOperations& e, rq::Skills& r) { return as<rs::Skills>(e.skills(r.bot)); }
Answer answer(EngineOperations& e, rq::DeleteSkill& r) { return as<rs::Skills>(e.delete_skill(r.id)); }
Answer answer(EngineOperations& e, rq::TestSkill& r) { return ok(e.test_skill(r.id)); }
// A page to open (a sign-in, a token page), or nothing to open.
Answer answer(EngineOperations& e, rq::Connect& r) {
  // An empty address is a success, not a failure: there is no page for the client to open, so it
  // gets Ok instead of an OpenUrl with nothing in it.
  auto url = TRY(e.connect(r.bot, r.connector));
  if (url.empty()) return Response(rs::Ok{});
  return Response(rs::OpenUrl{std::move(url)});
}
Answer answer(EngineOperations& e, rq::Disconnect& r) { return ok(e.disconnect(r.bot, r.connector)); }
Answer answer(EngineOperations& e, rq::RejectReason& r) { return as<rs::Action>(e.reject_reason(r.action, r.reason)); }
Answer answer(EngineOperations& e, rq::Undo& r) { return as<rs::Action>(e.undo(r.action)); }
Answer answer(EngineOperations& e, rq::Explain& r) { return as<rs::Explanation>(e.explain(r.action)); }
Answer answer(EngineOperations& e, rq::Status&) { return as<rs::Spoken>(e.spoken_status()); }
Answer answer(EngineOperations& e, rq::InstallPack& r) { return as<rs::Pack>(e.install_pack(r.pack, r.rehearsal)); }
Answer answer(EngineOperations& e, rq::Packs&) { return as<rs::Packs>(e.packs()); }
Answer answer(EngineOperations& e, rq::RemovePack& r) { return as<rs::Packs>(e.remove_pack(r.id)); }
Answer answer(EngineOperations& e, rq::UpdatePack& r) { return as<rs::Packs>(e.update_pack(r.id)); }
Answer answer(EngineOperations& e, rq::ClaudeToken& r) { return as<rs::Agents>(e.set_claude_token(r.token)); }
Answer answer(EngineOperations& e, rq::LocalModel& r) {
  auto state = TRY(e.local_model(r.on));
  return Response(std::move(state));
}
Answer answer(EngineOperations& e, rq::PreviewRules& r) {
  return as<rs::RulePreview>(e.preview_rules(r.bot, r.policy));
}
Answer answer(EngineOperations& e, rq::DecideLearned& r) { return ok(e.decide_learned(r.bot, r.seq, r.keep)); }
Answer answer(EngineOperations& e, rq::ExportBot& r) { return as<rs::Recipe>(e.export_recipe(r.bot)); }
Answer answer(EngineOperations& e, rq::ImportBot& r) { return as<rs::Bot>(e.import_recipe(r.recipe, r.rehearsal)); }
Answer answer(EngineOperations& e, rq::Replay& r) { return ok(e.replay(r.of, r.instructions, r.model)); }

// The ten kinds with a task of their own.
using Runtime = boost::asio::any_io_executor;
// These overloads all take the executor, used or not, so that own_task can make the same call for
// every kind.
Answer task(EngineOperations& e, rq::Models& r, const Runtime&) { return as<rs::Models>(e.models(r.agent)); }
Answer task(EngineOperations& e, rq::Agents&, const Runtime&) { return as<rs::Agents>(e.all_agents()); }
Answer task(EngineOperations& e, rq::VendraConnect& r, const Runtime&) {
  return as<rs::Vendra>(e.vendra_connect(r.server, r.token));
}
Answer task(EngineOperations& e, rq::Check& r, const Runtime&) { return as<rs::Checked>(e.check(r.bot)); }
// Both files come from one call, so the reply names the PDF and the JSON together, or the client
// gets the error and neither path.
Answer task(EngineOperations& e, rq::Proof& r, const Runtime&) {
  const auto files = TRY(e.proof(r.action, r.bot, r.from, r.to));
  return Response(rs::Proof{path_text(files.pdf), path_text(files.json)});
}
Answer task(EngineOperations& e, rq::ShadowReport& r, const Runtime&) { return ok(e.shadow_report(r.bot)); }
// The one task that uses the executor: it hands it on to the engine operation.
Answer task(EngineOperations& e, rq::ShadowAdjust& r, const Runtime& runtime) {
  return ok(e.shadow_adjust(r.bot, runtime));
}
// The confirmation text is not sent.
Answer task(EngineOperations& e, rq::ConnectToken& r, const Runtime&) {
  // TRY is here for the failure alone; its value is dropped.
  TRY(e.connect_token(r.bot, r.connector, r.token));
  return Response(rs::Ok{});
}
Answer task(EngineOperations& e, rq::Decide& r, const Runtime&) {
  return as<rs::Action>(e.decide(r.action, r.approve, r.payload, r.at, r.via));
}
Answer task(EngineOperations& e, rq::CheckPacks&, const Runtime&) { return as<rs::Packs>(e.check_packs()); }

}  // namespace

// The answer depends on the request's type alone, never on its fields. The cast gives std::visit
// the variant that Request is built on, and decay strips the const and the reference that would
// make one_of miss.
Place place_of(const Request& request) {
  return std::visit([](const auto& r) { return place_of_kind<std::decay_t<decltype(r)>>(); },
                    static_cast<const orbrand_ipc::RequestVariant&>(request));
}

// Visiting the whole variant instantiates effect_of_kind for every request kind, and this is what
// makes its assertion cover them all, including those handle never runs.
Effect effect_of(const Request& request) {
  return std::visit([](const auto& r) { return effect_of_kind<std::decay_t<decltype(r)>>(); },
                    static_cast<const orbrand_ipc::RequestVariant&>(request));
}

// Takes the request by value, so the overloads work on this function's own copy, which outlives
// the call. It returns when the operation has finished, so the calling thread is held for that
// long.
Answer handle(EngineOperations& engine, Request request) {
  const std::string_view method = request.method();
  return std::visit(
      [&](auto& r) -> Answer {
        using R = std::decay_t<decltype(r)>;
        // The test has to be made at compile time: kinds of the other places have no answer
        // overload, and with a plain if the call below would not build for them.
        if constexpr (place_of_kind<R>() == Place::generic) {
          // The pages a client's read fetched are those the store keeps when the daemon rests.
          std::optional<orbrand_store::ClientRead> reading;
          // The optional is declared outside this condition so that the ClientRead lasts until the
          // answer has been made; created inside the branch, it would end before the engine is
          // called. For a kind that changes something it stays empty.
          if constexpr (effect_of_kind<R>() == Effect::answers) reading.emplace();
          return answer(engine, r);
        } else {
          // Reached by the kinds of the other two places, those with a task of their own and those
          // of the connection.
          return not_for(method, "the dispatch");
        }
      },
      static_cast<orbrand_ipc::RequestVariant&>(request));
}

// An empty optional means not answered, and the request is then unchanged and can still go to
// handle. A refused Hello is different: it returns an optional that holds an error, which is a
// finished answer. Status is answered here only when the engine already has it; otherwise handle
// gets it through spoken_status.
std::optional<Answer> answer_at_once(EngineOperations& engine, Request& request) {
  if (auto* r = std::get_if<rq::Hello>(&request)) return answer(engine, *r);
  if (std::holds_alternative<rq::Status>(request)) {
    if (auto known = engine.spoken_status_at_once()) return Response(rs::Spoken{std::move(*known)});
  }
  return std::nullopt;
}

// The mirror of handle for the kinds with a task overload. It is a plain function, not a
// coroutine, so it holds its thread until the operation ends, and the caller has to choose a
// thread that can wait.
Answer own_task(EngineOperations& engine, Request request, const boost::asio::any_io_executor& runtime) {
  const std::string_view method = request.method();
  return std::visit(
      [&](auto& r) -> Answer {
        // As in handle, the choice is made at compile time, because the other kinds have no task
        // overload to call.
        if constexpr (place_of_kind<std::decay_t<decltype(r)>>() == Place::own_task)
          return task(engine, r, runtime);
        else
          return not_for(method, "a task of its own");
      },
      static_cast<orbrand_ipc::RequestVariant&>(request));
}

// For operations that are awaited, so the thread is free while they wait. The engine pointer and
// the request are taken by value: they live in the coroutine's frame and stay valid across each
// co_await, even if the caller has let go of its own.
boost::asio::awaitable<Answer> in_connection(std::shared_ptr<EngineOperations> engine, Request request) {
  // Each branch moves fields out of the request and then returns, so the method call at the end
  // only ever sees a request that is still whole.
  if (auto* r = std::get_if<rq::SuggestBot>(&request)) {
    auto suggested = engine->suggest_bot(std::move(r->description));
    auto result = co_await std::move(suggested);
    co_return as<rs::Suggestion>(std::move(result));
  }
  if (auto* r = std::get_if<rq::Browser>(&request)) {
    auto commanded = engine->browser(std::move(r->bot), std::move(r->command));
    auto result = co_await std::move(commanded);
    co_return as<rs::Browser>(std::move(result));
  }
  co_return not_for(request.method(), "the connection");
}

// Turns a method's name and a reason into an ordinary error, so that it can travel to the client
// through reply_line like any other failure.
base::Error failed_unexpectedly(std::string_view method, std::string_view what) {
  return base::fail(std::string(method) + " failed unexpectedly: " + std::string(what));
}

// Carries the request's id back so that the client can match the reply to what it asked. Both
// fields start empty and exactly one is filled: the value on success, or the error flattened to
// text.
std::string reply_line(std::uint64_t id, Answer result) {
  orbrand_ipc::Reply reply{id, std::nullopt, std::nullopt};
  if (result)
    reply.result = std::move(result).value();
  else
    reply.error = result.error().to_string();
  return orbrand_ipc::write_server_message(orbrand_ipc::ServerMessage(std::move(reply)));
}

}  // namespace orbrandd
