#pragma once
// The bridge to orbrand-local, the helper through which the daemon reaches the on-device
// language model for short texts that must not leave the machine: one started program per
// request, the availability check made once per process, the two uses (`generate` for the bot
// designer, `summary` for notifications) and the user's switch.
//
// Everything here blocks until orbrand-local has answered or been killed: call it from a plain
// thread or the blocking pool, never from a task of the asynchronous runtime.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_value.hpp"
#include "base/result.hpp"

namespace orbrand_store {
class SharedStore;
}

namespace orbrand_engine::local_model {

inline constexpr std::chrono::seconds check_time_limit{15};
inline constexpr std::chrono::seconds generation_time_limit{60};
// An answer is read while the program runs, so a long one cannot stall it on a full pipe; one
// longer than this is refused and the program killed.
inline constexpr std::size_t answer_limit_bytes = std::size_t{1} << 20;

// Texts of at most this many characters are shown as they are.
inline constexpr std::size_t summary_threshold = 240;
// The model reads at most this many characters of a text to summarise.
inline constexpr std::size_t summary_prompt_characters = 6000;
inline constexpr std::string_view summary_instructions =
    "Put what follows in one or two short sentences, in the language it is written in. "
    "Say only what it says: no greeting, no comment.";

// The setting whose presence (with any value) turns on-device summaries off.
inline constexpr std::string_view off_setting = "local_model_off";

// Where orbrand-local is looked for when `ORBRAND_LOCAL_MODEL` is not set.
struct Lookup {
  // None: the folder of the running executable.
  std::optional<std::filesystem::path> folder{};
};

// The program a request would start now: `ORBRAND_LOCAL_MODEL` when set ("off" fails with "no
// orbrand-local", any other value is used unchecked), else orbrand-local in the lookup folder,
// when something exists there (links followed); "no orbrand-local" otherwise.
base::Result<std::filesystem::path> find_program(const Lookup& lookup = {});

// Starts orbrand-local, writes the request (compact, no line feed) and closes its input, then
// reads its answer while waiting for it to end, and parses the answer as one JSON value. Its
// standard error goes to the null device and its exit status is not looked at. A program still
// running after `time_limit` is killed ("the on-device model took too long"), as is one whose
// answer grows beyond `answer_limit_bytes` ("the on-device model's answer is too long"); every
// started program is reaped before this returns.
base::Result<base::json::Value> ask(const base::json::Value& request, std::chrono::seconds time_limit,
                                    const Lookup& lookup = {});

// Whether the on-device model can be used, asked of orbrand-local once per object: the first
// call makes the check and every caller that comes meanwhile waits for it; later calls get its
// result at once. Any failure or any answer but {"available": true} means no.
class Availability {
 public:
  explicit Availability(std::chrono::seconds time_limit = check_time_limit) : time_limit_(time_limit) {}
  Availability(const Availability&) = delete;
  Availability& operator=(const Availability&) = delete;

  bool get();

  // The daemon's one instance: the model is asked about once per process, and one that becomes
  // usable later is noticed on the next start.
  static Availability& process();

 private:
  std::chrono::seconds time_limit_;
  std::once_flag once_;
  bool available_ = false;
};

// `Availability::process().get()`.
bool available();

// The model's answer to the prompt under the instructions, white space trimmed from both ends
// (it may be empty); otherwise the answer's "error" text, "no answer from the on-device model",
// or the failure of `ask`. Text that is not UTF-8 is repaired before it is sent.
base::Result<std::string> generate(std::string_view instructions, std::string_view prompt,
                                   std::chrono::seconds time_limit = generation_time_limit);

// A one- or two-sentence summary of a text longer than `summary_threshold` characters, made
// from its first `summary_prompt_characters`; none for a short text (without asking anything),
// when the model is not available, or when it gives nothing or fails.
std::optional<std::string> summary(std::string_view text, Availability& availability = Availability::process(),
                                   std::chrono::seconds time_limit = generation_time_limit);

// Whether on-device summaries are on now: never while `local_model_off` is set, otherwise (also
// when the setting cannot be read) whether the model is available.
bool local_on(orbrand_store::SharedStore& store, Availability& availability = Availability::process());

struct State {
  bool available = false;
  bool on = false;
  friend bool operator==(const State&, const State&) = default;
};

// Turns summaries on (removes `local_model_off`) or off (stores "1" in it) when `on` is given,
// then reads back both values; a failed write is the store's error and nothing more is done.
base::Result<State> local_model(orbrand_store::SharedStore& store, std::optional<bool> on,
                                Availability& availability = Availability::process());

}  // namespace orbrand_engine::local_model
