// The Claude Code session: start, the frames it writes, and its operations.

#include "base/json_nlohmann.hpp"
#include "tavik_provider/claude.hpp"
#include "tavik_provider/find_executable.hpp"

namespace tavik_provider::claude {

namespace {

using Json = nlohmann::ordered_json;

// Runs a Claude Code child process and exchanges JSON lines with it. start picks the program,
// wires a parser and a pending table into the spawn, and writes an initialize request before it
// hands the session out. Events coming back pass through keep_pending, which stores permission
// requests and questions by request id; the two reply methods take them out again, because an
// approval has to echo the tool's input. The table is shared by the session and the event callback
// and guards itself with a mutex. Prompts go out as user messages, while interrupts and setting
// changes go out as numbered control requests.
const char* mode_value(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Ask: return "default";
    case PermissionMode::AcceptEdits: return "acceptEdits";
    case PermissionMode::Plan: return "plan";
    case PermissionMode::FullAccess: return "bypassPermissions";
  }
  return "default";
}

// Images go first, in the order given, and the text block comes last, so a prompt with two images
// gives three content blocks.
base::json::Value user_message_frame(const events::Prompt& prompt) {
  Json content = Json::array();
  for (const auto& image : prompt.images) {
    content.push_back(Json::object({{"type", "image"},
                                    {"source", Json::object({{"type", "base64"},
                                                             {"media_type", image.media_type},
                                                             {"data", image.data}})}}));
  }
  // Always a text block, even an empty one.
  content.push_back(Json::object({{"type", "text"}, {"text", prompt.text}}));
  Json frame = Json::object();
  frame["type"] = "user";
  frame["message"] = Json::object({{"role", "user"}, {"content", std::move(content)}});
  frame["parent_tool_use_id"] = nullptr;
  frame["session_id"] = "";
  return base::json::from_raw(std::move(frame));
}

// Used both for a dismissed question and for a confirmation answered with no.
const char* dismissed = "The user dismissed the question without answering.";

// The input travels back as updatedInput, which is also how answer_payload hands over the user's
// answers.
Json allow(Json input) {
  Json payload = Json::object();
  payload["behavior"] = "allow";
  payload["updatedInput"] = std::move(input);
  return payload;
}

Json deny(const std::string& message) {
  Json payload = Json::object();
  payload["behavior"] = "deny";
  payload["message"] = message;
  return payload;
}

// An empty entry, or one that holds a question, leaves permission null. A denial is not affected
// by that, but an allow then carries an empty object as its input and no permission updates.
Json permission_payload(const std::optional<Pending>& entry, const PermissionReply& reply) {
  const auto* permission = entry ? std::get_if<events::PermissionRequest>(&*entry) : nullptr;
  Json input = permission != nullptr ? base::json::raw(permission->input) : Json::object();
  return std::visit(
      [&](const auto& decision) -> Json {
        using Decision = std::decay_t<decltype(decision)>;
        // The branch is chosen at compile time, so decision.message is compiled for Deny alone.
        if constexpr (std::is_same_v<Decision, PermissionReply::Deny>) {
          return deny(decision.message);
        } else {
          Json payload = allow(std::move(input));
          if constexpr (std::is_same_v<Decision, PermissionReply::AllowForSession>) {
            if (permission != nullptr) {
              const Json& suggestions = base::json::raw(permission->permission_suggestions);
              // Without a non-empty array of suggestions, the payload is the same as for a
              // one-time allow.
              if (suggestions.is_array() && !suggestions.empty()) payload["updatedPermissions"] = suggestions;
            }
          }
          return payload;
        }
      },
      static_cast<const PermissionReply::Variant&>(reply));
}

Json answer_payload(const tavik_agent_types::QuestionRequest& question, const QuestionAnswer& answer) {
  // This is a copy, so the answers can be added without changing the stored question.
  Json input = base::json::raw(question.input);
  return std::visit(
      [&](const auto& given) -> Json {
        using Given = std::decay_t<decltype(given)>;
        if constexpr (std::is_same_v<Given, QuestionAnswer::Answers>) {
          Json answers = Json::object();
          // The shorter list decides: three questions with two answers fill two entries, and the
          // third question gets no key at all.
          const std::size_t pairs = std::min(question.questions.size(), given.answers.size());
          // Answers are keyed by the question's text, not by position or id.
          for (std::size_t i = 0; i < pairs; ++i) answers[question.questions[i].question] = given.answers[i];
          // nlohmann throws when an array or a string is indexed by key, so input that is not an
          // object goes back without the answers.
          if (input.is_object()) input["answers"] = std::move(answers);
          return allow(std::move(input));
        } else if constexpr (std::is_same_v<Given, QuestionAnswer::Confirmed>) {
          // A yes returns the input unchanged; a no becomes a denial.
          return given.confirmed ? allow(std::move(input)) : deny(dismissed);
        } else {
          return deny(dismissed);
        }
      },
      static_cast<const QuestionAnswer::Variant&>(answer));
}

}  // namespace

