// The thread's rows worked out without any UI.

#include "orbrand_app/thread_items.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/utf8.hpp"
#include "orbrand_app/activity.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand::view {
namespace {

namespace model = tavik_core::model;

constexpr std::string_view page_emoji = "\xF0\x9F\x93\x84";  // U+1F4C4
constexpr std::string_view clip_emoji = "\xF0\x9F\x93\x8E";  // U+1F4CE

// The prefix of the request id picks the row: "confirm:7" gives a confirmation, "login:7" a login.
// A question with another prefix draws no row.
RowKind question_kind(const model::Question& question) {
  const std::string_view id = question.request.request_id;
  if (id.size() >= 8 && id.starts_with("confirm:")) return RowKind::Confirmation;
  if (id.size() >= 6 && id.starts_with("login:")) return RowKind::Login;
  return RowKind::Empty;
}

// The proposal a call made, when the window holds it. The gateway's answer to a call that made or
// met a proposal names it by the last six characters of its id in brackets ("Queued for the
// user's approval (3f9a1c): …"); the proposal is of the call's tool.
const orbrand_ipc::Action* proposal_made(const model::ToolUse& call, const model::ToolResult& result,
                                         const ActionsById& actions) {
  constexpr std::size_t tail = 6;
  // Without a bracket the result cannot name a proposal, which spares building a text for each
  // action below.
  if (result.content.find('(') == std::string::npos) return nullptr;
  const std::string_view tool = own_name(call.name);
  for (const auto& [id, action] : actions) {
    // The length test must come before the substr, as size() - tail is unsigned and would wrap for
    // an id under six characters.
    if (action.tool != tool || id.size() < tail) continue;
    const std::string named = "(" + id.substr(id.size() - tail) + ")";
    if (result.content.find(named) != std::string::npos) return &action;
  }
  return nullptr;
}

// A proposal's call is done when the proposal was carried out, and failed when carrying it out
// failed; waiting, turned down or rehearsed, it has no mark.
ToolCallLine::Mark mark_of(const orbrand_ipc::Action& proposal) {
  switch (proposal.status) {
    case orbrand_ipc::ActionStatus::Done: return ToolCallLine::Mark::Done;
    case orbrand_ipc::ActionStatus::Failed: return ToolCallLine::Mark::Failed;
    default: return ToolCallLine::Mark::None;
  }
}

// Kinds not listed here, tool results among them, get no row of their own unless row_kind() has
// already picked one for them; a tool result shows through the mark on its call's line.
bool drawn_as_item(const model::ItemContent& content) {
  return std::holds_alternative<model::User>(content) || std::holds_alternative<model::Assistant>(content) ||
         std::holds_alternative<model::TurnSummary>(content) || std::holds_alternative<model::Notice>(content) ||
         std::holds_alternative<model::RuleProposal>(content);
}

}  // namespace

RowKind row_kind(std::span<const model::TranscriptItem> items, std::size_t at) {
  if (at >= items.size()) return RowKind::Empty;
  const auto& content = items[at].content;
  if (std::holds_alternative<model::ToolUse>(content)) return RowKind::ToolCall;
  if (std::holds_alternative<model::Approval>(content)) return RowKind::Approval;
  if (const auto* question = std::get_if<model::Question>(&content)) return question_kind(*question);
  if (const auto* notice = std::get_if<model::Notice>(&content)) {
    // A notice that names no existing file falls through and is drawn as a plain item. The file
    // system is asked on each call, so the same notice can change kind once its file is removed.
    if (saved_file(notice->text)) return RowKind::SavedFile;
  }
  return drawn_as_item(content) ? RowKind::Item : RowKind::Empty;
}

// With home "/home/u", a text of the page emoji and " ~/docs/a.pdf" gives "/home/u/docs/a.pdf". A
// text without a leading page or clip emoji, or whose path cannot be found by stat, gives nothing.
std::optional<std::filesystem::path> saved_file(std::string_view text, const char* home) {
  if (!text.starts_with(page_emoji) && !text.starts_with(clip_emoji)) return std::nullopt;
  std::filesystem::path path;
  // The home form is tried first, because "~/" also contains a slash; the other branch needs a
  // space before its slash and skips just that space, so the path stays absolute.
  if (const auto tilde = text.find("~/"); tilde != std::string_view::npos) {
    const std::string_view rest = base::utf8::trim_white_space(text.substr(tilde + 2));
    if (home == nullptr || !base::utf8::is_valid(home)) return std::nullopt;
    path = std::filesystem::path(home) / std::string(rest);
  } else if (const auto slash = text.find(" /"); slash != std::string_view::npos) {
    path = std::string(base::utf8::trim_white_space(text.substr(slash + 1)));
  } else {
    return std::nullopt;
  }
  // A NUL would cut the path the system sees short of the one returned.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  // One stat, links followed; nothing is opened or created.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return path;
}

// An unset HOME arrives as null, which rules out only the "~/" form; absolute paths are still
// found.
std::optional<std::filesystem::path> saved_file(std::string_view text) { return saved_file(text, std::getenv("HOME")); }

