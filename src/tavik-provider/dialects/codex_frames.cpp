// The session state, the request frames and what each operation decides to write.

#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "codex_json.hpp"

namespace tavik_provider::codex {

using detail::Json;

namespace detail {

// Keeps the Codex session state and builds the frames that each operation writes. Functions that
// take the locked state rely on the caller holding the lock, and they return frames instead of
// writing them; an empty list means there is nothing to write. request_frame numbers each request
// and records its kind in pending, so that a later answer can be matched to it. Prompts given
// before the thread exists wait in queued, while requests from Codex wait in waiting until a reply
// or a cancellation takes them out. The permission mode becomes an approval policy plus a sandbox.
bool is_blank(std::string_view text) { return base::utf8::trim_white_space(text).empty(); }

// Plan and FullAccess both never ask, so the sandbox alone separates them: read-only for Plan,
// unrestricted for FullAccess. A value outside the enum gets the same policy as Ask.
std::string_view approval_policy(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Ask: return "untrusted";
    case PermissionMode::AcceptEdits: return "on-request";
    case PermissionMode::Plan:
    case PermissionMode::FullAccess: return "never";
  }
  return "untrusted";
}

// This is the plain string form used when a thread is opened; sandbox_policy gives the object
// form, with other spellings, for each turn. A change to one mode has to be made in both, or a
// thread and its turns would run under different limits.
std::string_view sandbox_mode(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Ask:
    case PermissionMode::Plan: return "read-only";
    case PermissionMode::AcceptEdits: return "workspace-write";
    case PermissionMode::FullAccess: return "danger-full-access";
  }
  return "read-only";
}

Json sandbox_policy(PermissionMode mode) {
  Json policy = Json::object();
  switch (mode) {
    case PermissionMode::AcceptEdits:
      policy["type"] = "workspaceWrite";
      policy["writableRoots"] = Json::array();
      policy["networkAccess"] = false;
      policy["excludeTmpdirEnvVar"] = false;
      policy["excludeSlashTmp"] = false;
      return policy;
    case PermissionMode::FullAccess: policy["type"] = "dangerFullAccess"; return policy;
    case PermissionMode::Ask:
    // Ask and Plan leave the switch and share the read-only policy below, which also catches a
    // value outside the enum.
    case PermissionMode::Plan: break;
  }
  policy["type"] = "readOnly";
  policy["networkAccess"] = false;
  return policy;
}

}  // namespace detail

namespace {

// Turns an empty setting into a missing one, so the frames leave the member out instead of sending
// an empty string.
std::optional<std::string> unless_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

Json reply_frame(const base::json::Value& id, Json result) {
  Json frame = Json::object();
  // The id goes back as the same JSON it came in as: a number stays a number and a string stays a
  // string.
  frame["id"] = detail::raw_of(id);
  frame["result"] = std::move(result);
  return frame;
}

// The pieces of an answer text, as a multiple choice joins them; empty pieces are dropped.
Json answer_pieces(std::string_view text) {
  Json pieces = Json::array();
  static constexpr std::string_view separator = ", ";
  for (;;) {
    const auto at = text.find(separator);
    // For "Red, Blue" the separator is found at 3: "Red" is taken, five characters are dropped and
    // "Blue" remains. The next search finds nothing, so substr takes the whole rest and the loop
    // ends after that piece. An empty text gives an empty array.
    const std::string_view piece = text.substr(0, at);
    if (!piece.empty()) pieces.push_back(std::string(piece));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + separator.size());
  }
  return pieces;
}

}  // namespace

State State::of(const SessionConfig& config) {
  State state;
  state.cwd = config.cwd;
  state.model = unless_empty(config.model);
  state.effort = unless_empty(config.effort);
  state.resume = config.resume;
  // Blank instructions count as none; other text is kept as written, with its outer white space.
  if (config.instructions && !detail::is_blank(*config.instructions)) state.instructions = config.instructions;
  state.fork = config.fork;
  state.permission_mode = config.permission_mode;
  return state;
}

base::json::Value request_frame(LockedState& locked, std::string_view method, base::json::Value params, Pending kind) {
  State& state = *locked;
  const std::uint64_t id = state.next_id++;
  // The kind is recorded before the frame is handed out for writing, so even a very quick answer
  // finds its entry. With next_id at 7, the frame gets id 7, pending[7] holds the kind, and the
  // next request gets 8.
  state.pending[id] = kind;
  Json frame = Json::object();
  frame["id"] = id;
  frame["method"] = std::string(method);
  frame["params"] = std::move(detail::raw_of(params));
  return detail::value_of(std::move(frame));
}

