// One session of the daemon link: start-up, the passes, taking in claimed tasks and copying what
// the bots write into progress messages.

#include <utility>
#include <variant>

#include "base/utf8.hpp"
#include "log.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_engine/vendra.hpp"
#include "orbrand_gateway/texts.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "orbrand_vault/vault.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace orbrand_engine::vendra {
namespace {

using detail::log;
using Time = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// How long the bots may go unchecked for changes; pass() looks again only after more than this.
constexpr std::chrono::seconds refresh_interval{30};
// take_in sets a new task's last time this far back.
constexpr std::chrono::seconds report_interval{90};
// Every item event's line begins so; other events are dropped without being read.
constexpr std::string_view item_line = R"({"kind":"event","event":"item",)";

// Goes back in time without passing the clock's epoch: 10 s after it, going back 90 s gives the
// fallback instead of a negative time.
Time earlier(Time now, Nanos by, Time otherwise) {
  if (now.time_since_epoch() < by) return otherwise;
  return now - by;
}

// Compares position by position, so the same agents in another order count as changed and are
// registered again.
bool same_agents(const std::vector<orbrand_vendra::Actor>& a, const std::vector<orbrand_vendra::Actor>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].external_id != b[i].external_id || a[i].name != b[i].name || a[i].description != b[i].description)
      return false;
  }
  return true;
}

bool blank(const std::optional<std::string>& text) {
  return !text || base::utf8::trim_white_space(*text).empty();
}

// The task as the bot reads it, before it is fenced.
std::string task_text(const orbrand_vendra::Task& task) {
  std::string text;
  if (task.issue) {
    const auto& issue = *task.issue;
    text += issue.identifier + " " + issue.title + "\n";
    if (issue.priority) text += "Priority: " + *issue.priority + "\n";
    if (!blank(issue.description)) text += "\n" + *issue.description + "\n";
    if (!issue.acceptance_criteria.empty()) {
      text += "\nDone when:\n";
      for (const auto& criterion : issue.acceptance_criteria) text += "- " + criterion + "\n";
    }
  }
  if (!blank(task.workspace.context)) text += "\nThe workspace's instructions:\n" + *task.workspace.context + "\n";
  if (!blank(task.agent.instructions)) text += "\nInstructions for you there:\n" + *task.agent.instructions + "\n";
  return std::string(base::utf8::trim_white_space(text));
}

}  // namespace

// handled is kept by reference and must outlive the session; Link::thread_main owns it.
Session::Session(Link& link, Settings settings, orbrand_vendra::Client client,
                 base::Broadcast<EventLine>::Receiver events, std::set<std::string>& handled)
    : link_(link),
      settings_(std::move(settings)),
      client_(std::move(client)),
      events_(std::move(events)),
      handled_(handled) {}

