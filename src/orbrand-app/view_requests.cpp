// The main view's operations that ask the daemon for something: the link with its start-up
// requests, selecting a bot, closing the live view, and the cases view and settings page hooks
// that the dispatch calls. The requests' wire model is brought in here and in the dispatch only.

#include <algorithm>

#include "orbrand_app/view.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/request.hpp"

namespace orbrand::view {
namespace {

namespace request = orbrand_ipc::request;

// Requests go out on the connection; dropping the sender drops the connection.
class ClientSender final : public Sender {
 public:
  explicit ClientSender(std::unique_ptr<client::Client> client) : client_(std::move(client)) {}
  std::uint64_t send(orbrand_ipc::Request request) override { return client_->send(std::move(request)); }

 private:
  std::unique_ptr<client::Client> client_;
};

// A thread's first page: the newest items, as many as a window shows before the user scrolls far.
constexpr std::uint32_t first_page = 200;

}  // namespace

std::shared_ptr<Sender> client_sender(std::unique_ptr<client::Client> client) {
  return std::make_shared<ClientSender>(std::move(client));
}

std::optional<std::uint64_t> Orbrand::send(orbrand_ipc::Request request) {
  if (!is_connected()) return std::nullopt;
  return state_.sender->send(std::move(request));
}

void Orbrand::connect() {
  state_.sender.reset();
  state_.link = Link::Connecting;
  state_.failure.clear();
  render();
  platform_.start_connection();
}

void Orbrand::connected(std::shared_ptr<Sender> sender) {
  // The starting state, in this order; the replies are taken by their kind, not by their ids.
  if (sender) {
    const std::string lang(orbrand_i18n::CURRENT.get().code());
    sender->send(request::Subscribe{});
    sender->send(request::SetLanguage{lang});
    sender->send(request::ListBots{});
    sender->send(request::Agents{});
    sender->send(request::Routines{.bot = std::nullopt});
    sender->send(request::Cases{.all = false});
    sender->send(request::Presence{.active = true});
    state_.presence_told = true;
    sender->send(request::Ntfy{.enable = std::nullopt, .server = std::nullopt});
    sender->send(request::PhoneChat{.on = std::nullopt});
    sender->send(request::Phones{});
    sender->send(request::Packs{});
    sender->send(request::Actions{.bot = std::nullopt, .all = true});
  }
  state_.link = Link::Connected;
  state_.failure.clear();
  state_.sender = std::move(sender);
  render();
}

void Orbrand::language_changed() {
  // The Settings window tells the daemon on a connection of its own, which may be handled after
  // a request sent here; told on this connection first, the daemon answers these in the new
  // language.
  if (is_connected()) {
    send(request::SetLanguage{std::string(orbrand_i18n::CURRENT.get().code())});
    send(request::Agents{});
    if (state_.settings_form) {
      const std::string bot = state_.settings_form->bot;
      if (const auto id = send(request::Connections{bot})) state_.connections_requests[*id] = bot;
    }
  }
  render();
}

void Orbrand::select(const std::string& bot) {
  if (state_.live_bot && *state_.live_bot != bot) close_computer();
  state_.new_bot.reset();
  state_.queue_open = false;
  state_.case_view.reset();
  if (state_.selected != bot) {
    state_.composer_files.clear();
    state_.composer_notice.reset();
  }
  const auto thread = state_.threads.find(bot);
  if (thread == state_.threads.end() || !thread->second.loaded) {
    if (const auto id = send(request::Items{.bot = bot, .before = std::nullopt, .limit = first_page}))
      state_.items_requests[*id] = bot;
  }
  state_.selected = bot;
  render();
}

void Orbrand::open_bot(const std::string& bot) {
  // Asked before the render of `select`, which hands it to the page it shows.
  ++state_.composer_focus;
  select(bot);
}

void Orbrand::back_to_thread() {
  ++state_.composer_focus;
  render();
}

void Orbrand::close_computer() {
  const std::optional<std::string> bot = std::move(state_.live_bot);
  state_.live_bot.reset();
  if (bot) {
    const auto browser = state_.browsers.find(*bot);
    if (browser != state_.browsers.end() && browser->second.user_in_control) {
      send(request::Browser{.bot = *bot, .command = orbrand_ipc::browser_command::Control{.user = false, .record = false}});
    }
    send(request::Browser{.bot = *bot, .command = orbrand_ipc::browser_command::Watch{.on = false}});
  }
  state_.live.drop();
  render();
}

void Orbrand::open_cases() {
  state_.queue_open = false;
  state_.new_bot.reset();
  if (!state_.case_view) state_.case_view = cases::CasesView::fresh();
  send(request::Cases{.all = state_.case_view->show_closed});
  render();
}

void Orbrand::cases_came(std::vector<orbrand_ipc::Case> cases) {
  state_.cases = std::move(cases);
  // The view opens on the most recently updated case without a click.
  if (!state_.cases.empty() && state_.case_view && !state_.case_view->picked) {
    state_.case_view->picked = state_.cases.front().id;
    send(request::Case{.id = state_.cases.front().id});
  }
}

void Orbrand::case_came(std::uint64_t reply, orbrand_ipc::CaseDetail detail) {
  upsert_case(detail.case_);
  if (!state_.case_view) return;
  cases::CasesView& view = *state_.case_view;
  if (view.awaiting_new_case == reply) {
    view.awaiting_new_case.reset();
    view.picked = detail.case_.id;
    view.detail = std::move(detail);
  } else if (view.picked == detail.case_.id) {
    view.detail = std::move(detail);
  }
}

void Orbrand::case_changed(orbrand_ipc::Case changed) {
  const std::string id = changed.id;
  upsert_case(std::move(changed));
  const auto& view = state_.case_view;
  if (view && view->detail && view->detail->case_.id == id) send(request::Case{.id = id});
}

void Orbrand::upsert_case(orbrand_ipc::Case changed) {
  std::erase_if(state_.cases, [&](const orbrand_ipc::Case& held) { return held.id == changed.id; });
  // A closed case drops out of a list that shows open cases only.
  const bool shows_closed = state_.case_view && state_.case_view->show_closed;
  if (changed.status == orbrand_ipc::CaseStatus::Closed && !shows_closed) return;
  state_.cases.insert(state_.cases.begin(), std::move(changed));
  std::stable_sort(state_.cases.begin(), state_.cases.end(),
                   [](const orbrand_ipc::Case& a, const orbrand_ipc::Case& b) { return a.updated_at > b.updated_at; });
}

void Orbrand::preview_came(std::uint64_t reply, orbrand_ipc::RulePreview preview) {
  auto& form = state_.settings_form;
  if (!form || !form->pending || form->pending->request != reply) return;
  if (!preview.unasked.empty()) {
    // Something would go without asking: the page shows it and waits for the user's answer.
    form->pending->preview = std::move(preview);
    render();
    return;
  }
  orbrand_ipc::BotPatch patch = std::move(form->pending->patch);
  form->pending.reset();
  if (send(request::UpdateBot{.id = form->bot, .patch = std::move(patch)})) form.reset();
  render();
}

void Orbrand::send_create_routine(const std::string& bot, orbrand_ipc::SuggestedRoutine routine) {
  send(request::CreateRoutine{.bot = bot,
                              .name = std::move(routine.name),
                              .prompt = std::move(routine.prompt),
                              .schedule = std::move(routine.schedule),
                              .condition = std::move(routine.condition)});
}

void Orbrand::open_computer(const std::string& bot) {
  if (state_.live_bot == bot) return;
  if (state_.live_bot) close_computer();
  state_.live_bot = bot;
  send(request::Browser{.bot = bot, .command = orbrand_ipc::browser_command::Watch{.on = true}});
  render();
}

void Orbrand::open_settings() {
  const orbrand_ipc::Bot* found = selected_bot();
  if (found == nullptr) return;
  const orbrand_ipc::Bot bot = *found;
  if (is_connected()) {
    // The page's lists, each entered with the bot its bare-list reply belongs to.
    if (const auto id = send(request::Connections{bot.id})) state_.connections_requests[*id] = bot.id;
    if (const auto id = send(request::Memories{bot.id})) state_.memories_requests[*id] = bot.id;
    if (const auto id = send(request::Skills{bot.id})) state_.skills_requests[*id] = bot.id;
    state_.skill_notice.reset();
    state_.routine_form = routines::RoutineForm::fresh(bot.id);
    state_.models.reset();
    send(request::Models{bot.agent});
    send(request::Agents{});
    if (const auto id = send(request::RuleSuggestions{bot.id})) state_.rule_suggestions_requests[*id] = bot.id;
  }
  state_.settings_form = settings::SettingsForm::fresh(bot);
  // The page shows in place of whatever fills the content area (the palette reaches it from the
  // designer, the queue and the cases view too).
  state_.new_bot.reset();
  state_.queue_open = false;
  state_.case_view.reset();
  render();
}

void Orbrand::interrupt(const std::string& bot) {
  send(request::Interrupt{bot});
  render();
}

void Orbrand::retry(const std::string& bot) {
  send(request::Retry{bot});
  render();
}

void Orbrand::decide_learned(std::int64_t seq, bool keep) {
  if (state_.selected) send(request::DecideLearned{*state_.selected, seq, keep});
  render();
}

std::optional<ActivityLine> Orbrand::activity_line(const orbrand_ipc::Bot& bot) const {
  if (bot.status != orbrand_ipc::BotStatus::Running) return std::nullopt;
  const auto thread = state_.threads.find(bot.id);
  return view::activity_line(bot, thread == state_.threads.end() ? nullptr : &thread->second, platform_.now(),
                             orbrand_i18n::CURRENT.get());
}

}  // namespace orbrand::view