base::json::Value initialize_frame(LockedState& locked) {
  Json client = Json::object();
  client["name"] = "tavik_workspace";
  client["title"] = "Tavik Workspace";
  client["version"] = "1.19.5";
  Json capabilities = Json::object();
  capabilities["experimentalApi"] = true;
  Json params = Json::object();
  params["clientInfo"] = std::move(client);
  params["capabilities"] = std::move(capabilities);
  // The answer to this request leads to on_initialize, which opens the thread; until then there is
  // no thread id to build a turn with.
  return request_frame(locked, "initialize", detail::value_of(std::move(params)), Pending::Initialize);
}

// The text comes first and is present even when empty; each image follows as a data URL, such as
// "data:image/png;base64," and then its data.
base::json::Value user_input(const events::Prompt& prompt) {
  Json input = Json::array();
  Json text = Json::object();
  text["type"] = "text";
  text["text"] = prompt.text;
  text["text_elements"] = Json::array();
  input.push_back(std::move(text));
  for (const auto& image : prompt.images) {
    Json picture = Json::object();
    picture["type"] = "image";
    picture["url"] = "data:" + image.media_type + ";base64," + image.data;
    input.push_back(std::move(picture));
  }
  return detail::value_of(std::move(input));
}

std::optional<base::json::Value> turn_frame(LockedState& locked, base::json::Value input) {
  State& state = *locked;
  if (!state.thread_id) return std::nullopt;
  Json params = Json::object();
  params["threadId"] = *state.thread_id;
  params["input"] = std::move(detail::raw_of(input));
  // Both policies go out with every turn, so a mode changed in the state applies from the next
  // turn on without opening a new thread.
  params["approvalPolicy"] = std::string(detail::approval_policy(state.permission_mode));
  params["sandboxPolicy"] = detail::sandbox_policy(state.permission_mode);
  // An unset model or effort is left out, not sent as null.
  if (state.model) params["model"] = *state.model;
  if (state.effort) params["effort"] = *state.effort;
  // Taken when the frame is built, from the steady clock, so changes to the system time cannot
  // distort a duration measured from it.
  state.turn_started = std::chrono::steady_clock::now();
  return request_frame(locked, "turn/start", detail::value_of(std::move(params)), Pending::Turn);
}

std::vector<base::json::Value> send_frames(LockedState& locked, const events::Prompt& prompt) {
  State& state = *locked;
  base::json::Value input = user_input(prompt);
  if (!state.thread_id) {
    // Written as a turn once the thread exists.
    state.queued.push_back(std::move(input));
    return {};
  }
  std::vector<base::json::Value> frames;
  // The thread id was checked above under the same lock, so turn_frame does return a frame here.
  if (auto frame = turn_frame(locked, std::move(input))) frames.push_back(std::move(*frame));
  return frames;
}

std::vector<base::json::Value> steer_frames(LockedState& locked, const events::Prompt& prompt) {
  State& state = *locked;
  // With no running turn there is nothing to steer, so the prompt starts a turn of its own, or is
  // queued if the thread does not exist yet.
  if (!state.thread_id || !state.turn_id) return send_frames(locked, prompt);
  Json params = Json::object();
  params["threadId"] = *state.thread_id;
  params["input"] = std::move(detail::raw_of(user_input(prompt)));
  // Ties the message to the turn that was running when the frame was built.
  params["expectedTurnId"] = *state.turn_id;
  std::vector<base::json::Value> frames;
  // Nothing in a successful answer is used; an error comes back as a warning through
  // Pending::Other.
  frames.push_back(request_frame(locked, "turn/steer", detail::value_of(std::move(params)), Pending::Other));
  return frames;
}

