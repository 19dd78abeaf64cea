// Replays of earlier runs: recorded answers, rebuilt prompts, the comparison of two runs'
// outward calls and its report.

#include "orbrand_engine/replay_runs.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/json_nlohmann.hpp"
#include "orbrand_engine/cases.hpp"
#include "orbrand_gateway/texts.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_store/delegations.hpp"
#include "orbrand_store/store.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace orbrand_engine::replay {
namespace {

// Gives a replay the prompt an earlier run started from, answers its tool calls from recorded
// ones, and sets the outward calls of two runs side by side. prompt_of picks the source of the
// prompt by the run's trigger. A Recording indexes calls by tool and arguments and hands their
// answers out in order. For the comparison, outward turns each run's calls into entries, compare
// pairs the entries, and report words the result in the current language.
orbrand_i18n::Lang lang() { return orbrand_i18n::CURRENT.get(); }

base::Error cannot() { return base::Error(orbrand_i18n::lookup(lang(), "daemon.replay.cannot")); }

// The returned view points into `text`, so the caller's string has to outlive it.
std::optional<std::string_view> after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

// The user's messages that started a manual run: from the last one before its start (else the
// first one after it) to its end.
base::Result<std::string> manual_prompt(orbrand_store::Store& store, const orbrand_store::RunInfo& run) {
  // A run that has not ended yet is read up to this moment.
  const auto until = run.ended_at.value_or(base::Instant::now());
  const auto items = TRY(store.items_until(run.bot_id, until, recording_items));
  // The pointers lead into `items`, which has to stay alive and unchanged until the prompt is
  // joined.
  std::vector<std::pair<base::Instant, const std::string*>> users;
  for (const auto& item : items) {
    if (const auto* user = std::get_if<tavik_core::model::User>(&item.content))
      users.emplace_back(item.created_at, &user->text);
  }
  std::optional<std::size_t> start;
  // There is no break because the last hit counts: with items oldest first, it is the message
  // nearest before the start. For a run from 10:00 to 10:10 with messages at 9:50, 9:59 and 10:05,
  // `start` ends as 1 and the prompt joins 9:59 and 10:05.
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (users[i].first < run.started_at) start = i;
  }
  if (!start) {
    for (std::size_t i = 0; i < users.size(); ++i) {
      if (users[i].first >= run.started_at) {
        start = i;
        break;
      }
    }
  }
  if (!start) return cannot();
  std::string prompt;
  for (std::size_t i = *start; i < users.size(); ++i) {
    if (i > *start) prompt += "\n\n";
    prompt += *users[i].second;
  }
  return prompt;
}

}  // namespace

// Member order does not matter: {"a":1,"b":2} and {"b":2,"a":1} give one key. The zero byte marks
// where the tool's name ends. Recording::answer builds the same bytes in place, so the two have to
// change together or no lookup will match.
std::string key_of(std::string_view tool, const base::json::Value& args) {
  std::string key(tool);
  key.push_back('\0');
  args.dump_to(key, base::json::MemberOrder::by_name);
  return key;
}

Recording::Recording(std::vector<Call> calls) : calls_(std::move(calls)) {
  by_key_.reserve(calls_.size());
  // A key comes into being together with its first index, so no list in `by_key_` is empty; answer
  // relies on that when it subtracts 1 from the size.
  for (std::size_t i = 0; i < calls_.size(); ++i) by_key_[key_of(calls_[i].tool, calls_[i].args)].calls.push_back(i);
}

orbrand_gateway::Recorded Recording::answer(std::string_view tool, const base::json::Value& args) {
  // Calls of one key are given in recording order, so the ones given are always the first few.
  thread_local std::string key;
  // The buffer is kept per thread so that its memory can be reused; assigning the tool's name
  // drops the previous key.
  key.assign(tool);
  key.push_back('\0');
  args.dump_to(key, base::json::MemberOrder::by_name);
  auto found = by_key_.find(key);
  if (found == by_key_.end()) return {std::string(not_in_recording), true};
  Same& same = found->second;
  // When the recorded calls of a key run out, the last one repeats. With answers x and y recorded,
  // four asks give x, y, y, y, while `next` goes to 1, 2, 2, 2.
  const std::size_t index = same.calls[std::min(same.next, same.calls.size() - 1)];
  if (same.next < same.calls.size()) ++same.next;
  const Call& call = calls_[index];
  return {call.answer, call.failed};
}

// Calls that `summarize` cannot place are dropped along with those that are not reads. Failed
// reads stay, so their failure can be replayed too; outward, by contrast, leaves failed calls out.
std::vector<Call> reads_of(std::vector<Call> calls, const Summarize& summarize) {
  std::erase_if(calls, [&](const Call& call) {
    const auto summary = summarize(call.tool, call.args);
    return !summary || summary->klass != orbrand_policy::ActionClass::Read;
  });
  return calls;
}

