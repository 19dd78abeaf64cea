#pragma once
// How each row of a bot's conversation is drawn, worked out without any UI: which kind of row an
// item makes, the tool-call line with its mark, saved files named by notices, the queued note of a
// message sent into a running run, the turn summary and the sizes of sent files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/bot.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace orbrand::view {

// What one row of the thread shows.
enum class RowKind {
  Empty,         // nothing (no bot, no thread, or a kind without a look of its own)
  Item,          // the item drawn as itself (user, assistant, turn summary, notice, learned rule)
  ToolCall,      // one line per tool call
  Approval,      // the approval card of a proposal
  Confirmation,  // the confirmation card of a "confirm:" question
  Login,         // the login card of a "login:" question
  SavedFile,     // a notice naming a file that exists
};

// The kind of the row of item `at`. A notice is asked about its file (one stat).
RowKind row_kind(std::span<const tavik_core::model::TranscriptItem> items, std::size_t at);

// The file a notice reports saved: the text starts with 📄 or 📎, the path at the first "~/"
// (joined to `home`) or else at the "/" of the first " /", trimmed; only a path whose metadata can
// be read (links followed). `home` null, or not UTF-8, gives nothing for a "~/" path.
std::optional<std::filesystem::path> saved_file(std::string_view text, const char* home);
// The same with HOME from the environment.
std::optional<std::filesystem::path> saved_file(std::string_view text);

// The row of the newest notice naming an existing saved file, looking back from the end; nothing
// when no notice does.
std::optional<std::size_t> last_saved_file(std::span<const tavik_core::model::TranscriptItem> items);

// Where the results of a thread's tool calls are, by `tool_use_id`, for looking each call's result
// up without a scan.
class ToolResults {
 public:
  explicit ToolResults(std::span<const tavik_core::model::TranscriptItem> items);
  // The first result after row `at` answering the id, or null.
  const tavik_core::model::ToolResult* after(std::string_view id, std::size_t at) const;

 private:
  std::span<const tavik_core::model::TranscriptItem> items_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> rows_;  // rising
};

struct ToolCallLine {
  enum class Mark { None, Running, Done, Failed };
  std::string icon;
  std::string label;                    // present tense while running, else past tense
  std::optional<std::string> argument;  // shown as «…»
  Mark mark = Mark::None;
  bool running = false;  // no result yet and in the current run

  friend bool operator==(const ToolCallLine&, const ToolCallLine&) = default;
};

// The proposals the window holds, by id.
using ActionsById = std::unordered_map<std::string, orbrand_ipc::Action>;

// The line of the tool call at row `at`; `bot` is the selected bot when the view holds it. A call
// whose answer names a proposal of its tool (it was queued for approval, or let go after the undo
// window) is done only when that proposal was carried out: its mark follows the proposal in
// `actions`, and shows nothing while it waits or after it was turned down. A proposal the window
// does not hold leaves the call's own mark.
ToolCallLine tool_call_line(std::span<const tavik_core::model::TranscriptItem> items, std::size_t at,
                            const ToolResults& results, const orbrand_ipc::Bot* bot, const ActionsById& actions,
                            orbrand_i18n::Lang lang);

// Whether a user item was sent into the run going on: the bot runs and the item is more than two
// seconds younger than the run's start.
bool queued(const orbrand_ipc::Bot* bot, const tavik_core::model::TranscriptItem& item);

// The turn summary's mark ("✓" or "✗") and its text ("12.3 s · $0.5000"; empty with neither).
struct SummaryLine {
  std::string mark;
  std::string text;
};
SummaryLine summary_line(const tavik_core::model::TurnSummary& summary, orbrand_i18n::Lang lang);

// The size of a sent file: whole kilobytes rounded up below 1 MiB ("0 KB", "1024 KB"), else
// megabytes with one decimal and a point in every language ("1.5 MB").
std::string file_size_text(std::uint64_t bytes);

// A sent file shown as a picture: an image type other than HEIC.
bool shown_as_picture(std::string_view media_type);

}  // namespace orbrand::view
