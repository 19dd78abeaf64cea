// The engine's read-only queries for the app and the command line: the bot list, a page of a
// thread, the proposals, the search, the usage statistics, the summary of a period, what
// happened while the user was away, and the status read aloud.

#include <algorithm>
#include <spdlog/spdlog.h>
#include <string>
#include <string_view>

#include "orbrand_i18n/lang.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/agent.hpp"
#include "orbrand_ipc/away.hpp"
#include "orbrand_ipc/search_hit.hpp"
#include "orbrand_ipc/summary.hpp"
#include "orbrand_store/cases.hpp"
#include "orbrand_store/proposals.hpp"
#include "orbrand_store/runs.hpp"
#include "orbrand_store/waiting.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/logging.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace orbrandd {
namespace {

// The longest window the statistics look back over.
constexpr std::uint32_t max_stats_days = 365;

// The most bots a list reads under the store's lock, on its own handle: a hundred bots with 20 KB
// of instructions each hold it about as long as a bot's list of proposals does.
constexpr std::int64_t bots_listed_under_the_lock = 100;

// The titles the spoken status reads out, the newest first.
constexpr std::size_t spoken_titles = 3;

std::uint32_t count(std::int64_t n) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, UINT32_MAX)); }

// Adds the tool's calls to the figure its name belongs to; other tools count nowhere.
void add_tool_calls(orbrand_ipc::Summary& summary, const orbrand_store::ToolCount& calls) {
  const std::string_view tool = calls.tool;
  const std::uint32_t n = count(calls.count);
  if (tool.ends_with("_read_message")) {
    summary.mails_read += n;
  } else if (tool.ends_with("_read_attachment") || tool == "files_read") {
    summary.files_read += n;
  } else if (tool == "files_done") {
    summary.files_done += n;
  } else if (tool.ends_with("_create_draft")) {
    summary.drafts += n;
  } else if (tool == "documents_save") {
    summary.documents += n;
  } else if (tool.ends_with("_archive")) {
    summary.archived += n;
  }
}

}  // namespace

base::Result<std::vector<orbrand_ipc::Bot>> Engine::bots() {
  std::vector<orbrand_ipc::Bot> bots;
  TRY(each_bot([&](orbrand_ipc::Bot&& bot) { bots.push_back(std::move(bot)); }));
  return bots;
}

base::Result<void> Engine::each_bot(const std::function<void(orbrand_ipc::Bot&&)>& take) {
  // Thousands of bots with long instructions take a second or more to read. On a read-only handle
  // of its own such a list holds nothing from the requests that need the store meanwhile (a
  // status, a decision, a run's end); lists wait only for each other. But a handle of another
  // connection throws its whole cache out at its first read after any write, so a list read there
  // after a burst of decisions read every page again, while the store's own handle keeps its
  // cache through its own writes. So that handle counts the bots, and a list of a few is read on
  // the store's handle, under its lock like every other read. Every write is committed before its
  // caller hears of it, so either list holds it all the same.
  {
    auto reader = bots_reader_.lock();
    if (!reader->tried) {
      reader->tried = true;
      auto opened = with_store([](orbrand_store::Store& store) { return store.reader(); });
      if (opened)
        reader->store.emplace(std::move(opened).value());
      else
        log()->debug("bots are listed under the store's lock: {}", opened.error().to_log_string());
    }
    if (reader->store && TRY(reader->store->listed_bot_count()) > bots_listed_under_the_lock)
      return reader->store->each_bot(take);
  }
  return with_store([&](orbrand_store::Store& store) { return store.each_bot(take); });
}

base::Result<void> Engine::known_bot(const std::string& bot) {
  TRY(with_store([&](orbrand_store::Store& store) { return store.bot(bot); }));
  return {};
}

base::Result<std::vector<tavik_core::model::TranscriptItem>> Engine::items(const std::string& bot,
                                                                           std::optional<std::int64_t> before,
                                                                           std::uint32_t limit) {
  // An unknown bot has an empty thread: a refresh that races the bot's deletion shows nothing,
  // not an error.
  return with_store(
      [&](orbrand_store::Store& store) { return store.items(bot, before, std::min(limit, max_items)); });
}

base::Result<std::vector<orbrand_ipc::Action>> Engine::actions(const std::optional<std::string>& bot, bool all) {
  std::optional<std::string_view> which;
  if (bot) which = *bot;
  if (bot) TRY(known_bot(*bot));
  return with_store([&](orbrand_store::Store& store) { return store.actions(which, all); });
}