void PendingTable::put(std::string request_id, Pending pending) {
  std::lock_guard lock(mutex_);
  // A request id that comes in again replaces the older entry.
  entries_.insert_or_assign(std::move(request_id), std::move(pending));
}

std::optional<Pending> PendingTable::take(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  // Lookup and removal happen under one lock, so two threads answering the same request cannot
  // both get the entry.
  auto node = entries_.extract(request_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::optional<Pending> PendingTable::find(const std::string& request_id) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(request_id);
  if (found == entries_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released; unlike take, the entry remains
  // in the table.
  return found->second;
}

std::size_t PendingTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Called for each event the process reports. Kinds other than permissions and questions leave the
// table alone, since they need no reply.
void keep_pending(PendingTable& table, const events::ProviderEvent& event) {
  if (const auto* permission = std::get_if<events::ProviderEvent::Permission>(&event.variant())) {
    table.put(permission->request.request_id, Pending(permission->request));
  } else if (const auto* question = std::get_if<events::ProviderEvent::Question>(&event.variant())) {
    table.put(question->request.request_id, Pending(question->request));
  }
}

ClaudeSession::ClaudeSession(std::shared_ptr<process::JsonlProcess> process, std::shared_ptr<PendingTable> pending)
    : process_(std::move(process)), pending_(std::move(pending)) {}

base::Result<Started> ClaudeSession::start(SessionConfig config) {
  return start(std::move(config), [](process::Spawn spawn) { return process::JsonlProcess::spawn(std::move(spawn)); });
}

base::Result<Started> ClaudeSession::start(SessionConfig config, const Spawner& spawner) {
  std::filesystem::path program;
  // A configured program is used as it stands; PATH is searched only when none is set.
  if (config.program) {
    program = *config.program;
  } else if (auto found = find_executable("claude")) {
    program = *found;
  } else {
    return base::fail("Claude Code CLI (`claude`) was not found on PATH");
  }

  auto [args, env] = invocation(config);
  auto pending = std::make_shared<PendingTable>();
  process::Spawn spawn;
  spawn.program = std::move(program);
  spawn.args = std::move(args);
  spawn.launch = process::Launch::of(config);
  spawn.cwd = config.cwd;
  spawn.env = std::move(env);
  // The parser lives inside the callback, so whatever it carries from one line to the next belongs
  // to this process alone.
  spawn.on_line = [parser = StreamParser()](base::json::Value line) mutable { return parser.parse(line); };
  // The callback holds its own reference to the table. Events may arrive before the session object
  // exists or after it is gone, and the table has to be there in both cases.
  spawn.on_event = [pending](const events::ProviderEvent& event) { keep_pending(*pending, event); };

  auto spawned = TRY(spawner(std::move(spawn)));
  auto session = std::make_unique<ClaudeSession>(std::move(spawned.process), std::move(pending));
  Json initialize = Json::object();
  initialize["subtype"] = "initialize";
  initialize["hooks"] = nullptr;
  // Only the write is checked here. The reply to the initialize request is not awaited, so a
  // started session has not yet been acknowledged.
  if (auto written = session->send_control(base::json::from_raw(std::move(initialize)), "init"); !written.ok()) {
    // Dropping the session kills the child; its reader reaps it.
    session.reset();
    return std::move(written).error();
  }
  return Started{std::move(session), std::move(spawned.events)};
}

base::Result<void> ClaudeSession::send_control(base::json::Value request, std::string_view prefix) const {
  // The counter is shared by all prefixes: if it stands at 4, an interrupt gets "interrupt_4" and
  // a mode change after it "mode_5". Relaxed order is enough because only the uniqueness of the
  // number matters, not the order of other memory.
  const std::uint64_t number = next_id_.fetch_add(1, std::memory_order_relaxed);
  Json frame = Json::object();
  frame["type"] = "control_request";
  frame["request_id"] = std::string(prefix) + "_" + std::to_string(number);
  frame["request"] = std::move(base::json::raw(request));
  return process_->write(base::json::from_raw(std::move(frame)));
}

base::Result<void> ClaudeSession::write_user_message(const events::Prompt& prompt) const {
  return process_->write(user_message_frame(prompt));
}

// The subtype is "success" for a denial too: it describes the control exchange, while the decision
// itself is the payload's "behavior". The request id sits inside the response object, not at the
// top level as in send_control.
base::Result<void> ClaudeSession::respond(const std::string& request_id, base::json::Value payload) const {
  Json response = Json::object();
  response["subtype"] = "success";
  response["request_id"] = request_id;
  response["response"] = std::move(base::json::raw(payload));
  Json frame = Json::object();
  frame["type"] = "control_response";
  frame["response"] = std::move(response);
  return process_->write(base::json::from_raw(std::move(frame)));
}

base::Result<void> ClaudeSession::send(const events::Prompt& prompt) const { return write_user_message(prompt); }

// Claude Code takes a message during a turn the same way as between turns.
base::Result<void> ClaudeSession::steer(const events::Prompt& prompt) const { return write_user_message(prompt); }

base::Result<void> ClaudeSession::respond_permission(std::string request_id, PermissionReply reply) const {
  const std::optional<Pending> entry = pending_->take(request_id);
  // Claude Code waits for an answer whatever we know of the request, so one always goes out.
  return respond(request_id, base::json::from_raw(permission_payload(entry, reply)));
}

base::Result<void> ClaudeSession::answer_question(std::string request_id, QuestionAnswer answer) const {
  std::optional<Pending> entry = pending_->take(request_id);
  const auto* question = entry ? std::get_if<tavik_agent_types::QuestionRequest>(&*entry) : nullptr;
  // Unlike a permission, a question cannot be answered without its stored request, because the
  // answers are merged into that request's input. An id that is unknown or already answered is an
  // error, and nothing is written.
  if (question == nullptr) return base::fail("question " + request_id + " is no longer pending");
  return respond(request_id, base::json::from_raw(answer_payload(*question, answer)));
}

base::Result<void> ClaudeSession::interrupt() const {
  return send_control(base::json::from_raw(Json::object({{"subtype", "interrupt"}})), "interrupt");
}

base::Result<void> ClaudeSession::set_permission_mode(PermissionMode mode) const {
  Json request = Json::object();
  request["subtype"] = "set_permission_mode";
  request["mode"] = mode_value(mode);
  return send_control(base::json::from_raw(std::move(request)), "mode");
}

base::Result<void> ClaudeSession::set_model(std::optional<std::string> model) const {
  Json request = Json::object();
  request["subtype"] = "set_model";
  // A missing and an empty model name mean the same here: null is sent in place of a name.
  if (model && !model->empty()) {
    request["model"] = std::move(*model);
  } else {
    request["model"] = nullptr;
  }
  return send_control(base::json::from_raw(std::move(request)), "model");
}

// Writes nothing and returns false whatever effort is asked for.
base::Result<bool> ClaudeSession::set_effort(std::optional<std::string>) const { return false; }

// Compaction is a slash command, so it travels as an ordinary user message without images.
base::Result<void> ClaudeSession::compact() const { return write_user_message({"/compact", {}}); }

// Usage arrives with every result line; there is nothing to ask for.
base::Result<void> ClaudeSession::refresh_usage() const { return {}; }

void ClaudeSession::shutdown() const { process_->shutdown(); }

bool ClaudeSession::ended() const { return process_->ended(); }

}  // namespace tavik_provider::claude
