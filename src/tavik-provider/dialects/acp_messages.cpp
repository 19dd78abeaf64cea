// Reading what the agent writes: its requests (files, permissions), its session updates, and the
// answers to our own requests, which carry the opening of the session forward.

#include <chrono>

#include "../log.hpp"
#include "acp_json.hpp"
#include "base/json_nlohmann.hpp"
#include "base/uuid.hpp"
#include "acp_state.hpp"

namespace tavik_provider::acp {

using detail::member;
using detail::at;
using detail::string_of;
using detail::unsigned_of;
using events::ProviderEvent;

namespace {

// Routes each message from the agent to a handler and collects the outcome in an Output: frames to
// send back and events to return. handle_message holds the state lock while the message is read
// and writes the frames only after releasing it. Answers are matched by id to the pending entry
// request_frame stored. The answer to initialize leads to session/load or session/new, whose
// answer opens the session and releases the queued prompts; the answer to a prompt ends its turn.
constexpr int method_not_found = -32601;

// "acp-" and the agent's id: a number keeps its digits, a string loses its quotes.
std::string permission_key(const Json& id) {
  std::string text = base::json::from_raw(id).dump();
  // The id 7 dumps as 7 and gives "acp-7"; the string a1 dumps with quotes around it and gives
  // "acp-a1".
  const auto begin = text.find_first_not_of('"');
  if (begin == std::string::npos) return "acp-";
  const auto end = text.find_last_not_of('"');
  return "acp-" + text.substr(begin, end - begin + 1);
}

void permission_request(LockedState& locked, const Json& id, const Json& params, Output& out) {
  State& state = *locked;
  const Json* options_member = member(params, "options");
  // Options that are not an array become an empty one, so a later reply finds nothing to select
  // and is sent as cancelled.
  Json options = options_member && options_member->is_array() ? *options_member : Json::array();

  // Full access answers at once and raises no event. If the agent offers no usable allow option,
  // the request falls through and is put to the user like any other.
  if (state.mode == PermissionMode::FullAccess) {
    if (auto choice = choose_option(options, "allow_always", "allow_once")) {
      out.frames.push_back(result_frame(id, permission_outcome(choice)));
      return;
    }
  }

  // Comes before the tool and permission events are pushed, so that anything it adds stands ahead
  // of them.
  flush_text(locked, out.events);
  const Json& tool_call = at(params, "toolCall");
  const auto* title_text = string_of(member(tool_call, "title"));
  const std::string title = title_text ? *title_text : std::string("Tool");

  std::string tool_name;
  Json tool_input;
  std::optional<std::string> tool_use_id;
  if (const auto* call_id = string_of(member(tool_call, "toolCallId"))) {
    tool_use_id = *call_id;
    // Creates the entry if the agent asks permission for a call it has not announced. A later
    // "tool_call" with the same id then finds it and does not flush the text again.
    ToolState& tool = state.tools[*call_id];
    tool.merge(tool_call);
    tool.emit(*call_id, out.events);
    tool_name = tool.name;
    tool_input = tool.input;
  } else {
    std::tie(tool_name, tool_input) = tool_use(tool_call);
  }

  std::string key = permission_key(id);
  // Keeps the agent's original id, since the key is only text and the answer must carry the id in
  // its own type. The options are copied here because the request below moves them away;
  // respond_permission chooses from this copy.
  state.permissions.insert_or_assign(key, WaitingPermission{id, options});

  events::PermissionRequest request;
  request.request_id = std::move(key);
  request.tool_name = std::move(tool_name);
  request.tool_use_id = std::move(tool_use_id);
  request.description = title;
  request.input = base::json::from_raw(std::move(tool_input));
  request.permission_suggestions = base::json::from_raw(std::move(options));
  out.events.push_back(ProviderEvent::Permission{std::move(request)});
}

// File requests are answered within this message, while a permission request may stay open until
// respond_permission or interrupt answers it. An unknown method gets an error frame, so the agent
// is not left waiting.
void agent_request(LockedState& locked, const std::string& method, const Json& id, const Json& params, Output& out) {
  if (method == "fs/read_text_file") {
    out.frames.push_back(read_text_file(locked, id, params));
  } else if (method == "fs/write_text_file") {
    out.frames.push_back(write_text_file(locked, id, params));
  } else if (method == "session/request_permission") {
    permission_request(locked, id, params, out);
  } else {
    // Terminals among them: the client never offers them.
    out.frames.push_back(error_frame(id, method_not_found, "method not supported: " + method));
  }
}

void chunk(std::string& buffer, const Json& update, bool thought, Events& events) {
  auto text = content_text(at(update, "content"));
  if (!text) return;
  // The text goes to the buffer as well as into the delta, and the append must come first because
  // the event then moves the string away.
  buffer += *text;
  if (thought) {
    events.push_back(ProviderEvent::ThinkingDelta{std::move(*text)});
  } else {
    events.push_back(ProviderEvent::TextDelta{std::move(*text)});
  }
}

// Agents may repeat a plan unchanged, so one equal to the last is dropped before the flush and
// does not break up the running text. A changed plan is sent whole, as a new tool use with its own
// id.
void plan(LockedState& locked, const Json& update, Events& events) {
  State& state = *locked;
  Json input = Json::object();
  input["todos"] = plan_entries(at(update, "entries"));
  if (state.last_plan && *state.last_plan == input) return;
  flush_text(locked, events);
  // Copied before the input is moved into the event, so the next plan has something to compare
  // with.
  state.last_plan = input;
  events.push_back(ProviderEvent::ToolUse{"plan-" + base::Uuid::v7().to_simple(), "TodoWrite", std::nullopt,
                                          base::json::from_raw(std::move(input))});
}

void usage_update(const Json& update, Events& events) {
  const auto used = unsigned_of(member(update, "used"));
  const auto size = unsigned_of(member(update, "size"));
  // An update with neither count is dropped, even if it carries a cost.
  if (!used && !size) return;
  ProviderEvent::Usage usage;
  usage.cost_usd = detail::number_of(detail::path(update, {"cost", "amount"}));
  usage.context_tokens = used;
  usage.context_window = size;
  events.push_back(usage);
}

void session_update(LockedState& locked, const Json& params, Output& out) {
  State& state = *locked;
  const Json& update = at(params, "update");
  const auto* kind = string_of(member(update, "sessionUpdate"));
  if (!kind) return;
  // A session/load replays the whole conversation; only the command list is news.
  if (state.loading && *kind != "available_commands_update") return;

  if (*kind == "agent_message_chunk") {
    chunk(state.message_text, update, false, out.events);
  } else if (*kind == "agent_thought_chunk") {
    chunk(state.thought_text, update, true, out.events);
  } else if (*kind == "tool_call") {
    const auto* id_text = string_of(member(update, "toolCallId"));
    const std::string id = id_text ? *id_text : std::string();
    // Only the first announcement of a call flushes the text before it. A repeat with the same id
    // goes straight to tool_update.
    if (!state.tools.contains(id)) {
      flush_text(locked, out.events);
      state.tools.emplace(id, ToolState{});
    }
    tool_update(locked, update, out.events);
  } else if (*kind == "tool_call_update") {
    tool_update(locked, update, out.events);
  } else if (*kind == "plan") {
    plan(locked, update, out.events);
  } else if (*kind == "usage_update") {
    usage_update(update, out.events);
  } else if (*kind == "available_commands_update") {
    out.events.push_back(ProviderEvent::Commands{available_commands(at(update, "availableCommands"))});
  }
}

// Runs after the answer to initialize, because load_session and http_mcp come from there. Without
// load support a wanted resume becomes a new session.
void open_session(LockedState& locked, Output& out) {
  State& state = *locked;
  Json params = Json::object();
  if (state.resume && state.load_session) {
    // Set before the request is sent, so the replay that precedes the answer is already ignored by
    // session_update.
    state.loading = true;
    params["sessionId"] = *state.resume;
    params["cwd"] = state.cwd.string();
    params["mcpServers"] = mcp_servers(locked);
    out.frames.push_back(request_frame(locked, "session/load", std::move(params), Pending::LoadSession{*state.resume}));
  } else {
    params["cwd"] = state.cwd.string();
    params["mcpServers"] = mcp_servers(locked);
    out.frames.push_back(request_frame(locked, "session/new", std::move(params), Pending::NewSession{}));
  }
}

Json prompt_params(const std::string& session_id, Json blocks) {
  Json params = Json::object();
  params["sessionId"] = session_id;
  params["prompt"] = std::move(blocks);
  return params;
}

// `resumed` is the id a session/load asked for; none after session/new.
void session_opened(LockedState& locked, const std::optional<std::string>& resumed, const std::optional<std::string>& error,
                    const Json& answer, Output& out) {
  State& state = *locked;
  const bool created = !resumed;
  const Json& result = at(answer, "result");
  std::string session_id;
  if (const auto* id = string_of(member(result, "sessionId"))) {
    session_id = *id;
  } else if (resumed) {
    // An answer to session/load may leave out the id; the session then keeps the one that was
    // asked for.
    session_id = *resumed;
  } else {
    // Without an id nothing can be addressed to the session, so this is reported as an exit, with
    // the agent's error if there is one.
    out.events.push_back(
        ProviderEvent::Exited{"Could not start an agent session: " + error.value_or("no session id")});
    return;
  }

  // From here on send() addresses the agent directly instead of queueing. The lock is held until
  // the queue is emptied below, so no prompt can be left behind in it.
  state.session_id = session_id;
  // A resumed session already holds its conversation, so only a created one gets the instructions
  // with its first prompt.
  state.fresh = created;
  state.modes = available_modes(detail::at(result, {"modes", "availableModes"}));
  const auto current_mode = string_of(detail::path(result, {"modes", "currentModeId"}));
  const auto current_model = string_of(detail::path(result, {"models", "currentModelId"}));

  out.events.push_back(ProviderEvent::SessionStarted{
      session_id, current_model ? std::optional<std::string>(*current_model) : std::nullopt});

  std::vector<events::ModelOption> models;
  if (const Json* offered = detail::path(result, {"models", "availableModels"}); offered && offered->is_array()) {
    for (const auto& entry : *offered) {
      const auto* value = string_of(member(entry, "modelId"));
      if (!value) continue;
      const auto* name = string_of(member(entry, "name"));
      models.push_back({*value, name ? *name : *value});
    }
  }
  if (!models.empty()) {
    // The empty id stands for leaving the choice to the agent: set_model ignores an empty model.
    // The entry is added only when the agent offered at least one model of its own.
    models.insert(models.begin(), events::ModelOption{"", "Default"});
    out.events.push_back(ProviderEvent::Models{std::move(models)});
  }

  // Sends the mode only if the agent offers a match and is not already in it. For Plan with "plan"
  // offered and "default" current a frame goes out; with "plan" current none does.
  if (auto mode_id = mode_for(state.modes, state.mode); mode_id && (!current_mode || *current_mode != *mode_id)) {
    Json params = Json::object();
    params["sessionId"] = session_id;
    params["modeId"] = *mode_id;
    out.frames.push_back(request_frame(locked, "session/set_mode", std::move(params), Pending::Setting{}));
  }
  if (state.model && (!current_model || *current_model != *state.model)) {
    Json params = Json::object();
    params["sessionId"] = session_id;
    params["modelId"] = *state.model;
    out.frames.push_back(request_frame(locked, "session/set_model", std::move(params), Pending::Setting{}));
  }
  // The mode and model frames are already in the output, so they are written ahead of these
  // prompts. Only the first queued prompt gets the instructions, since with_instructions clears
  // the flag. Each turn's clock starts here, so the time spent in the queue is not counted.
  auto queued = std::exchange(state.queue, {});
  for (auto& blocks : queued) {
    Json prompt = with_instructions(locked, std::move(blocks));
    out.frames.push_back(request_frame(locked, "session/prompt", prompt_params(session_id, std::move(prompt)),
                                       Pending::Turn{std::chrono::steady_clock::now()}));
  }
}

// Events leave in a fixed order: flushed text, then usage, then the end of the turn. An error from
// the agent takes precedence over the text for a stop reason.
void turn_ended(LockedState& locked, const Pending::Turn& turn, const std::optional<std::string>& error, const Json& answer,
                Output& out) {
  flush_text(locked, out.events);
  const Json& result = at(answer, "result");
  const auto* reason_text = string_of(member(result, "stopReason"));
  const std::string reason = reason_text ? *reason_text : std::string("end_turn");

  std::optional<std::string> text = error;
  if (!text) {
    if (reason == "max_turn_requests") {
      text = "Stopped: too many requests in one turn.";
    } else if (reason == "max_tokens") {
      text = "Stopped: the output token limit was reached.";
    } else if (reason == "refusal") {
      text = "The agent refused to continue.";
    }
  }

  const Json& usage = at(result, "usage");
  // Takes either spelling of the token counts. Without an input count no usage event is sent; with
  // one, the other counts default to 0.
  auto input_tokens = unsigned_of(member(usage, "inputTokens"));
  if (!input_tokens) input_tokens = unsigned_of(member(usage, "input_tokens"));
  if (input_tokens) {
    ProviderEvent::Usage counts;
    counts.input_tokens = *input_tokens;
    auto output_tokens = unsigned_of(member(usage, "outputTokens"));
    if (!output_tokens) output_tokens = unsigned_of(member(usage, "output_tokens"));
    counts.output_tokens = output_tokens.value_or(0);
    counts.cache_read_tokens = unsigned_of(member(usage, "cachedReadTokens")).value_or(0);
    counts.cache_write_tokens = unsigned_of(member(usage, "cachedWriteTokens")).value_or(0);
    out.events.push_back(counts);
  }

  const auto elapsed = std::chrono::steady_clock::now() - turn.built;
  // A negative span becomes 0, because the cast to unsigned below would turn it into a huge
  // number. Part milliseconds are cut off: 1999 microseconds count as 1.
  const auto millis = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  ProviderEvent::TurnEnded ended;
  ended.duration_ms = static_cast<std::uint64_t>(millis);
  ended.error = std::move(text);
  // Running into a limit gives the turn an explanatory text but does not mark it as an error:
  // "max_tokens" leaves this false, "refusal" makes it true.
  ended.is_error = error.has_value() || reason == "refusal";
  out.events.push_back(std::move(ended));
}

}  // namespace

// The pending kind, not the answer's content, decides how the answer is read. The caller must
// already have removed the entry from the pending map.
void handle_response(LockedState& locked, const Pending& kind, const Json& answer, Output& out) {
  State& state = *locked;
  const auto error = rpc_error(answer);
  std::visit(
      [&](const auto& pending) {
        using Kind = std::decay_t<decltype(pending)>;
        if constexpr (std::is_same_v<Kind, Pending::Initialize>) {
          if (error) {
            out.events.push_back(ProviderEvent::Exited{"The agent refused to start: " + *error});
            return;
          }
          const Json& capabilities = detail::at(answer, {"result", "agentCapabilities"});
          const Json* load = member(capabilities, "loadSession");
          const Json* http = detail::path(capabilities, {"mcpCapabilities", "http"});
          // Only a JSON true counts; a missing member, the number 1 or the string "true" leaves
          // the capability off.
          state.load_session = load && load->is_boolean() && load->get<bool>();
          state.http_mcp = http && http->is_boolean() && http->get<bool>();
          open_session(locked, out);
        } else if constexpr (std::is_same_v<Kind, Pending::NewSession> || std::is_same_v<Kind, Pending::LoadSession>) {
          // Cleared on success and failure alike, or updates of the live session would go on being
          // dropped as replay.
          state.loading = false;
          if (error && std::is_same_v<Kind, Pending::LoadSession>) {
            // A session that cannot be resumed starts afresh, with the instructions again.
            state.resume.reset();
            open_session(locked, out);
            return;
          }
          if constexpr (std::is_same_v<Kind, Pending::LoadSession>) {
            session_opened(locked, pending.session_id, error, answer, out);
          } else {
            session_opened(locked, std::nullopt, error, answer, out);
          }
        } else if constexpr (std::is_same_v<Kind, Pending::Turn>) {
          turn_ended(locked, pending, error, answer, out);
        } else {
          // A refused mode or model is only a warning; the session carries on with what the agent
          // has.
          if (error) out.events.push_back(ProviderEvent::Warning{*error});
        }
      },
      static_cast<const Pending::Variant&>(kind));
}

// An id with a method is a request, an id alone is an answer, and a method alone is a
// notification. A null id with a method is treated as a notification too. Only session/update is
// acted on among notifications.
void read_message(const Json& message, LockedState& locked, Output& out) {
  State& state = *locked;
  if (!message.is_object()) return;
  const auto* method = string_of(member(message, "method"));
  if (const Json* id = member(message, "id")) {
    if (method) {
      if (!id->is_null()) {
        agent_request(locked, *method, *id, at(message, "params"), out);
      } else if (*method == "session/update") {
        session_update(locked, at(message, "params"), out);
      }
      return;
    }
    const auto number = unsigned_of(id);
    if (!number) return;
    const auto waiting = state.pending.find(*number);
    if (waiting == state.pending.end()) return;
    // Taken out and erased before it is handled, because the handler may add new requests to the
    // same map. A second answer with the same id then finds nothing and is ignored.
    const Pending kind = std::move(waiting->second);
    state.pending.erase(waiting);
    handle_response(locked, kind, message, out);
    return;
  }
  if (method && *method == "session/update") session_update(locked, at(message, "params"), out);
}

Events handle_message(const Json& message, SharedState& shared, ProcessSlot& slot) {
  Output out;
  {
    auto state = shared.lock();
    read_message(message, state, out);
  }
  for (auto& frame : out.frames) {
    std::lock_guard lock(slot.mutex);
    // The slot is empty until start() fills it and again once the session is destroyed; frames are
    // dropped then. The lock is taken for each frame, so the destructor cannot clear the pointer
    // during a write.
    if (!slot.process) continue;
    // A failed write is only logged, and the events gathered from the message are still returned.
    if (auto written = slot.process->write(base::json::from_raw(std::move(frame))); !written.ok())
      tavik_provider::detail::process_log()->warn("acp write: {}", written.error().to_string());
  }
  return std::move(out.events);
}

}  // namespace tavik_provider::acp