std::vector<base::json::Value> permission_frames(LockedState& locked, const std::string& key, const PermissionReply& reply) {
  State& state = *locked;
  const auto found = state.waiting.find(key);
  if (found == state.waiting.end()) return {};
  // Moved out before the erase, which would destroy the entry while its id is still needed for the
  // reply.
  Waiting entry = std::move(found->second);
  state.waiting.erase(found);
  const auto* approval = std::get_if<waiting::Approval>(&entry);
  if (!approval) return {};
  // A denial's message has no place in Codex's answer.
  const char* decision = std::visit(
      [](const auto& r) -> const char* {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, PermissionReply::Allow>) return "accept";
        if constexpr (std::is_same_v<R, PermissionReply::AllowForSession>) return "acceptForSession";
        // Reached by any reply that is neither kind of allow, so a kind added later would be
        // declined, not accepted.
        return "decline";
      },
      static_cast<const PermissionReply::Variant&>(reply));
  Json result = Json::object();
  result["decision"] = decision;
  std::vector<base::json::Value> frames;
  frames.push_back(detail::value_of(reply_frame(approval->id, std::move(result))));
  return frames;
}

std::vector<base::json::Value> answer_frames(LockedState& locked, const std::string& key, const QuestionAnswer& answer) {
  State& state = *locked;
  const auto found = state.waiting.find(key);
  if (found == state.waiting.end()) return {};
  Waiting entry = std::move(found->second);
  state.waiting.erase(found);
  const auto* question = std::get_if<waiting::Question>(&entry);
  if (!question) return {};
  // Stays empty when the question was dismissed. The reply still goes out, so Codex is not left
  // waiting.
  Json answers = Json::object();
  if (const auto* given = std::get_if<QuestionAnswer::Answers>(&answer)) {
    // Ids and answers are paired by position up to the shorter list; questions beyond it are left
    // out of the reply.
    const std::size_t count = std::min(question->question_ids.size(), given->answers.size());
    for (std::size_t i = 0; i < count; ++i) {
      Json one = Json::object();
      one["answers"] = answer_pieces(given->answers[i]);
      answers[question->question_ids[i]] = std::move(one);
    }
  } else if (const auto* confirmed = std::get_if<QuestionAnswer::Confirmed>(&answer)) {
    // One yes or no stands for the whole request, so every question id gets the same answer.
    for (const auto& id : question->question_ids) {
      Json one = Json::object();
      one["answers"] = Json::array({confirmed->confirmed ? "Yes" : "No"});
      answers[id] = std::move(one);
    }
  }
  Json result = Json::object();
  result["answers"] = std::move(answers);
  std::vector<base::json::Value> frames;
  frames.push_back(detail::value_of(reply_frame(question->id, std::move(result))));
  return frames;
}

std::vector<base::json::Value> cancel_waiting_frames(LockedState& locked) {
  State& state = *locked;
  std::vector<base::json::Value> frames;
  for (auto& [key, entry] : state.waiting) {
    Json result = Json::object();
    if (const auto* approval = std::get_if<waiting::Approval>(&entry)) {
      result["decision"] = "cancel";
      frames.push_back(detail::value_of(reply_frame(approval->id, std::move(result))));
    } else {
      // A waiting entry that is not an approval must be a question; its cancellation is a reply
      // with no answers.
      result["answers"] = Json::object();
      frames.push_back(detail::value_of(reply_frame(std::get<waiting::Question>(entry).id, std::move(result))));
    }
  }
  // Cleared only after the loop, which still reads the ids from the entries. A late reply from the
  // user then finds no entry and writes nothing.
  state.waiting.clear();
  return frames;
}

std::vector<base::json::Value> interrupt_frames(LockedState& locked) {
  State& state = *locked;
  if (!state.thread_id || !state.turn_id) return {};
  // The turn id stays until "turn/completed" says the turn is over.
  Json params = Json::object();
  params["threadId"] = *state.thread_id;
  params["turnId"] = *state.turn_id;
  std::vector<base::json::Value> frames;
  frames.push_back(request_frame(locked, "turn/interrupt", detail::value_of(std::move(params)), Pending::Other));
  return frames;
}

std::vector<base::json::Value> compact_frames(LockedState& locked) {
  State& state = *locked;
  // Unlike a prompt, a compaction asked for before the thread exists is not queued.
  if (!state.thread_id) return {};
  Json params = Json::object();
  params["threadId"] = *state.thread_id;
  std::vector<base::json::Value> frames;
  frames.push_back(request_frame(locked, "thread/compact/start", detail::value_of(std::move(params)), Pending::Other));
  return frames;
}

}  // namespace tavik_provider::codex
