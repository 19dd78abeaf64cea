// What the daemon asks of the on-device model: the availability check, generation, summaries,
// and the user's switch kept in the store.

#include "orbrand_engine/local_model.hpp"

#include <utility>

#include "base/characters.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_store/shared_store.hpp"

namespace orbrand_engine::local_model {

namespace {

// Null when the answer is no object or lacks the key. The pointer leads into `answer` and is good
// only while that lives.
const nlohmann::ordered_json* member(const base::json::Value& answer, const char* key) {
  const auto& json = base::json::raw(answer);
  if (!json.is_object()) return nullptr;
  const auto found = json.find(key);
  return found == json.end() ? nullptr : &*found;
}

// A failed request, a missing member and one that is not a boolean all count as not available.
bool says_available(const base::Result<base::json::Value>& answer) {
  if (!answer.ok()) return false;
  const auto* available = member(*answer, "available");
  return available != nullptr && available->is_boolean() && available->get<bool>();
}

}  // namespace

// Asks once for each instance and keeps the answer, a negative one too. Threads that call
// meanwhile wait for the first to finish.
bool Availability::get() {
  std::call_once(once_, [this] {
    nlohmann::ordered_json check = nlohmann::ordered_json::object();
    check["check"] = true;
    available_ = says_available(ask(base::json::from_raw(std::move(check)), time_limit_));
  });
  return available_;
}

// One instance shared by the process, so its answer stands until the process ends.
Availability& Availability::process() {
  static Availability instance;
  return instance;
}

bool available() { return Availability::process().get(); }

// An answer with a string `text` succeeds, even when it is blank after trimming; else its `error`
// becomes the failure, and one with neither gets a fixed message.
base::Result<std::string> generate(std::string_view instructions, std::string_view prompt,
                                   std::chrono::seconds time_limit) {
  // The writer puts U+FFFD for bytes that are not UTF-8; repairing here keeps the request
  // well-formed whatever the writer's rules.
  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["instructions"] = base::utf8::repair(instructions);
  request["prompt"] = base::utf8::repair(prompt);
  const auto answer = TRY(ask(base::json::from_raw(std::move(request)), time_limit));
  if (const auto* text = member(answer, "text"); text != nullptr && text->is_string())
    return std::string(base::utf8::trim_white_space(text->get_ref<const std::string&>()));
  if (const auto* error = member(answer, "error"); error != nullptr && error->is_string())
    return base::fail(error->get<std::string>());
  return base::fail("no answer from the on-device model");
}

// None means that the caller has to do without a summary: the text is not above the threshold, the
// model is unavailable, or generation failed or came back empty. The length is checked first, so
// short texts never wait for the model.
std::optional<std::string> summary(std::string_view text, Availability& availability,
                                   std::chrono::seconds time_limit) {
  if (base::count_characters(text) <= summary_threshold) return std::nullopt;
  if (!availability.get()) return std::nullopt;
  // Only the beginning of a long text is sent, so the summary knows nothing of what follows.
  auto made = generate(summary_instructions, base::first_characters(text, summary_prompt_characters), time_limit);
  if (!made.ok() || made->empty()) return std::nullopt;
  return std::move(made).value();
}

bool local_on(orbrand_store::SharedStore& store, Availability& availability) {
  // The lock is dropped before the check, which may wait for orbrand-local.
  const auto off = store.lock()->setting(off_setting);
  // Any stored value means off; its content is not read. A setting that cannot be read does not
  // switch the model off.
  if (off.ok() && off->has_value()) return false;
  return availability.get();
}

// Without `on` this only reports. A failed write ends it before the model is asked.
base::Result<State> local_model(orbrand_store::SharedStore& store, std::optional<bool> on,
                                Availability& availability) {
  if (on) {
    // On is stored as no setting at all, off as "1", which fits `local_on` looking only at
    // presence.
    const std::optional<std::string> value = *on ? std::nullopt : std::optional<std::string>("1");
    TRY(store.lock()->set_setting(off_setting, value));
  }
  const bool is_available = availability.get();
  // Reads the switch back from the store, while availability comes from the answer already kept.
  return State{is_available, local_on(store, availability)};
}

}  // namespace orbrand_engine::local_model