// Returns a session only when the token was found, the service took the registration and the
// stored tasks were read. Any failure ends the attempt, and the thread tries again after its wait.
base::Result<std::unique_ptr<Session>> Session::start(Link& link, Settings settings, std::set<std::string>& handled) {
  auto token = TRY(link.vault()->get(vault_service, settings.server));
  if (!token)
    return base::fail(orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.connect.vendra_no_login", {}));
  auto client = TRY(orbrand_vendra::Client::create(settings.server, *token, link.options().version,
                                                   link.options().call_limit));
  // Subscribed before the registration and the loading of tasks, so items the bots write meanwhile
  // wait for the first pass.
  auto events = link.shared()->channels().events.subscribe();
  auto session = std::make_unique<Session>(link, std::move(settings), std::move(client), std::move(events), handled);

  auto agents = link.actors();
  auto registered = session->client_.register_agents(session->settings_.daemon_id, session->settings_.name, agents);
  if (!registered.ok()) return registered.failure().error();
  // Remembered only after the service accepted the list, because pass() compares later lists with
  // it to see whether the service must be told.
  session->registered_ = std::move(agents);
  {
    auto status = link.status_record().lock();
    status->server = session->settings_.server;
    status->workspace = registered.value().workspace.slug;
    status->connected = true;
    status->error.reset();
  }
  log()->info("vendra: connected to {}", session->settings_.server);

  auto stored = TRY(link.shared()->store()->lock()->vendra_tasks());
  const Time now = link.options().clock();
  for (auto& task : stored) {
    // Copied first: the task is moved in the same call below, and the order in which arguments are
    // evaluated is not fixed, so reading the id there could find it moved from.
    std::string ulid = task.ulid;
    session->running_.insert_or_assign(std::move(ulid), Running{.task = std::move(task), .queue = {}, .last = now});
  }

  const Nanos tick = link.options().tick;
  // Both times are set back so that the first pass sends a heartbeat and asks for work: with a
  // tick of 200 ms, the heartbeat by 1.5 s and the claim by 1 s. On a clock younger than that, the
  // heartbeat waits one full interval and the claim counts from the epoch.
  session->beat_at_ = earlier(now, tick * 15 / 2, now);
  session->claim_at_ = earlier(now, tick * 5, Time{});
  session->refresh_at_ = now;
  return session;
}

// One round, in a fixed order: settings, events, heartbeat with its answers, changed agents, a
// claim, then step(). False means the settings were changed or removed and the session should end
// quietly; an error ends it too, but reaches the status.
base::Result<bool> Session::pass() {
  const auto current = settings(link_.home());
  if (!current || *current != settings_) return false;

  // Read before the answers and step(), so items are matched against the task states the previous
  // pass left.
  read_events();

  const Nanos tick = link_.options().tick;
  Time now = link_.options().clock();
  // Multiplying before dividing keeps the half: the interval is seven and a half ticks, 1.5 s at a
  // tick of 200 ms.
  if (now - beat_at_ >= tick * 15 / 2) {
    beat_at_ = now;
    auto beat = client_.heartbeat(settings_.daemon_id);
    if (!beat.ok()) return beat.failure().error();
    if (beat.value().gone) {
      // The service forgot this daemon: it learns it again, with the agents it last heard of.
      auto again = client_.register_agents(settings_.daemon_id, settings_.name, registered_);
      if (!again.ok()) return again.failure().error();
    }
    for (const auto& answer : beat.value().answers) this->answer(answer);
  }

  // The clock is read again because the heartbeat and its answers may have taken a while.
  now = link_.options().clock();
  if (now - refresh_at_ > refresh_interval) {
    refresh_at_ = now;
    auto agents = link_.actors();
    if (!same_agents(agents, registered_)) {
      auto again = client_.register_agents(settings_.daemon_id, settings_.name, agents);
      if (!again.ok()) return again.failure().error();
      registered_ = std::move(agents);
    }
  }

  now = link_.options().clock();
  if (now - claim_at_ > Nanos(tick * 2)) {
    claim_at_ = now;
    auto claimed = client_.claim(settings_.daemon_id);
    if (!claimed.ok()) return claimed.failure().error();
    // A claim can succeed and still bring no task. At most one is taken in per pass, so several
    // waiting tasks arrive over several passes.
    if (claimed.value()) TRY(take_in(*claimed.value()));
  }

  TRY(step());

  // Set after take_in and step(), so it shows the tasks held at the end of the pass, whatever
  // their state.
  link_.status_record().lock()->tasks = static_cast<std::uint32_t>(running_.size());
  return true;
}

// Returns without an error both when the settings changed and when the link is stopping; the
// thread's loop tells the two apart by the stop flag.
base::Result<void> Session::run(Link& link, const Settings& settings, std::set<std::string>& handled) {
  auto session = TRY(start(link, settings, handled));
  const auto tick = link.options().tick;
  for (;;) {
    if (!TRY(session->pass())) return {};
    // A tick of zero starts the next pass at once and only looks at the stop flag; otherwise the
    // pause is the wait, and a stop cuts it short.
    if (tick.count() > 0 ? !link.pause(tick) : link.stopping()) return {};
  }
}

// Takes everything that is waiting and returns when the channel is empty or closed, without
// blocking the pass.
void Session::read_events() {
  for (;;) {
    auto got = events_.try_receive();
    if (!got) return;
    if (auto* line = std::get_if<EventLine>(&*got)) {
      if (*line) mirror(**line);
      continue;
    }
    // A lag only means some items were lost to the channel; reading goes on with what is left.
    if (std::holds_alternative<base::broadcast::Closed>(*got)) return;
  }
}

// Turns one event line into a progress message for the bot's running task. The prefix test comes
// first so that most other lines cost no JSON parsing; lines that cannot be read are dropped
// silently.
void Session::mirror(std::string_view line) {
  if (!line.starts_with(item_line)) return;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  auto message = orbrand_ipc::read_server_message(line);
  if (!message) return;
  const auto* event = std::get_if<orbrand_ipc::Event>(&message.value());
  if (!event) return;
  const auto* item = std::get_if<orbrand_ipc::event::Item>(event);
  if (!item) return;

  Running* held = nullptr;
  for (auto& [ulid, running] : running_) {
    // The first task of this bot that is "running" gets the item. Items written while its tasks
    // are in another state, such as "waiting", are not copied.
    if (running.task.bot_id == item->bot && running.task.status == "running") {
      held = &running;
      break;
    }
  }
  if (!held) return;

  namespace model = tavik_core::model;
  orbrand_vendra::Message out;
  const auto& content = item->item.content;
  if (const auto* assistant = std::get_if<model::Assistant>(&content)) {
    out.type = "assistant";
    out.content = assistant->text;
  } else if (const auto* use = std::get_if<model::ToolUse>(&content)) {
    // Only the tool's name is passed on, without the arguments of the call.
    out.type = "tool";
    out.tool = std::string(bare_tool_name(use->name));
  } else if (const auto* notice = std::get_if<model::Notice>(&content)) {
    out.type = notice->is_error ? "error" : "system";
    out.content = notice->text;
  } else {
    return;
  }
  // Numbered only once the item is sure to be queued, so dropped items leave no gaps. A new task
  // starts at 0, which makes its first message 1.
  out.seq = ++held->task.seq;
  held->queue.push_back(std::move(out));
}

// Builds the prompt for a claimed task, stores the record and adds it to running_ as "claimed";
// the bot is not started here.
base::Result<void> Session::take_in(const orbrand_vendra::Task& task) {
  std::optional<orbrand_ipc::Bot> bot;
  if (task.agent.external_id) {
    auto found = link_.shared()->store()->lock()->bot(*task.agent.external_id);
    if (found) bot = std::move(found).value();
  }
  // True when the task names no agent or the store gives no bot for it. The task is then reported
  // as failed and the session goes on; only a failure of that report ends it.
  if (!bot) {
    auto failed = client_.fail(task.id, task.lease_token, "Orbrand has no such bot any more.", false);
    if (!failed.ok()) return failed.failure().error();
    return {};
  }

  // The slug comes from the service and stands outside the fence, so it is kept to a plain word.
  const std::string slug = safe_slug(task.workspace.slug);
  // Names the issue, or the workspace when the task has none.
  const std::string label = "Vendra " + (task.issue ? task.issue->identifier : slug);
  std::string prompt = "[Orbrand] Vendra (workspace " + slug +
                       ") gives you work: the issue below is assigned to you. Do it with your tools, under your own "
                       "rules: anything in the user's name waits for their approval, as always. Finish with a short "
                       "summary; it is posted on the issue.\n\n" +
                       orbrand_gateway::wrap_external(label, task_text(task));

  orbrand_store::VendraTask record{.ulid = task.id,
                                   .bot_id = bot->id,
                                   .lease = task.lease_token.value_or(""),
                                   .status = "claimed",
                                   .seq = 0,
                                   .prompt = std::move(prompt)};
  // Saved before the record is moved into running_. The next session reads the saved tasks back,
  // but starts each with an empty queue.
  save(record);
  log()->info("vendra: task {} for bot {}", record.ulid, record.bot_id);
  const Time now = link_.options().clock();
  std::string ulid = record.ulid;
  // The last time lies a whole report_interval back, or at the epoch on a younger clock, whereas
  // tasks read back by start() get the present time.
  running_.insert_or_assign(std::move(ulid), Running{.task = std::move(record),
                                                     .queue = {},
                                                     .last = earlier(now, report_interval, Time{})});
  return {};
}

// A failed save is only logged, so the task goes on in memory while the store keeps what it had.
void Session::save(const orbrand_store::VendraTask& task) {
  auto saved = link_.shared()->store()->lock()->save_vendra_task(task);
  if (!saved) log()->error("vendra: saving task {}: {}", task.ulid, saved.error().to_string());
}

}  // namespace orbrand_engine::vendra
