// What Codex sends: answers to our requests (which carry the handshake on), its own requests
// (approvals and questions; everything else is refused), and notifications.

#include <string>
#include <utility>

#include "../log.hpp"
#include "codex_json.hpp"

namespace tavik_provider::codex {

using detail::Json;
using detail::at;
using detail::string_of;

namespace {

// The text of a response's "error": its "message" when that is a string, else the whole error.
std::optional<std::string> rpc_error(const Json& response) {
  // Callers take a returned text as failure and nullopt as success.
  if (!detail::has_member(response, "error")) return std::nullopt;
  const Json& error = at(response, "error");
  // An error of {"message": "busy"} gives busy, while a bare string error is dumped as JSON and so
  // keeps its quotes.
  if (auto message = string_of(at(error, "message"))) return std::string(*message);
  return base::json::Value(detail::value_of(error)).dump();
}

// The key a server request waits under: "codex-" and its id's JSON text without the quotes
// around it.
std::string request_key(const Json& id) {
  // Id 7 gives "codex-7" and id "a1" gives "codex-a1". The key is only for lookup; the reply uses
  // the stored id itself.
  std::string text = detail::value_of(id).dump();
  std::string_view trimmed = text;
  while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
  return "codex-" + std::string(trimmed);
}

Json thread_params(const State& state, bool with_settings) {
  Json params = Json::object();
  params["cwd"] = state.cwd.string();
  params["approvalPolicy"] = std::string(detail::approval_policy(state.permission_mode));
  params["sandbox"] = std::string(detail::sandbox_mode(state.permission_mode));
  // The model and the instructions are left out when on_thread retries after a failed resume. The
  // directory and the permission limits are sent either way.
  if (with_settings) {
    if (state.model) params["model"] = *state.model;
    if (state.instructions) params["developerInstructions"] = *state.instructions;
  }
  return params;
}

void on_initialize(LockedState& locked, const std::optional<std::string>& error, Handled& out) {
  State& state = *locked;
  if (error) {
    // No frames follow, so the handshake ends here and the session is reported as exited.
    out.events.push_back(ProviderEvent::Exited{"Codex refused to start: " + *error});
    return;
  }
  Json initialized = Json::object();
  initialized["method"] = "initialized";
  // This is a notification: it has no id and no entry in pending. It has to come before the
  // requests below, as it completes the handshake.
  out.frames.push_back(detail::value_of(std::move(initialized)));

  Json params = thread_params(state, true);
  std::string_view method = "thread/start";
  // Starting, resuming and forking share the same parameters; the last two add the id of the old
  // thread. The fork flag has no effect without an id to resume.
  if (state.resume) {
    params["threadId"] = *state.resume;
    if (state.fork) {
      method = "thread/fork";
    } else {
      params["excludeTurns"] = true;
      method = "thread/resume";
    }
  }
  out.frames.push_back(request_frame(locked, method, detail::value_of(std::move(params)), Pending::Thread));
  // Sent without waiting for the thread. The two answers may come in either order, since each is
  // matched by its id.
  out.frames.push_back(request_frame(locked, "model/list", detail::value_of(Json::object()), Pending::ModelList));
}

void on_thread(LockedState& locked, const Json& result, const std::optional<std::string>& error, Handled& out) {
  State& state = *locked;
  // A thread id in the result is what counts as success; the error is looked at only when there is
  // none.
  if (auto id = string_of(at(at(result, "thread"), "id"))) {
    state.thread_id = std::string(*id);
    std::optional<std::string> model;
    if (auto text = string_of(at(result, "model"))) model = std::string(*text);
    out.events.push_back(ProviderEvent::SessionStarted{*state.thread_id, std::move(model)});
    // Prompts sent during the handshake become turns now, in the order they were given. The thread
    // id has to be set before this loop, because turn_frame returns nothing without it. The clear
    // makes sure the list is empty, which a move alone does not promise.
    auto queued = std::move(state.queued);
    state.queued.clear();
    for (auto& input : queued)
      if (auto frame = turn_frame(locked, std::move(input))) out.frames.push_back(std::move(*frame));
    return;
  }
  const std::string failure = error.value_or("no thread id");
  // Read before the reset below. Clearing resume limits the retry to one: if the new thread fails
  // as well, resuming is false and the session is reported as exited.
  const bool resuming = state.resume.has_value();
  state.resume.reset();
  if (!resuming) {
    out.events.push_back(ProviderEvent::Exited{"Could not start a Codex thread: " + failure});
    return;
  }
  // Once, with nothing the old thread's settings could have made Codex refuse.
  state.fork = false;
  out.frames.push_back(
      request_frame(locked, "thread/start", detail::value_of(thread_params(state, false)), Pending::Thread));
  out.events.push_back(ProviderEvent::Warning{"Could not resume the Codex session (" + failure + "); started a new one."});
}

void on_turn(LockedState& locked, const Json& result, const std::optional<std::string>& error, Handled& out) {
  State& state = *locked;
  if (error) {
    // A refused turn gets no turn id, so its end is reported here along with the error text.
    out.events.push_back(ProviderEvent::TurnEnded{std::nullopt, std::nullopt, *error, true});
    return;
  }
  if (auto id = string_of(at(at(result, "turn"), "id"))) state.turn_id = std::string(*id);
}

void on_model_list(const Json& result, Handled& out) {
  const Json& data = at(result, "data");
  if (!data.is_array()) return;
  std::vector<events::ModelOption> models;
  for (const Json& entry : data) {
    // Only a literal true hides a model; a missing member or one of another type leaves it listed.
    if (at(entry, "hidden") == true) continue;
    const std::string* value = string_of(at(entry, "model"));
    // "model" is preferred and "id" stands in for it; an entry with neither is skipped. An entry
    // holding just the id "m1" is listed with "m1" as both value and label.
    if (!value) value = string_of(at(entry, "id"));
    if (!value) continue;
    const auto display = string_of(at(entry, "displayName"));
    models.push_back({*value, display != nullptr ? *display : *value});
  }
  // Checked before the default entry is added, so a list with nothing usable gives no event
  // instead of a lone "Default".
  if (models.empty()) return;
  // The empty value matches State::of, where an empty model name counts as unset and is left out
  // of the frames.
  models.insert(models.begin(), events::ModelOption{"", "Default"});
  out.events.push_back(ProviderEvent::Models{std::move(models)});
}

void on_response(LockedState& locked, const Json& message, Handled& out) {
  State& state = *locked;
  const auto id = detail::unsigned_of(at(message, "id"));
  if (!id) return;
  const auto found = state.pending.find(*id);
  // An answer to an unknown id is ignored, and so is a second answer to the same request, because
  // the first one removes the entry.
  if (found == state.pending.end()) return;
  // The kind is copied and the entry erased before the dispatch, because the handlers can add new
  // requests to the same map.
  const Pending kind = found->second;
  state.pending.erase(found);
  const Json& result = at(message, "result");
  const auto error = rpc_error(message);
  switch (kind) {
    case Pending::Initialize: on_initialize(locked, error, out); return;
    case Pending::Thread: on_thread(locked, result, error, out); return;
    case Pending::Turn: on_turn(locked, result, error, out); return;
    case Pending::ModelList: on_model_list(result, out); return;
    case Pending::Other:
      // Results of steering, interrupting and compacting are not used; only a failure is passed
      // on, as a warning.
      if (error) out.events.push_back(ProviderEvent::Warning{*error});
      return;
  }
}

void on_approval_request(LockedState& locked, std::string_view method, const Json& id, const Json& params,
                         std::string key, Handled& out) {
  State& state = *locked;
  const std::string item_id = detail::string_or(at(params, "itemId"), "");
  std::string tool_name;
  Json input;
  // A tool already recorded under this item id supplies the name and input. Otherwise the method
  // name decides: a command approval is shown as Bash with its command and directory, a file
  // change as Edit with an empty input.
  if (const auto tool = state.tools.find(item_id); tool != state.tools.end()) {
    tool_name = tool->second.name;
    input = detail::raw_of(tool->second.input);
  } else if (method.find("commandExecution") != std::string_view::npos) {
    tool_name = "Bash";
    input = Json::object();
    input["command"] = at(params, "command");
    input["cwd"] = at(params, "cwd");
  } else {
    tool_name = "Edit";
    input = Json::object();
  }
  // A tool's input may be any JSON its caller chose; only an object (or nothing) takes a member.
  if (const auto command = string_of(at(params, "command")); command && (input.is_object() || input.is_null()))
    input["command"] = std::string(*command);

  // The key is copied here and moved into the event below, so this line has to stay first. The
  // original id is kept because permission_frames needs it for the reply.
  state.waiting[key] = waiting::Approval{detail::value_of(id)};
  std::optional<std::string> reason;
  if (auto text = string_of(at(params, "reason"))) reason = std::string(*text);
  out.events.push_back(ProviderEvent::Permission{
      {std::move(key), std::move(tool_name), item_id, std::move(reason), detail::value_of(std::move(input)), {}}});
}

void on_user_input_request(LockedState& locked, const Json& id, const Json& params, std::string key, Handled& out) {
  State& state = *locked;
  std::vector<std::string> question_ids;
  std::vector<tavik_agent_types::Question> questions;
  bool any_option = false;
  const Json& listed = at(params, "questions");
  if (listed.is_array()) {
    for (const Json& entry : listed) {
      // Ids and questions are added in the same pass, so both lists keep the same order, which
      // answer_frames relies on. A missing id is stored as an empty string; skipping it would
      // shift the later answers.
      question_ids.push_back(detail::string_or(at(entry, "id"), ""));
      tavik_agent_types::Question question;
      question.question = detail::string_or(at(entry, "question"), "");
      question.header = detail::string_or(at(entry, "header"), "");
      const Json& options = at(entry, "options");
      if (options.is_array()) {
        for (const Json& option : options)
          question.options.push_back(
              {detail::string_or(at(option, "label"), ""), detail::string_or(at(option, "description"), "")});
      }
      // One question with options makes the whole request a choice: of two questions where only
      // the second has options, the kind is Choice. With no options anywhere it is Text.
      any_option = any_option || !question.options.empty();
      questions.push_back(std::move(question));
    }
  }
  // Has to come before the key is moved into the request below.
  state.waiting[key] = waiting::Question{detail::value_of(id), std::move(question_ids)};
  tavik_agent_types::QuestionRequest request;
  request.request_id = std::move(key);
  request.kind = any_option ? tavik_agent_types::QuestionKind::Choice : tavik_agent_types::QuestionKind::Text;
  request.questions = std::move(questions);
  request.input = detail::value_of(params);
  out.events.push_back(ProviderEvent::Question{std::move(request)});
}

void on_request(LockedState& locked, std::string_view method, const Json& message, Handled& out) {
  const Json& id = at(message, "id");
  const Json& params = at(message, "params");
  std::string key = request_key(id);
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") {
    on_approval_request(locked, method, id, params, std::move(key), out);
  } else if (method == "item/tool/requestUserInput") {
    on_user_input_request(locked, id, params, std::move(key), out);
  } else {
    // Codex expects an answer to every request, so an unsupported one is refused instead of
    // ignored. The code is the one JSON-RPC defines for an unknown method.
    Json error = Json::object();
    error["code"] = -32601;
    error["message"] = "not supported by Tavik Workspace: " + std::string(method);
    Json frame = Json::object();
    frame["id"] = id;
    frame["error"] = std::move(error);
    out.frames.push_back(detail::value_of(std::move(frame)));
  }
}

}  // namespace