base::Result<Engine::CountedActions> Engine::counted_actions(const std::optional<std::string>& bot, bool all) {
  if (bot) return CountedActions{TRY(actions(bot, all)), std::nullopt};
  return with_store([&](orbrand_store::Store& store) -> base::Result<CountedActions> {
    CountedActions counted{TRY(store.actions(std::nullopt, all)), std::nullopt};
    const auto listed = std::count_if(counted.actions.begin(), counted.actions.end(), [](const auto& action) {
      return action.status == orbrand_ipc::ActionStatus::Pending;
    });
    const std::int64_t pending = TRY(orbrand_store::waiting(store, 0)).count;
    if (pending > listed) counted.pending = static_cast<std::uint64_t>(pending);
    return counted;
  });
}

base::Result<std::vector<orbrand_ipc::SearchHit>> Engine::search(const std::string& query) {
  return with_store([&](orbrand_store::Store& store) { return store.search(query, max_hits); });
}

base::Result<std::vector<orbrand_ipc::AgentStats>> Engine::stats(std::uint32_t days) {
  const std::uint32_t window = std::clamp<std::uint32_t>(days, 1, max_stats_days);
  // A year back from any time a clock can show is still a time, so this never falls back.
  const base::Instant now = base::Instant::now();
  const base::Instant since = now.plus_seconds(-static_cast<std::int64_t>(window) * 86'400).value_or(now);
  return with_store([&](orbrand_store::Store& store) { return store.stats(since); });
}

base::Result<orbrand_ipc::Summary> Engine::summary(base::Instant from, base::Instant to) {
  orbrand_ipc::Summary summary;
  summary.from = from;
  summary.to = to;
  auto store = shared_->store()->lock();

  for (const auto& calls : TRY(store->tool_calls_between(from, to))) add_tool_calls(summary, calls);

  const auto runs = TRY(store->runs_between(from, to));
  summary.runs = count(runs.count);
  summary.cost_usd = runs.cost_usd;

  const auto cases = TRY(store->cases_between(from, to));
  summary.cases_opened = cases.opened;
  summary.cases_closed = cases.closed;

  const auto decisions = TRY(store->decisions_between(from, to));
  summary.approved_unchanged = count(decisions.approved_unchanged);
  summary.approved_edited = count(decisions.approved_edited);
  summary.rejected = count(decisions.rejected);
  summary.proposals_decided = summary.approved_unchanged + summary.approved_edited + summary.rejected;
  summary.sent = count(decisions.sent);
  summary.warned = count(decisions.warned);
  summary.warned_rejected = count(decisions.warned_rejected);
  return summary;
}

base::Result<std::vector<orbrand_ipc::AwayEntry>> Engine::away(base::Instant since) {
  return with_store([&](orbrand_store::Store& store) { return store.away(since); });
}

namespace {

// The number of proposals is the exact count, not the length of a list cut at 500.
std::string spoken_text(orbrand_i18n::Lang lang, const orbrand_store::Waiting& waiting,
                        const std::vector<std::string>& working_bots) {
  std::string spoken;
  if (waiting.count == 0) {
    spoken = orbrand_i18n::lookup(lang, "daemon.spoken.nothing_waits");
  } else {
    spoken = orbrand_i18n::plural(lang, "daemon.spoken.waiting", waiting.count);
    spoken += ' ';
    for (std::size_t i = 0; i < waiting.newest_titles.size(); ++i) {
      if (i > 0) spoken += "; ";
      spoken += waiting.newest_titles[i];
    }
    spoken += '.';
  }

  std::string working;
  for (const auto& name : working_bots) {
    if (!working.empty()) working += ", ";
    working += name;
  }
  if (!working.empty()) {
    spoken += ' ';
    spoken += orbrand_i18n::format(lang, "daemon.spoken.working", {{"bots", working}});
  }
  return spoken;
}

}  // namespace

base::Result<std::string> Engine::spoken_status() {
  auto store = shared_->store()->lock();
  const orbrand_i18n::Lang lang = orbrand_i18n::CURRENT.get();
  // The text is made under the lock, so the version kept with it is the one of the rows read.
  // Only what is spoken is read: the count, three titles and the working bots' names.
  const auto waiting = TRY(orbrand_store::waiting(*store, spoken_titles));
  const auto working = TRY(orbrand_store::running_bot_names(*store));
  std::string spoken = spoken_text(lang, waiting, working);
  spoken_ = SpokenStatus{store->data_version(), lang, spoken};
  return spoken;
}

std::optional<std::string> Engine::spoken_status_at_once() {
  auto store = shared_->store()->try_lock();
  if (!store || !spoken_ || spoken_->lang != orbrand_i18n::CURRENT.get() ||
      spoken_->data_version != (*store)->data_version())
    return std::nullopt;
  return spoken_->text;
}

}  // namespace orbrandd
