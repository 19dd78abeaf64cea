// The four Tavik Workspace tools that wait for the user: their cards, carrying them out once
// approved, and the follow-up that waits in the app until a started or written thread is done.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/characters.hpp"
#include "base/json_nlohmann.hpp"
#include "base/thread_set.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/workspace.hpp"
#include "tool_parts.hpp"

namespace orbrand_connectors::workspace {

// The follow-up threads of one connector: how many run, and the flag that stops them.
struct Workspace::Followers {
  // Held while running is changed or read and while stopping is set, so checking the flag and
  // counting a new thread in follow() cannot interleave with stop().
  std::mutex mutex;
  // Signalled when stopping is set and when a thread counts itself down. It wakes both the pause
  // between two rounds and the wait in stop().
  std::condition_variable changed;
  // Raised in follow() before the thread is started, and lowered by the thread as its last act, or
  // by follow() when no thread could be started.
  std::size_t running = 0;
  // Written under the mutex but also read without it, by the follower loop and, through its
  // address, by the running request.
  StopFlag stopping{false};
  // Declared last, so the threads are joined before the rest goes.
  base::ThreadSet threads;
};

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The shortest time between two waits when the app answers "Still running" without waiting.
constexpr auto least_round = std::chrono::seconds(1);
// How long the app is asked to wait in one round.
constexpr int wait_seconds = 3600;
// The longest reply quoted whole in the sentence, in characters.
constexpr std::size_t reply_limit = 600;

// Gives a reference into args or to the shared null, so args has to outlive it. A missing name, an
// explicit null and arguments that are no object all look the same to the caller.
const Json& member(const base::json::Value& args, std::string_view name) {
  static const Json null;
  const Json& json = base::json::raw(args);
  if (!json.is_object()) return null;
  const auto found = json.find(name);
  return found == json.end() ? null : *found;
}

// A missing or wrongly typed argument becomes empty text, which lets a card be drawn without a
// failure path.
std::string string_or_empty(const base::json::Value& args, std::string_view name) {
  const Json& value = member(args, name);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The "instruction" argument when it is a whole number of at least 0.
std::optional<std::uint64_t> instruction_of(const base::json::Value& args) {
  // The JSON library keeps signed and unsigned integers apart, so both are tried: 3 passes in
  // either form, while -1, 3.0 and "3" give nothing.
  const Json& value = member(args, "instruction");
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// The text up to the first line feed, without a carriage return before it.
std::string_view first_line(std::string_view text) {
  // Without a line feed, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// The "x" in front keeps leading white space from being trimmed: " ab \n" becomes "x ab", 4 bytes,
// so the text is cut to 3, " ab". Text of nothing but white space leaves "x" and ends up empty.
// The view is read for its size alone, as the joined string is gone after that statement.
std::string trimmed_end(std::string text) {
  const std::string_view kept = base::utf8::trim_white_space("x" + text);
  text.resize(kept.size() - 1);
  return text;
}

// Any other status reads as done, including the "idle" that ended() falls back to.
std::string_view word_for(std::string_view status) {
  if (status == "failed") return "failed";
  if (status == "interrupted") return "was stopped";
  if (status == "needs_approval") return "waits for your approval in Tavik Workspace";
  return "is done";
}

// The record for a wait that failed, with the reason.
Finished wait_failed(std::string bot, std::string thread, std::string title, const std::string& error) {
  // The sentence is built first because the next statement moves title away. The empty last field
  // tells this record from one with a status.
  std::string text = "Tavik Workspace, «" + title + "»: " + error;
  return Finished{std::move(bot), std::move(thread), std::move(title), error, std::move(text), std::nullopt};
}

// The record for an ended wait.
Finished finished_from(std::string bot, std::string thread, std::string title, std::string_view answer) {
  auto [status, reply] = ended(answer);
  // The cut counts characters and the comparison below counts bytes. That works because a
  // shortened copy has fewer bytes than the reply whatever the characters are.
  std::string quoted(base::first_characters(reply, reply_limit));
  if (quoted.size() < reply.size()) quoted += "…";
  // With an empty reply the sentence would end in two line feeds, and trimmed_end takes them off:
  // "Tavik Workspace: «Fix» is done."
  std::string text =
      trimmed_end("Tavik Workspace: «" + title + "» " + std::string(word_for(status)) + ".\n\n" + quoted);
  // The record carries the reply in full; the 600-character cut applies to the sentence alone.
  return Finished{std::move(bot), std::move(thread), std::move(title), std::move(reply), std::move(text),
                  std::move(status)};
}

}  // namespace

// Splits the app's answer into status and reply: "Status: failed\nLast reply: disk full" gives
// "failed" and "disk full". Without a status line the status is "idle", and without the reply
// marker the reply is empty.
std::pair<std::string, std::string> ended(std::string_view answer) {
  std::string status = "idle";
  if (const auto line = first_line(answer); line.starts_with("Status: "))
    status = std::string(base::utf8::trim_white_space(line.substr(8)));
  std::string reply;
  // The first marker counts, so a reply that itself contains "Last reply:" is kept whole. 11 is
  // the marker's length.
  if (const auto at = answer.find("Last reply:"); at != std::string_view::npos)
    reply = std::string(base::utf8::trim_white_space(answer.substr(at + 11)));
  return {std::move(status), std::move(reply)};
}

// The callback and the followers' state are held by shared pointers, so a follower thread works on
// its own copies of them and does not reach back into this object.
Workspace::Workspace(std::shared_ptr<orbrand_vault::Vault> vault, std::shared_ptr<const Accounts> accounts,
                     OnFinished on_finished)
    : vault_(std::move(vault)),
      accounts_(std::move(accounts)),
      on_finished_(std::make_shared<const OnFinished>(std::move(on_finished))),
      followers_(std::make_shared<Followers>()) {}

Workspace::~Workspace() { stop(); }

// Arguments are read leniently here, since the card is only shown; execute() is where missing ones
// are refused. Any tool name not matched above the last branch gets the card for sending.
orbrand_ipc::Proposal Workspace::describe(std::string_view, std::string_view tool, const base::json::Value& args) const {
  orbrand_ipc::Proposal card;
  if (tool == "workspace_start") {
    card.title = tool_parts::format("daemon.workspace.start", {{"project", string_or_empty(args, "project")}});
    if (const Json& title = member(args, "title"); title.is_string() && !title.get_ref<const std::string&>().empty())
      card.subject = title.get<std::string>();
    card.body = string_or_empty(args, "prompt");
  } else if (tool == "workspace_who_broke_it") {
    card.title = tool_parts::format("daemon.workspace.who_broke_it", {{"project", string_or_empty(args, "project")}});
    card.body = tool_parts::lookup("daemon.workspace.who_broke_it_body");
  } else if (tool == "workspace_undo_instruction") {
    // A missing or unusable number shows as 0 on the card, and execute() then fails with "missing
    // `instruction`".
    const std::string instruction = std::to_string(instruction_of(args).value_or(0));
    card.title = tool_parts::format("daemon.workspace.undo_instruction", {{"instruction", instruction}});
    card.body = tool_parts::format("daemon.workspace.undo_instruction_body",
                        {{"instruction", instruction}, {"thread", string_or_empty(args, "thread_id")}});
  } else {
    card.title = tool_parts::lookup("daemon.workspace.send");
    card.body = string_or_empty(args, "text");
  }
  return card;
}

// Carries out an approved tool. Each TRY returns its error at once, so a thread is followed only
// after the app has accepted the request.
base::Result<std::string> Workspace::execute(std::string_view bot, std::string_view tool,
                                             const base::json::Value& args) const {
  if (tool == "workspace_send") {
    const std::string thread = TRY(arg_str(args, "thread_id"));
    const std::string text = TRY(arg_str(args, "text"));
    const Json sent = {{"thread_id", thread}, {"text", text}};
    const std::string answer = TRY(this->tool(bot, "send_message", base::json::from_raw(sent)));
    // No title is at hand for an existing thread, so the first eight characters of its id stand in
    // for one in the follow-up sentence.
    follow(bot, thread, base::first_characters(thread, 8));
    return tool_parts::format("daemon.done.workspace_written", {{"answer", answer}});
  }
  if (tool == "workspace_start") {
    const std::string prompt = TRY(arg_str(args, "prompt"));
    // A title that is not blank is kept as given. Otherwise it is taken from the prompt: its first
    // line, cut to 60 characters.
    std::string title;
    if (const Json& given = member(args, "title");
        given.is_string() && !base::utf8::trim_white_space(given.get_ref<const std::string&>()).empty())
      title = given.get<std::string>();
    else
      title = std::string(base::first_characters(first_line(prompt), 60));
    const std::string project = TRY(arg_str(args, "project"));
    Json sent = {{"project", project}, {"prompt", prompt}, {"title", title}};
    const Json& worktree = member(args, "worktree");
    // A missing or non-boolean value counts as true, so the thread gets its own worktree unless
    // false is given.
    sent["worktree"] = worktree.is_boolean() ? worktree.get<bool>() : true;
    if (const Json& provider = member(args, "provider"); provider.is_string()) sent["provider"] = provider;
    const std::string answer = TRY(this->tool(bot, "create_thread", base::json::from_raw(std::move(sent))));
    std::optional<std::string> thread;
    // The answer has to be a JSON object with a text thread_id. Without one there is nothing to
    // follow, and the raw answer becomes the error message.
    if (auto parsed = base::json::Value::parse(answer)) {
      const Json& json = base::json::raw(parsed.value());
      if (json.is_object())
        if (const auto found = json.find("thread_id"); found != json.end() && found->is_string())
          thread = found->get<std::string>();
    }
    if (!thread) return base::fail("Tavik Workspace answered: " + answer);
    follow(bot, *thread, title);
    return tool_parts::format("daemon.done.workspace_started", {{"title", title}, {"thread", *thread}});
  }
  if (tool == "workspace_who_broke_it") {
    const std::string project = TRY(arg_str(args, "project"));
    const Json sent = {{"project", project}};
    return this->tool(bot, "who_broke_it", base::json::from_raw(sent));
  }
  if (tool == "workspace_undo_instruction") {
    const std::string thread = TRY(arg_str(args, "thread_id"));
    const auto instruction = instruction_of(args);
    if (!instruction) return base::fail("missing `instruction`");
    const Json sent = {{"thread_id", thread}, {"instruction", *instruction}};
    return this->tool(bot, "undo_instruction", base::json::from_raw(sent));
  }
  // The tools that need no approval end up here and share the path in call(), which also refuses
  // unknown names.
  return std::move(TRY(call(bot, tool, args))).into_text();
}

// Starts a thread that waits for the task and reports its end through the callback. Without a
// login for the bot it returns without a report.
void Workspace::follow(std::string_view bot, std::string_view thread, std::string_view title) const {
  auto link = login(bot);
  if (!link) return;
  {
    // Flag check and count share one lock: either stop() sees this follower in running, or the
    // follower is not started.
    std::lock_guard lock(followers_->mutex);
    if (followers_->stopping.load()) return;
    ++followers_->running;
  }
  auto followers = followers_;
  auto on_finished = on_finished_;
  auto [url, token] = std::move(link).value();
  // The thread outlives this call, so the text behind the views is copied into it.
  auto work = [followers, on_finished, url = std::move(url), token = std::move(token), bot = std::string(bot),
               thread = std::string(thread), title = std::string(title)]() mutable {
    const Json arguments = {{"thread_id", thread}, {"timeout_seconds", wait_seconds}};
    const auto sent = base::json::from_raw(arguments);
    std::optional<Finished> done;
    while (!followers->stopping.load()) {
      // Taken before the request, so the pause is measured from its start: an answer after 0.2 s
      // leaves 0.8 s to wait, one after an hour leaves none.
      const auto asked = Clock::now();
      auto answer = call_tool(url, token, "wait_for_thread", sent, &followers->stopping);
      // Checked before the answer is looked at, or a request broken off by stop() would be
      // reported as a failed wait.
      if (followers->stopping.load()) break;
      if (!answer) {
        done = wait_failed(bot, thread, title, answer.error().message());
        break;
      }
      if (!answer.value().starts_with("Still running")) {
        done = finished_from(bot, thread, title, answer.value());
        break;
      }
      // An app that answers at once is asked again only a second after the last request.
      std::unique_lock lock(followers->mutex);
      followers->changed.wait_until(lock, asked + least_round, [&] { return followers->stopping.load(); });
    }
    // Called without the mutex, so the callback may take its time or call following(). The thread
    // is still counted then, so stop() waits for the callback too.
    if (done && !followers->stopping.load()) (*on_finished)(std::move(*done));
    std::lock_guard lock(followers->mutex);
    --followers->running;
    followers->changed.notify_all();
  };
  // The count has to be taken back here, as no thread will do it. The callback then runs on the
  // caller's own thread, after the lock is released.
  if (!followers_->threads.start(std::move(work))) {
    // No thread could be made (the user out of processes): the wait fails at once, with the reason.
    {
      std::lock_guard lock(followers_->mutex);
      --followers_->running;
    }
    (*on_finished_)(wait_failed(std::string(bot), std::string(thread), std::string(title),
                                "no thread could be started to follow the task"));
  }
}

// Ends all followers: raises the flag, wakes those that pause, waits up to 30 seconds for the
// count to reach 0, then joins. The flag is not lowered again, so later calls to follow() start
// nothing.
void Workspace::stop() const {
  std::unique_lock lock(followers_->mutex);
  followers_->stopping.store(true);
  followers_->changed.notify_all();
  // libcurl asks the stop flag at least once a second, so every wait ends soon.
  followers_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return followers_->running == 0; });
  // Released before joining, because a thread still running needs this mutex to count itself down
  // and the join would otherwise wait forever.
  lock.unlock();
  followers_->threads.join_all();
}

// Includes a follower whose callback is still running, since the count drops after it returns.
std::size_t Workspace::following() const {
  std::lock_guard lock(followers_->mutex);
  return followers_->running;
}

}  // namespace orbrand_connectors::workspace
