// Due routines: the pass that gives their bots a turn, the conditions that decide whether there is
// news, and the record of what was handed over (a watermark per routine and seen-sets in the
// settings), so the same news is never handed over twice and none is lost when a check fails.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "orbrand_engine/files.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/describe.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrandd/engine.hpp"
#include "turn_parts.hpp"

namespace orbrandd {

namespace {

using orbrand_engine::Happened;
using orbrand_ipc::Condition;
namespace happened = orbrand_engine::happened;
using Json = nlohmann::ordered_json;

// Walks the routines due at a given instant, asks each condition whether there is news, and gives
// the bot a turn if there is or if the routine has no condition. The order is check, turn, record,
// advance: the check stores nothing, and its news is recorded once the turn counts as run, so a
// failed turn leaves the news to be found again. Mail, run ends, webhook calls and case changes
// are told apart by the watermark's time; files, meetings and stalled cases by seen-sets kept as
// JSON text in the settings.
std::shared_ptr<spdlog::logger> log() {
  if (auto registered = spdlog::get("orbrand_engine")) return registered;
  return spdlog::default_logger();
}

constexpr std::int64_t day_seconds = 86'400;
// Caps the bodies put into one turn; the count handed over with them still covers every call.
constexpr std::size_t webhook_bodies = 20;

// The routine's id is part of each key, so two routines watching the same folder keep separate
// seen-sets.
std::string files_key(std::string_view id) { return "files_seen:" + std::string(id); }
std::string meetings_key(std::string_view id) { return "meetings_seen:" + std::string(id); }
std::string stalled_key(std::string_view id) { return "stalled_seen:" + std::string(id); }

// A seen-set as stored; anything that is not JSON of the expected shape reads as empty.
base::Result<std::set<std::string>> read_names(orbrand_store::Store& store, const std::string& key) {
  const auto text = TRY(store.setting(key));
  std::set<std::string> names;
  if (!text) return names;
  // With exceptions turned off, a parse failure gives a discarded value, which is not an array, so
  // damaged text ends in the empty set below. Everything then counts as unseen.
  const auto parsed = Json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return names;
  for (const auto& entry : parsed)
    if (entry.is_string()) names.insert(entry.get<std::string>());
  return names;
}

// The counterpart of read_names for seen-sets that keep a time beside each name: a meeting's start
// or a case's last update. An entry whose value is not a string is dropped without losing the
// others.
base::Result<std::map<std::string, std::string>> read_map(orbrand_store::Store& store, const std::string& key) {
  const auto text = TRY(store.setting(key));
  std::map<std::string, std::string> entries;
  if (!text) return entries;
  const auto parsed = Json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return entries;
  for (const auto& [name, value] : parsed.items())
    if (value.is_string()) entries.emplace(name, value.get<std::string>());
  return entries;
}

// Replaces the whole stored set, so callers read it first and pass in whatever is to stay.
base::Result<void> write_names(orbrand_store::Store& store, const std::string& key, const std::set<std::string>& names) {
  Json array = Json::array();
  for (const auto& name : names) array.push_back(name);
  return store.set_setting(key, array.dump());
}

base::Result<void> write_map(orbrand_store::Store& store, const std::string& key,
                             const std::map<std::string, std::string>& entries) {
  Json object = Json::object();
  for (const auto& [name, value] : entries) object[name] = value;
  return store.set_setting(key, object.dump());
}

// The start is part of the key, so a meeting moved to another time is news again, as is each
// occurrence of a series that shares one id.
std::string meeting_key(const orbrand_connectors::Meeting& meeting) {
  return meeting.id + "@" + meeting.start.to_rfc3339_offset();
}

// Records what the turn was handed, with the store held throughout.
base::Result<void> record(orbrand_store::Store& store, const orbrand_ipc::Routine& routine, const Happened& news,
                          base::Instant now) {
  // For mail, finished runs, webhook calls and case changes this is the whole record; the branches
  // below add the seen-sets of the other three kinds.
  TRY(store.set_routine_watermark(routine.id, news.until));
  if (const auto* stalled = std::get_if<happened::CaseStalled>(&news.kind)) {
    auto seen = TRY(read_map(store, stalled_key(routine.id)));
    // Overwrites the time of a case handed over before, so the set holds the update that was last
    // reported.
    for (const auto& [id, at] : stalled->cases) seen[id] = at.to_rfc3339_offset();
    TRY(write_map(store, stalled_key(routine.id), seen));
  } else if (const auto* files = std::get_if<happened::NewFiles>(&news.kind)) {
    const auto seen = TRY(read_names(store, files_key(routine.id)));
    // The folder is listed again because the turn may have changed it. With {a, b} seen, {b, c}
    // now in the folder and c handed over, {b, c} is stored. A file that arrived during the turn
    // is not added and so stays news. If the listing fails, just the files handed over are kept.
    auto waiting = orbrand_engine::files::waiting(files->folder);
    std::set<std::string> kept;
    if (waiting)
      std::set_intersection(seen.begin(), seen.end(), waiting->begin(), waiting->end(),
                            std::inserter(kept, kept.end()));
    kept.insert(files->files.begin(), files->files.end());
    TRY(write_names(store, files_key(routine.id), kept));
  } else if (const auto* soon = std::get_if<happened::BeforeMeeting>(&news.kind)) {
    auto seen = TRY(read_map(store, meetings_key(routine.id)));
    // Drops meetings that started a day or more before now, and entries whose time cannot be read,
    // so the set does not grow without end.
    const auto cut = now.unix_seconds() - day_seconds;
    std::erase_if(seen, [&](const auto& entry) {
      const auto start = base::Instant::parse_rfc3339(entry.second);
      return !start || start->unix_seconds() <= cut;
    });
    for (const auto& meeting : soon->meetings) seen[meeting_key(meeting)] = meeting.start.to_rfc3339_offset();
    TRY(write_map(store, meetings_key(routine.id), seen));
  }
  return {};
}

// A new_files routine without news forgets the files that left its folder, so one put back
// under the same name is news again. A folder that cannot be listed changes nothing.
base::Result<void> forget_gone_files(orbrand_store::Store& store, const orbrand_ipc::Routine& routine,
                                     const std::set<std::string>& waiting) {
  const auto seen = TRY(read_names(store, files_key(routine.id)));
  std::set<std::string> kept;
  std::set_intersection(seen.begin(), seen.end(), waiting.begin(), waiting.end(), std::inserter(kept, kept.end()));
  // The kept names are a subset of the seen ones, so equal sizes mean no file has left and the
  // write can be spared.
  if (kept.size() == seen.size()) return {};
  return write_names(store, files_key(routine.id), kept);
}

}  // namespace

// Gives the news, an empty optional when there is none, or an error when the check could not be
// made; the caller treats the last two differently. A routine without a condition gets the empty
// optional too.
base::Result<std::optional<Happened>> Engine::fresh(const orbrand_ipc::Routine& routine, base::Instant now) {
  if (!routine.condition) return std::optional<Happened>();
  const auto stored = TRY(with_store([&](orbrand_store::Store& store) { return store.routine_watermark(routine.id); }));
  // Before the first record there is no watermark, so the routine's creation is the starting point
  // and older events are not reported.
  const auto since = stored.value_or(routine.created_at);
  Happened news;
  news.since = since;
  // A default for the kinds that rely on a seen-set. The kinds with event times replace it with
  // the latest time they found, so an event dated after that one but showing up late is still past
  // the watermark.
  news.until = now;
  const auto none = [] { return base::Result<std::optional<Happened>>(std::optional<Happened>()); };

  if (std::holds_alternative<Condition::NewMail>(*routine.condition)) {
    for (const auto& connector : connectors_) {
      auto answer = connector->new_mail(routine.bot, since);
      // A connector that gives no answer is passed over. The first one that answers settles the
      // matter, even with an error or an empty list, and later connectors are not asked.
      if (!answer) continue;
      const auto times = TRY(std::move(*answer));
      if (times.empty()) return none();
      news.kind = happened::NewMail{};
      news.count = times.size();
      news.until = *std::max_element(times.begin(), times.end());
      return std::optional<Happened>(std::move(news));
    }
    return base::fail("the bot has no mailbox");
  }
  if (const auto* after = std::get_if<Condition::RunFinished>(&*routine.condition)) {
    // Looks at the runs of the bot named in the condition, not the routine's own. Every finished
    // run is counted, but the news carries just that bot's last reply, or empty text if it has
    // none.
    const auto ends = TRY(with_store([&](orbrand_store::Store& store) { return store.runs_finished_since(after->bot, since); }));
    if (ends.empty()) return none();
    const auto other = TRY(with_store([&](orbrand_store::Store& store) { return store.bot(after->bot); }));
    const auto reply = TRY(with_store([&](orbrand_store::Store& store) { return store.last_reply(after->bot); }));
    news.kind = happened::RunFinished{other.name, reply.value_or("")};
    news.count = ends.size();
    news.until = *std::max_element(ends.begin(), ends.end());
    return std::optional<Happened>(std::move(news));
  }
  if (std::holds_alternative<Condition::Webhook>(*routine.condition)) {
    const auto calls = TRY(with_store([&](orbrand_store::Store& store) { return store.webhook_calls_since(routine.id, since); }));
    if (calls.empty()) return none();
    happened::Webhook hook;
    // Keeps the last 20 entries of the list: with 25 calls, first is 5 and the bodies of calls 5
    // to 24 are taken, while the count stays 25.
    const auto first = calls.size() > webhook_bodies ? calls.size() - webhook_bodies : 0;
    for (auto i = first; i < calls.size(); ++i) hook.bodies.push_back(calls[i].body);
    news.count = calls.size();
    news.until = calls.front().received_at;
    // The maximum runs over all calls, including those whose bodies were left out, so these do not
    // come back as news in the next pass.
    for (const auto& call : calls) news.until = std::max(news.until, call.received_at);
    news.kind = std::move(hook);
    return std::optional<Happened>(std::move(news));
  }
  if (const auto* files = std::get_if<Condition::NewFiles>(&*routine.condition)) {
    const auto seen = TRY(with_store([&](orbrand_store::Store& store) { return read_names(store, files_key(routine.id)); }));
    // A folder that cannot be listed is an error here, not an empty folder, so a passing failure
    // is not mistaken for files having left.
    const auto waiting = TRY(orbrand_engine::files::waiting(files->folder));
    happened::NewFiles found{files->folder, {}};
    for (const auto& name : waiting)
      if (!seen.contains(name)) found.files.push_back(name);
    if (found.files.empty()) return none();
    news.count = found.files.size();
    news.kind = std::move(found);
    return std::optional<Happened>(std::move(news));
  }
  if (const auto* before = std::get_if<Condition::BeforeMeeting>(&*routine.condition)) {
    const auto seen = TRY(with_store([&](orbrand_store::Store& store) { return read_map(store, meetings_key(routine.id)); }));
    // The minutes are widened to 64 bits before multiplying: 15 gives a window of 900 seconds from
    // now. A sum outside the range of Instant falls back to the latest one.
    const auto to = now.plus_seconds(std::int64_t{before->minutes} * 60).value_or(base::Instant::max());
    for (const auto& connector : connectors_) {
      auto answer = connector->meetings(routine.bot, now, to);
      if (!answer) continue;
      auto meetings = TRY(std::move(*answer));
      std::erase_if(meetings, [&](const auto& meeting) { return seen.contains(meeting_key(meeting)); });
      if (meetings.empty()) return none();
      news.count = meetings.size();
      news.kind = happened::BeforeMeeting{std::move(meetings)};
      return std::optional<Happened>(std::move(news));
    }
    return base::fail("the bot has no calendar");
  }
  if (std::holds_alternative<Condition::CaseChanged>(*routine.condition)) {
    const auto changes = TRY(with_store([&](orbrand_store::Store& store) { return store.case_changes_for(routine.bot, since); }));
    if (changes.empty()) return none();
    happened::CaseChanged changed;
    for (const auto& change : changes) {
      std::string writer = "the user";
      if (change.bot) {
        auto other = with_store([&](orbrand_store::Store& store) { return store.bot(*change.bot); });
        // A bot that cannot be looked up is named by its id, so a failed lookup does not hold back
        // the news.
        writer = other ? other->name : *change.bot;
      }
      auto entry = std::find_if(changed.cases.begin(), changed.cases.end(),
                                [&](const auto& known) { return known.first == change.case_id; });
      // Groups the changes by case in order of first appearance and names each writer once.
      // Changes to A by the user, to A by bot X, to A by the user again and to B by X give A with
      // two writers and B with one, while the count is 4.
      if (entry == changed.cases.end()) entry = changed.cases.insert(changed.cases.end(), {change.case_id, {}});
      if (std::find(entry->second.begin(), entry->second.end(), writer) == entry->second.end())
        entry->second.push_back(writer);
    }
    news.until = changes.front().created_at;
    for (const auto& change : changes) news.until = std::max(news.until, change.created_at);
    news.count = changes.size();
    news.kind = std::move(changed);
    return std::optional<Happened>(std::move(news));
  }
  const auto& stalled = std::get<Condition::CaseStalled>(*routine.condition);
  const auto seen = TRY(with_store([&](orbrand_store::Store& store) { return read_map(store, stalled_key(routine.id)); }));
  // A case has stalled once it has gone unchanged since this instant: 3 days puts it 259,200
  // seconds before now.
  const auto cut = now.plus_seconds(-std::int64_t{stalled.days} * day_seconds).value_or(base::Instant::min());
  const auto cases = TRY(with_store([&](orbrand_store::Store& store) { return store.stalled_cases_for(routine.bot, cut); }));
  happened::CaseStalled kept{stalled.days, {}};
  for (const auto& one : cases) {
    const auto found = seen.find(one.case_id);
    // A case already handed over is left out while its update time is the same. If it was changed
    // since and has stalled again, the times differ and it is reported once more.
    if (found == seen.end() || found->second != one.updated_at.to_rfc3339_offset())
      kept.cases.emplace_back(one.case_id, one.updated_at);
  }
  if (kept.cases.empty()) return none();
  news.count = kept.cases.size();
  news.kind = std::move(kept);
  return std::optional<Happened>(std::move(news));
}

// Posts the notice in the bot's thread first, and gives no turn if that fails. The news text goes
// into the message and also into the list of outside texts, labelled with the routine's name; the
// routine's own prompt goes into the message alone.
base::Result<TurnOutcome> Engine::run_routine(const orbrand_ipc::Routine& routine, const std::optional<Happened>& news) {
  const auto when = orbrand_ipc::describe_routine_in(orbrand_i18n::Lang::En, routine,
                                                     [](std::string_view) { return std::optional<std::string>(); });
  TRY(turns::append_notice(*shared_, routine.bot, turns::text_of("daemon.routine.started", {{"name", routine.name}}),
                           false));
  std::string text;
  OutsideTexts outside;
  if (news) {
    text = orbrand_engine::news_text(*news);
    outside.emplace_back("routine «" + routine.name + "»", text);
  }
  std::string message = "[Orbrand] Your routine «" + routine.name + "» (" + when +
                        ") is due. Do it now; the user is probably not watching, so finish with a short summary of "
                        "what you did and what waits for them." +
                        text + "\n\n" + routine.prompt;
  return give_turn(routine.bot, std::move(message), {}, std::move(outside), "routine:" + routine.id);
}

// Does the whole record in one hold of the store, so no other store user comes between reading a
// seen-set and writing it back.
base::Result<void> Engine::record_news(const orbrand_ipc::Routine& routine, const Happened& news, base::Instant now) {
  return with_store([&](orbrand_store::Store& store) { return record(store, routine, news, now); });
}

// Each routine is advanced whether it ran, was skipped or failed, with ran telling the store
// which. An error from the store itself ends the pass, leaving the routines after it not advanced.
base::Result<void> Engine::run_due_routines(base::Instant now) {
  const auto due = TRY(with_store([&](orbrand_store::Store& store) { return store.due_routines(now); }));
  for (const auto& routine : due) {
    bool ran = false;
    // A busy bot's condition is not even checked; the watermark stays where it was, so the news is
    // still there at the next due time.
    if (shared_->run_of(routine.bot)) {
      log()->info("routine {} skipped: its bot is busy", routine.id);
    } else {
      std::optional<Happened> news;
      bool go = true;
      if (routine.condition) {
        auto checked = fresh(routine, now);
        if (!checked) {
          log()->warn("routine {}: {}", routine.id, checked.error().to_string());
          // A failed check gives no turn and records nothing, so whatever happened meanwhile is
          // found by a later check.
          go = false;
        } else {
          news = std::move(checked).value();
          go = news.has_value();
          const auto* files = std::get_if<Condition::NewFiles>(&*routine.condition);
          // Needed just when there is no news, since recording news trims the files' seen-set
          // itself.
          if (!go && files)
            if (auto waiting = orbrand_engine::files::waiting(files->folder))
              TRY(with_store([&](orbrand_store::Store& store) { return forget_gone_files(store, routine, *waiting); }));
        }
      }
      if (go) {
        if (auto given = run_routine(routine, news); !given) {
          log()->error("routine {}: {}", routine.id, given.error().to_string());
        } else if (counts_as_run(given.value())) {
          if (news) TRY(record_news(routine, *news, now));
          ran = true;
        }
      }
    }
    const auto advanced = TRY(with_store([&](orbrand_store::Store& store) { return store.advance_routine(routine.id, now, ran); }));
    shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::Routine{advanced}));
  }
  return {};
}

}  // namespace orbrandd
