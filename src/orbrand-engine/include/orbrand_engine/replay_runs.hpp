#pragma once
// Replaying an earlier run: the read calls it made, answered again in the order it made them;
// the prompt that started it, rebuilt from its trigger; the outward calls of two runs set side
// by side; and the instruction tests that replay several runs one after another.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/instant.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_engine/replay.hpp"
#include "orbrand_gateway/hooks.hpp"
#include "orbrand_gateway/tool_list.hpp"
#include "orbrand_store/runs.hpp"

namespace orbrand_engine::replay {

// What a replay's read call gets when the earlier run did not make the same call.
inline constexpr std::string_view not_in_recording =
    "Not in the recording: the run being replayed did not read this, so the replay cannot either.";

// The runs an instruction test replays at most.
inline constexpr std::size_t test_runs = 3;

// The look-up key of one call: the tool, a zero byte and the arguments' compact text with every
// object's members ordered by name, so member order does not matter and any value does.
std::string key_of(std::string_view tool, const base::json::Value& args);

// The read calls of an earlier run, in the order made. Identical calls get the earlier answers in
// turn, and the last one again once they are spent.
class Recording {
 public:
  Recording() = default;
  explicit Recording(std::vector<Call> calls);

  // The answer (or error) recorded for the call; the not-in-the-recording error for a call the
  // earlier run did not make.
  orbrand_gateway::Recorded answer(std::string_view tool, const base::json::Value& args);
  std::size_t size() const noexcept { return calls_.size(); }

 private:
  struct Same {
    std::vector<std::size_t> calls;  // in recording order
    std::size_t next = 0;            // the first one not given yet
  };
  std::vector<Call> calls_;
  std::unordered_map<std::string, Same> by_key_;
};

// One bot being replayed: the earlier run and what it read.
struct Replay {
  Replay() = default;
  // Only the earlier run's id is known (a bot kept busy by hand).
  Replay(std::string run_id) { run.id = std::move(run_id); }  // NOLINT: implicit on purpose
  Replay(orbrand_store::RunInfo earlier, Recording reads) : run(std::move(earlier)), recording(std::move(reads)) {}

  orbrand_store::RunInfo run;
  Recording recording;
};

// One bot whose instructions are under test.
struct Batch {
  std::string instructions;
  std::deque<std::string> runs;  // still to replay, in order
  std::size_t total = 0;
  std::size_t same = 0;  // replays so far that did exactly the same
};

// What a tool call is to the bot's gateway today: its class, offline title and fingerprint; none
// for a tool the bot no longer has.
using Summarize =
    std::function<std::optional<orbrand_gateway::CallSummary>(std::string_view tool, const base::json::Value& args)>;

// The calls whose tool the bot still has with the class `read`, in order.
std::vector<Call> reads_of(std::vector<Call> calls, const Summarize& summarize);

// The text that started the run, by its trigger: the user's messages, a routine's frame, a
// delegated task or a Vendra task. Anything else is `daemon.replay.cannot`. Called with the
// store's lock held.
base::Result<std::string> prompt_of(orbrand_store::Store& store, const orbrand_store::RunInfo& run);

// One outward call as the comparison sees it.
struct Entry {
  std::string tool;
  std::string title;
  std::string fingerprint;
};

// Calls that did not fail, whose tool the bot still has and whose class is above `read`.
std::vector<Entry> outward(const std::vector<Call>& calls, const Summarize& summarize);

struct Comparison {
  std::size_t same = 0;
  std::vector<std::string> changed;    // the titles of now's entries
  std::vector<std::string> only_then;  // titles
  std::vector<std::string> only_now;   // titles

  bool identical() const noexcept { return changed.empty() && only_then.empty() && only_now.empty(); }
  friend bool operator==(const Comparison&, const Comparison&) = default;
};

// Pairs equal fingerprints first (each `then` entry in order with the first such `now` entry),
// then the same tool with the same title (a changed call), and leaves the rest on their side.
Comparison compare(const std::vector<Entry>& then, const std::vector<Entry>& now);

// The report's lines, in the user's language, joined with line feeds.
std::string report(base::Instant earlier_start, const Comparison& comparison);

// The text under test of an `instructions_propose` proposal: its `instructions` when that is a
// text, else "".
std::string instructions_of(const base::json::Value& payload);

}  // namespace orbrand_engine::replay