Handled decide(LockedState& locked, const base::json::Value& message) {
  State& state = *locked;
  Handled out;
  const Json& json = detail::raw_of(message);
  // Anything but an object gives neither frames nor events.
  if (!json.is_object()) return out;
  const auto method = string_of(at(json, "method"));
  const bool has_id = detail::has_member(json, "id");
  // A method without an id, or with a null one, is a notification, as nothing could be answered. A
  // method with an id is a request from Codex, and an id alone marks an answer to one of ours. A
  // message with neither is dropped.
  if (method && (!has_id || at(json, "id").is_null())) {
    detail::handle_notification(state, *method, at(json, "params"), out.events);
  } else if (method) {
    on_request(locked, *method, json, out);
  } else if (has_id) {
    on_response(locked, json, out);
  }
  return out;
}

std::vector<ProviderEvent> handle_message(const base::json::Value& message, SessionState& shared, ProcessSlot& slot) {
  Handled handled;
  {
    // The state lock is held only while deciding and is released before the slot's mutex is taken.
    // A slow write therefore does not block other users of the state, and the two locks are not
    // nested here.
    auto state = shared.lock();
    handled = decide(state, message);
  }
  if (!handled.frames.empty()) {
    std::lock_guard lock(slot.mutex);
    // Without a writer in the slot the frames are dropped, but the events are still returned.
    if (slot.write) {
      for (const auto& frame : handled.frames) {
        // A failed write is logged and the loop goes on with the next frame; the caller still gets
        // the events.
        if (auto written = slot.write(frame); !written.ok())
          tavik_provider::detail::process_log()->warn("codex write: {}", written.error().to_string());
      }
    }
  }
  // A member of a local is not moved on return by itself, so without std::move the list would be
  // copied.
  return std::move(handled.events);
}

}  // namespace tavik_provider::codex