// The prompt is built from what the store holds now, so a routine or delegation that can no longer
// be looked up ends in cannot(), as does a trigger of no known form.
base::Result<std::string> prompt_of(orbrand_store::Store& store, const orbrand_store::RunInfo& run) {
  const std::string_view trigger = run.trigger;
  if (trigger == "manual") return manual_prompt(store, run);
  if (auto id = after(trigger, "routine:")) {
    auto routine = store.routine(*id);
    if (!routine) return cannot();
    return "[Orbrand] Your routine «" + routine.value().name +
           "» is due. Do it now; the user is probably not watching, so finish with a short summary of what you did "
           "and what waits for them.\n\n" +
           routine.value().prompt;
  }
  if (auto id = after(trigger, "delegation:")) {
    auto task = store.delegation(*id);
    if (!task) return cannot();
    // The giver's id serves as the name when the bot itself cannot be looked up.
    std::string name = task.value().from_bot;
    if (auto giver = store.bot(task.value().from_bot)) name = std::move(giver.value().name);
    return "[Orbrand] " + name + ", another of the user's bots, gives you a task. Do it as your own work.\n\n" +
           orbrand_gateway::wrap_external("bot " + name, task.value().task);
  }
  if (auto id = after(trigger, "vendra:")) {
    const auto tasks = TRY(store.vendra_tasks());
    for (const auto& task : tasks) {
      if (task.ulid == *id) return task.prompt;
    }
    return cannot();
  }
  return cannot();
}

// Entries keep the order of the calls, which decides how compare pairs equal ones.
std::vector<Entry> outward(const std::vector<Call>& calls, const Summarize& summarize) {
  std::vector<Entry> entries;
  for (const auto& call : calls) {
    if (call.failed) continue;
    auto summary = summarize(call.tool, call.args);
    if (!summary || summary->klass == orbrand_policy::ActionClass::Read) continue;
    entries.push_back(Entry{call.tool, std::move(summary->title), std::move(summary->fingerprint)});
  }
  return entries;
}

Comparison compare(const std::vector<Entry>& then, const std::vector<Entry>& now) {
  Comparison out;
  std::vector<bool> then_taken(then.size(), false);
  std::vector<bool> now_taken(now.size(), false);
  // Each key's `now` entries still free, in order; the first of them pairs next.
  using Free = std::unordered_map<std::string, std::deque<std::size_t>>;
  // Pairs each free `then` entry with the first free `now` entry of the same key and marks both as
  // taken, so that no entry is counted twice, not even across the two passes.
  auto pair_by = [&](auto key_of_entry, auto on_pair) {
    Free free;
    for (std::size_t i = 0; i < now.size(); ++i)
      if (!now_taken[i]) free[key_of_entry(now[i])].push_back(i);
    for (std::size_t i = 0; i < then.size(); ++i) {
      if (then_taken[i]) continue;
      auto found = free.find(key_of_entry(then[i]));
      if (found == free.end() || found->second.empty()) continue;
      const std::size_t j = found->second.front();
      found->second.pop_front();
      then_taken[i] = true;
      now_taken[j] = true;
      on_pair(j);
    }
  };
  // Exact matches go first. If a changed call with the same title stood before the identical one
  // in `now`, pairing by title first would use up the wrong entry and report a difference that is
  // not there.
  pair_by([](const Entry& e) { return e.fingerprint; }, [&](std::size_t) { ++out.same; });
  pair_by([](const Entry& e) { return e.tool + '\0' + e.title; },
          [&](std::size_t j) { out.changed.push_back(now[j].title); });
  for (std::size_t i = 0; i < then.size(); ++i)
    if (!then_taken[i]) out.only_then.push_back(then[i].title);
  for (std::size_t j = 0; j < now.size(); ++j)
    if (!now_taken[j]) out.only_now.push_back(now[j].title);
  return out;
}

std::string report(base::Instant earlier_start, const Comparison& c) {
  using orbrand_i18n::format;
  std::vector<std::string> lines;
  lines.push_back(format(lang(), "daemon.replay.report", {{"time", cases::day(earlier_start)}}));
  lines.push_back(format(lang(), "daemon.replay.counts",
                         {{"same", c.same}, {"changed", c.changed.size()}, {"then", c.only_then.size()},
                          {"now", c.only_now.size()}}));
  if (c.identical()) lines.push_back(orbrand_i18n::lookup(lang(), "daemon.replay.identical"));
  for (const auto& title : c.changed) lines.push_back(format(lang(), "daemon.replay.changed", {{"title", title}}));
  for (const auto& title : c.only_then) lines.push_back(format(lang(), "daemon.replay.then", {{"title", title}}));
  for (const auto& title : c.only_now) lines.push_back(format(lang(), "daemon.replay.now", {{"title", title}}));
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

// An empty result covers a payload that is no object, a missing member, one that is not a string,
// and instructions that are empty; the caller cannot tell these apart.
std::string instructions_of(const base::json::Value& payload) {
  const auto& raw = base::json::raw(payload);
  if (!raw.is_object()) return "";
  const auto found = raw.find("instructions");
  if (found == raw.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

}  // namespace orbrand_engine::replay