std::optional<std::size_t> last_saved_file(std::span<const model::TranscriptItem> items) {
  // Counting one above the index lets the unsigned loop stop at zero without wrapping, and an
  // empty thread returns nothing. Notices whose file is gone are passed over for an earlier one.
  for (std::size_t at = items.size(); at > 0; --at) {
    const auto* notice = std::get_if<model::Notice>(&items[at - 1].content);
    if (notice != nullptr && saved_file(notice->text)) return at - 1;
  }
  return std::nullopt;
}

ToolResults::ToolResults(std::span<const model::TranscriptItem> items) : items_(items) {
  // Walking forwards leaves each id's positions in ascending order, which after() relies on.
  for (std::size_t at = 0; at < items.size(); ++at) {
    if (const auto* result = std::get_if<model::ToolResult>(&items[at].content)) {
      rows_[result->tool_use_id].push_back(at);
    }
  }
}

// Finds the first result for the id that lies after the call, so a repeated id pairs correctly:
// with results at 3 and 9, a call at 5 gets the one at 9. Null means no result has come yet.
const model::ToolResult* ToolResults::after(std::string_view id, std::size_t at) const {
  const auto found = rows_.find(id);
  if (found == rows_.end()) return nullptr;
  for (const std::size_t row : found->second) {
    if (row > at) return &std::get<model::ToolResult>(items_[row].content);
  }
  return nullptr;
}

// Joins the call at this position with its later result, the bot's run and the proposals. A
// position out of range, or one that holds no tool call, returns the line untouched.
ToolCallLine tool_call_line(std::span<const model::TranscriptItem> items, std::size_t at, const ToolResults& results,
                            const orbrand_ipc::Bot* bot, const ActionsById& actions, orbrand_i18n::Lang lang) {
  ToolCallLine line;
  const auto* call = at < items.size() ? std::get_if<model::ToolUse>(&items[at].content) : nullptr;
  if (call == nullptr) return line;
  const model::ToolResult* result = results.after(call->tool_use_id, at);
  bool in_run = false;
  if (bot != nullptr && bot->status == orbrand_ipc::BotStatus::Running) {
    const auto run = run_items(items, *bot);
    // A call counts as part of the run when its sequence number is at or past the run's first
    // item. An older call left without a result is therefore not shown as running.
    in_run = !run.empty() && items[at].seq >= run.front().seq;
  }
  line.running = result == nullptr && in_run;
  line.icon = std::string(tool_icon(call->name));
  line.label = line.running ? tool_now(lang, call->name) : tool_label(lang, call->name);
  line.argument = key_argument(call->name, call->input);
  if (result != nullptr) {
    line.mark = result->is_error ? ToolCallLine::Mark::Failed : ToolCallLine::Mark::Done;
    if (!result->is_error) {
      // A result without an error may only say that a proposal was queued, so the proposal's own
      // status replaces the Done mark. A failed result keeps its mark and is not looked up.
      if (const auto* made = proposal_made(*call, *result, actions)) line.mark = mark_of(*made);
    }
  } else if (in_run) {
    line.mark = ToolCallLine::Mark::Running;
  }
  return line;
}

// An item counts as queued when it was created more than two seconds after the run began: for a
// start at 100.5 s, one at 102.5 s is not queued and one at 102.6 s is. Without a running bot and
// a start time, nothing is.
bool queued(const orbrand_ipc::Bot* bot, const model::TranscriptItem& item) {
  if (bot == nullptr || bot->status != orbrand_ipc::BotStatus::Running || !bot->run_started_at) return false;
  const auto threshold = base::Instant::from_unix(bot->run_started_at->unix_seconds() + 2,
                                                  static_cast<std::int64_t>(bot->run_started_at->nanos()));
  return threshold && *threshold < item.created_at;
}

SummaryLine summary_line(const model::TurnSummary& summary, orbrand_i18n::Lang lang) {
  SummaryLine line{summary.is_error ? "✗" : "✓", {}};
  if (summary.duration_ms) {
    std::string seconds = fmt::format("{:.1f}", static_cast<double>(*summary.duration_ms) / 1000.0);
    const std::string point = orbrand_i18n::lookup(lang, "app.format.decimal");
    // One decimal is always printed, so the point is there to be replaced: 12340 ms gives "12.3",
    // or "12,3" where the language's decimal sign is a comma.
    seconds.replace(seconds.find('.'), 1, point);
    line.text = orbrand_i18n::format(lang, "app.time.seconds", {{"seconds", seconds}});
  }
  if (summary.cost_usd) {
    // The separator is added only after a duration, so a cost alone starts the text.
    if (!line.text.empty()) line.text += " · ";
    line.text += fmt::format("${:.4f}", *summary.cost_usd);
  }
  return line;
}

std::string file_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t mib = 1'048'576;
  // Kilobytes round up, so 1 byte shows as "1 KB" and only an empty file as "0 KB"; from 1048576
  // bytes on, one decimal is shown, 1572864 giving "1.5 MB".
  if (bytes < mib) return fmt::format("{} KB", (bytes + 1023) / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / static_cast<double>(mib));
}

bool shown_as_picture(std::string_view media_type) {
  return media_type.starts_with("image/") && media_type != "image/heic";
}

}  // namespace orbrand::view
