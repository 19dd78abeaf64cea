// The daemon's messages applied to the main window's state, one at a time in the order the daemon
// sent them: each event by its kind, each reply first by the waiting ids it may answer (for results
// and errors alike), then by its kind. Nothing here waits: files and addresses go to the platform,
// which opens them off the UI thread.

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "orbrand_app/cases.hpp"
#include "orbrand_app/log.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/protocol.hpp"

namespace orbrand::view {
namespace {

namespace event = orbrand_ipc::event;
namespace response = orbrand_ipc::response;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Takes the waiting entry of a reply: the bot or proposal it was asked for, or nothing.
std::optional<std::string> take(ByRequest<std::string>& waiting, std::uint64_t id) {
  const auto entry = waiting.find(id);
  if (entry == waiting.end()) return std::nullopt;
  std::string concerned = std::move(entry->second);
  waiting.erase(entry);
  return concerned;
}

// Clears a single waiting id when the reply answers it.
bool answers(std::optional<std::uint64_t>& waiting, std::uint64_t id) {
  if (waiting != id) return false;
  waiting.reset();
  return true;
}

bool rises_by_seq(const std::vector<tavik_core::model::TranscriptItem>& items) {
  return std::is_sorted(items.begin(), items.end(),
                        [](const auto& a, const auto& b) { return a.seq < b.seq; });
}

// Resets the flag however the message's steps end.
struct Receiving {
  explicit Receiving(bool& flag) : flag_(flag) { flag_ = true; }
  ~Receiving() { flag_ = false; }
  bool& flag_;
};

}  // namespace

void Orbrand::receive(client::Incoming incoming) {
  {
    Receiving receiving(in_receive_);
    if (incoming.is_closed()) {
      // Nothing is asked again: the window waits for the user's "Try again". A link that has
      // failed already keeps its failure: this is the end of the connection given up on, which
      // comes after it and says less.
      if (state_.link != Link::Failed) state_.link = Link::Lost;
      state_.sender.reset();
    } else {
      ++messages_;
      auto& message = static_cast<orbrand_ipc::ServerMessageVariant&>(*incoming.message());
      if (auto* event = std::get_if<orbrand_ipc::Event>(&message)) {
        apply(*event);
      } else {
        apply(std::get<orbrand_ipc::Reply>(message));
      }
    }
  }
  tail();
}

void Orbrand::apply(orbrand_ipc::Event& message) {
  State& s = state_;
  std::visit(
      Overloaded{
          [&](event::Bot& e) {
            upsert(s.bots, std::move(e.bot));
            changes_.bots = true;
          },
          [&](event::BotDeleted& e) {
            remove_bot(e.bot);
            if (s.selected != e.bot) return;
            s.selected.reset();
            s.settings_form.reset();
            s.list_bot.reset();
            if (!s.bots.empty()) select(std::string(s.bots.front().id));
          },
          [&](event::Item& e) { put_item(e.bot, std::move(e.item)); },
          [&](event::Delta& e) {
            s.threads[e.bot].streamed += e.text;
            changes_.streamed.push_back(std::move(e.bot));
          },
          [&](event::Action& e) { put_action(std::move(e.action)); },
          [&](event::Routine& e) {
            std::string id = e.routine.id;
            s.routines.insert_or_assign(std::move(id), std::move(e.routine));
          },
          [&](event::RoutineDeleted& e) { s.routines.erase(e.id); },
          [&](event::Frame& e) {
            if (s.live_bot == e.bot) s.live.push(e.jpeg);
          },
          [&](event::Browser& e) { s.browsers.insert_or_assign(std::move(e.bot), std::move(e.state)); },
          [&](event::Agents& e) { s.agents = std::move(e.agents); },
          [&](event::Memories& e) { s.memories.insert_or_assign(std::move(e.bot), std::move(e.memories)); },
          [&](event::Skills& e) { s.skills.insert_or_assign(std::move(e.bot), std::move(e.skills)); },
          [&](event::Connections& e) { s.connections.insert_or_assign(std::move(e.bot), std::move(e.connections)); },
          [&](event::Phones& e) {
            // A longer list: the phone being paired has come.
            if (e.phones.size() > s.phones.size()) s.phone_pairing.reset();
            s.phones = std::move(e.phones);
          },
          [&](event::Case& e) { case_changed(std::move(e.case_)); },
          [&](event::Packs& e) { packs_came(e.packs); },
      },
      static_cast<orbrand_ipc::EventVariant&>(message));
}

void Orbrand::reply_prelude(const orbrand_ipc::Reply& reply) {
  State& s = state_;
  const std::uint64_t id = reply.id;
  const std::optional<std::string>& error = reply.error;
  const auto lang = orbrand_i18n::CURRENT.get();
  if (auto action = take(s.proof_requests, id))
    s.notices[*action] = error ? *error : orbrand_i18n::lookup(lang, "app.why.proof_saved");
  if (auto action = take(s.replay_requests, id))
    s.notices[*action] = error ? *error : orbrand_i18n::lookup(lang, "app.why.replay_started");
  if (s.routine_form && answers(s.routine_form->pending, id)) {
    s.routine_form->message = error;
    // Shown again, so that the daemon's text stands beside the inputs.
    if (error) s.routine_form->open = true;
  }
  if (answers(s.skill_test, id)) s.skill_notice = error;
  if (answers(s.claude_token_request, id) && s.settings_form) s.settings_form->token_notice = error;
  if (answers(s.token_request, id) && s.settings_form) s.settings_form->connect_notice = error;
  if (s.case_view) cases::answered(*s.case_view, id, error);
  if (s.updating && s.updating->first == id) {
    // The refused form in place of whatever the content area shows, as opening the settings does.
    if (error && s.selected == s.updating->second.bot) {
      s.settings_form = std::move(s.updating->second);
      s.settings_form->error = *error;
      s.new_bot.reset();
      s.queue_open = false;
      s.case_view.reset();
    }
    s.updating.reset();
  }
  if (!error) return;
  log::target("orbrand::view")->warn("orbrandd: {}", *error);
  if (auto action = take(s.explain_requests, id)) s.explanations.erase(*action);  // the why card stops waiting
  // The daemon's words say what went wrong; the designer adds what to do about it.
  if (s.new_bot && answers(s.new_bot->asked, id))
    s.new_bot->error = orbrand_i18n::format(lang, "app.new_bot.suggest_failed", {{"reason", *error}});
  answers(s.importing, id);
}

void Orbrand::apply(orbrand_ipc::Reply& reply) {
  reply_prelude(reply);
  if (reply.error || !reply.result) return;
  State& s = state_;
  const std::uint64_t id = reply.id;

  // A list kept per bot, filed under the bot its request named.
  const auto file = [&](ByRequest<std::string>& waiting, auto& lists, auto& list) {
    auto bot = take(waiting, id);
    if (bot) lists.insert_or_assign(std::move(*bot), std::move(list));
  };

  std::visit(
      Overloaded{
          [&](response::Bots& r) {
            s.bots = std::move(r.data);
            changes_.bots = true;
            if (!s.selected && !s.bots.empty()) select(std::string(s.bots.front().id));
          },
          [&](response::Bot& r) {
            std::string bot = r.data.id;
            upsert(s.bots, std::move(r.data));
            changes_.bots = true;
            bool made = false;
            if (s.creating && s.creating->first == id) {
              auto routine = std::move(s.creating->second);
              s.creating.reset();
              if (routine) send_create_routine(bot, std::move(*routine));
              made = true;
            }
            // A bot made from a recipe shows at once, unless the user has opened the designer
            // again while it was being made: then it waits in the sidebar and the designer stays.
            if (answers(s.importing, id)) {
              if (s.new_bot) return;
              made = true;
            }
            // What the user types next is a bot's first message once it is made.
            if (made) {
              open_bot(bot);
            } else {
              select(bot);
            }
          },
          [&](response::Items& r) {
            auto bot = take(s.items_requests, id);
            if (!bot) return;
            Thread& thread = s.threads[*bot];
            thread.ordered = rises_by_seq(r.data);
            thread.items = std::move(r.data);
            thread.loaded = true;
            // The rows are made anew for the new page.
            if (s.selected == bot) s.list_bot.reset();
          },
          [&](response::Actions& r) { replace_actions(std::move(r.data), r.pending); },
          [&](response::Action& r) { put_action(std::move(r.data)); },
          [&](response::Routines& r) {
            s.routines.clear();
            for (auto& routine : r.data) {
              std::string routine_id = routine.id;
              s.routines.insert_or_assign(std::move(routine_id), std::move(routine));
            }
          },
          [&](response::Routine& r) {
            std::string routine_id = r.data.id;
            s.routines.insert_or_assign(std::move(routine_id), std::move(r.data));
          },
          [&](response::Connections& r) { file(s.connections_requests, s.connections, r.data); },
          [&](response::Memories& r) { file(s.memories_requests, s.memories, r.data); },
          [&](response::Skills& r) { file(s.skills_requests, s.skills, r.data); },
          [&](response::RuleSuggestions& r) {
            auto bot = take(s.rule_suggestions_requests, id);
            if (!bot) return;
            const auto before = s.rule_suggestions.find(*bot);
            // A suggestion taken or dismissed: the open settings page is built again from the bot.
            if (before != s.rule_suggestions.end() && r.data.size() < before->second.size()) s.reseed_settings = true;
            s.rule_suggestions.insert_or_assign(std::move(*bot), std::move(r.data));
          },
          [&](response::Cases& r) { cases_came(std::move(r.data)); },
          [&](response::Case& r) { case_came(id, std::move(r.data)); },
          [&](response::Packs& r) { packs_came(r.data); },
          [&](response::RulePreview& r) { preview_came(id, std::move(r.data)); },
          [&](response::Recipe& r) {
            if (answers(s.exporting, id)) save_recipe(r.data);
          },
          [&](response::Suggestion& r) {
            if (s.new_bot && answers(s.new_bot->asked, id)) s.new_bot->suggestion = std::move(r.data);
          },
          [&](response::SearchHits& r) {
            // The request id stays: the search field clears it.
            if (s.search_request == id) s.search_hits = std::move(r.data);
          },
          [&](response::Explanation& r) {
            auto action = take(s.explain_requests, id);
            if (!action) return;
            // No entry: the card was closed meanwhile.
            const auto slot = s.explanations.find(*action);
            if (slot != s.explanations.end()) slot->second = std::move(r.data);
          },
          [&](response::PhonePairing& r) { s.phone_pairing.emplace(std::move(r.url), r.until); },
          [&](response::Phones& r) { s.phones = std::move(r.data); },
          [&](response::PhoneChat& r) { s.phone_chat = r.data; },
          [&](response::Ntfy& r) {
            if (r.server && r.topic) {
              s.ntfy.emplace(std::move(*r.server), std::move(*r.topic));
            } else {
              s.ntfy.reset();
            }
          },
          [&](response::Agents& r) { s.agents = std::move(r.data); },
          [&](response::Models& r) { s.models = std::move(r.data); },
          [&](response::Away& r) {
            const auto since = s.away_since;
            s.away_since.reset();
            if (!since || r.data.empty()) return;
            s.away.emplace(std::move(r.data), platform_.now().since(*since).value_or(std::chrono::nanoseconds(0)));
          },
          [&](response::Exported& r) { platform_.open_path(r.path); },
          // The notice was set by the prelude.
          [&](response::Proof& r) { platform_.open_path(r.pdf); },
          [&](response::OpenUrl& r) { platform_.open_url(std::move(r.url)); },
          // hello, ok, summary, browser, stats, vendra, keep_awake, waiting_times, mastodon_server,
          // x_premium, spoken, pack, local_model and checked carry nothing the window keeps.
          [&](auto&) {},
      },
      static_cast<orbrand_ipc::ResponseVariant&>(*reply.result));
}

}  // namespace orbrand::view
