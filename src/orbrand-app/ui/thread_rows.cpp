// The thread rows' roles, and which drawn rows changed their look.

#include "orbrand_app/ui/thread_rows.hpp"

#include <QUrl>
#include <QVariantMap>

#include <functional>

#include "orbrand_app/thread_items.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand {
namespace {

namespace model = tavik_core::model;

// The size is passed along because a string_view need not end in a zero byte.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// The pointer leads into the view's state and is good until that state changes; null means that no
// bot has this id.
const orbrand_ipc::Bot* find_bot(const view::Orbrand& view, const std::string& id) {
  for (const auto& bot : view.state().bots) {
    if (bot.id == id) return &bot;
  }
  return nullptr;
}

const view::Thread* find_thread(const view::Orbrand& view, const std::string& bot) {
  const auto found = view.state().threads.find(bot);
  return found == view.state().threads.end() ? nullptr : &found->second;
}

// The component a row is drawn with.
std::string_view kind_name(view::RowKind kind, const model::ItemContent& content) {
  // The row kind decides first. A plain Item leaves the switch and is named by its content, and
  // content that none of the tests below matches is drawn as empty.
  switch (kind) {
    case view::RowKind::Empty: return "empty";
    case view::RowKind::ToolCall: return "tool";
    case view::RowKind::Approval: return "approval";
    case view::RowKind::Confirmation: return "confirmation";
    case view::RowKind::Login: return "login";
    case view::RowKind::SavedFile: return "saved";
    case view::RowKind::Item: break;
  }
  if (std::holds_alternative<model::User>(content)) return "user";
  if (std::holds_alternative<model::Assistant>(content)) return "assistant";
  if (std::holds_alternative<model::TurnSummary>(content)) return "summary";
  if (std::holds_alternative<model::Notice>(content)) return "notice";
  if (std::holds_alternative<model::RuleProposal>(content)) return "rule";
  return "empty";
}

std::string_view mark_name(view::ToolCallLine::Mark mark) {
  switch (mark) {
    case view::ToolCallLine::Mark::Running: return "running";
    case view::ToolCallLine::Mark::Done: return "done";
    case view::ToolCallLine::Mark::Failed: return "failed";
    case view::ToolCallLine::Mark::None: break;
  }
  return "";
}

QVariantList files_of(const model::User& user) {
  QVariantList files;
  for (const auto& file : user.attachments) {
    QVariantMap tile;
    tile["name"] = text(file.name);
    tile["path"] = text(file.path);
    // fromLocalFile escapes the path, so a # in a file name stays part of it and does not start a
    // fragment.
    tile["url"] = QUrl::fromLocalFile(text(file.path));
    tile["picture"] = view::shown_as_picture(file.media_type);
    tile["size"] = text(view::file_size_text(file.size));
    files.push_back(tile);
  }
  return files;
}

}  // namespace

ThreadRows::ThreadRows() = default;
ThreadRows::~ThreadRows() = default;

// QML reads a row's values by these names, so a name changed here has to be changed there too.
QHash<int, QByteArray> ThreadRows::role_names() {
  return {{RowKind, "rowKind"},         {Queued, "queued"},           {Files, "files"},
          {Html, "html"},               {Rich, "rich"},               {ToolIcon, "toolIcon"},
          {ToolLabel, "toolLabel"},     {ToolArgument, "toolArgument"}, {ToolMark, "toolMark"},
          {ToolRunning, "toolRunning"}, {SavedPath, "savedPath"},     {SavedLast, "savedLast"},
          {SummaryMark, "summaryMark"}, {SummaryText, "summaryText"}, {IsError, "isError"},
          {RuleReason, "ruleReason"},   {RuleText, "ruleText"},       {Outcome, "outcome"},
          {Highlighted, "highlighted"}, {RequestId, "requestId"},     {StreamedHtml, "streamedHtml"},
          {StreamedRich, "streamedRich"}};
}

// Drops what was worked out for one pass over the rows. It has to run after the items change or
// another thread is shown: results_ is recognised by the thread's address alone and last_saved_ is
// not tied to a thread, so old answers would be given. Rendered markdown stays, as it is checked
// against its source.
void ThreadRows::next_render() {
  results_.reset();
  results_of_ = nullptr;
  last_saved_.reset();
}

// shown_ goes as well, so moved reports nothing until rows are drawn again.
void ThreadRows::clear() {
  next_render();
  shown_.clear();
}

const view::ToolResults& ThreadRows::results(const view::Thread& thread) {
  // One ToolResults serves the tool rows of a pass, instead of being built again for every role
  // that is asked.
  if (!results_ || results_of_ != &thread) {
    results_ = std::make_unique<view::ToolResults>(thread.items);
    results_of_ = &thread;
  }
  return *results_;
}

std::optional<std::size_t> ThreadRows::last_saved(const view::Thread& thread) {
  if (!last_saved_) last_saved_ = view::last_saved_file(thread.items);
  return *last_saved_;
}

const markdown::Rendered& ThreadRows::rendered(const model::TranscriptItem& item, const std::string& source) {
  // The brackets bind to the map entry itself, so the assignments below fill the cache. A first
  // visit finds an empty text and is therefore rendered.
  auto& [seq, made] = markdown_[item.id.to_string()];
  // Made once per item and seq; an item replaced under the same seq with another text is made again.
  const std::size_t digest = std::hash<std::string>{}(source);
  const std::int64_t stamp = item.seq ^ static_cast<std::int64_t>(digest);
  if (made.text.empty() || seq != stamp) {
    made = markdown::to_html(source);
    seq = stamp;
  }
  return made;
}

// Puts the state that moved compares into one string. A running call labelled Read gives
// tool|Read|running|r and, once done, tool|Read|done|; a queued message gives user|queued and
// later user|. The text of an answer is left out, so a change there alone is not reported by
// moved. A missing thread or a row past the end gives an empty string.
std::string ThreadRows::look(const view::Orbrand& view, const std::string& bot, int row) {
  const view::Thread* thread = find_thread(view, bot);
  if (thread == nullptr || row < 0 || static_cast<std::size_t>(row) >= thread->items.size()) return {};
  const auto at = static_cast<std::size_t>(row);
  const auto& item = thread->items[at];
  const view::RowKind kind = view::row_kind(thread->items, at);
  std::string look(kind_name(kind, item.content));
  const orbrand_ipc::Bot* owner = find_bot(view, bot);
  if (kind == view::RowKind::ToolCall) {
    const auto line = view::tool_call_line(thread->items, at, results(*thread), owner, view.state().actions,
                                           orbrand_i18n::CURRENT.get());
    look += '|' + line.label + '|' + std::string(mark_name(line.mark)) + (line.running ? "|r" : "|");
  } else if (kind == view::RowKind::SavedFile) {
    look += last_saved(*thread) == at ? "|last" : "|";
  } else if (std::holds_alternative<model::User>(item.content)) {
    look += view::queued(owner, item) ? "|queued" : "|";
  }
  if (view.state().highlight && *view.state().highlight == item.id.to_string()) look += "|highlight";
  return look;
}

// Compares the remembered looks with the present ones and stores the new ones, so a change is
// reported once. A row is known here after data was asked for its RowKind. A row that has gone
// gives an empty look and is reported once too.
std::vector<int> ThreadRows::moved(const view::Orbrand& view, const std::string& bot) {
  std::vector<int> rows;
  for (auto shown = shown_.begin(); shown != shown_.end(); ++shown) {
    std::string now = look(view, bot, shown->first);
    if (now == shown->second) continue;
    shown->second = std::move(now);
    rows.push_back(shown->first);
  }
  return rows;
}

QVariant ThreadRows::streamed(const view::Orbrand& view, const std::string& bot, int role) {
  const view::Thread* thread = find_thread(view, bot);
  // The conditional makes a temporary string, a copy when there is a thread, and the reference
  // keeps it alive to the end of the method.
  const std::string& source = thread == nullptr ? std::string() : thread->streamed;
  if (source != streamed_source_ || (streamed_.text.empty() && !source.empty())) {
    streamed_source_ = source;
    streamed_ = markdown::to_html(source);
  }
  // The growing answer comes from the thread's streamed text and has no row number, so it gets a
  // kind of its own, final; roles not named here give an invalid value.
  switch (role) {
    case RowKind: return QStringLiteral("final");
    case StreamedHtml: return text(streamed_.text);
    case StreamedRich: return streamed_.rich;
    default: return {};
  }
}

QVariant ThreadRows::data(const view::Orbrand& view, const std::string& bot, int row, int role) {
  const view::Thread* thread = find_thread(view, bot);
  // A negative row is turned away before the cast, which would make a huge index out of -1.
  if (thread == nullptr || row < 0 || static_cast<std::size_t>(row) >= thread->items.size()) return {};
  const auto at = static_cast<std::size_t>(row);
  const auto& item = thread->items[at];
  const auto lang = orbrand_i18n::CURRENT.get();
  switch (role) {
    case RowKind: {
      // Every drawing asks for its kind first: the row is remembered with what it shows.
      shown_[row] = look(view, bot, row);
      return text(kind_name(view::row_kind(thread->items, at), item.content));
    }
    case Highlighted: return view.state().highlight && *view.state().highlight == item.id.to_string();
    case Queued: return view::queued(find_bot(view, bot), item);
    case Files: {
      const auto* user = std::get_if<model::User>(&item.content);
      // Rows that are not a user's give an empty list and not an invalid value, so QML can loop
      // over it.
      return user ? files_of(*user) : QVariantList();
    }
    case Html:
    case Rich: {
      const auto* answer = std::get_if<model::Assistant>(&item.content);
      if (answer == nullptr) return {};
      const auto& made = rendered(item, answer->text);
      // Both arms are wrapped in QVariant because a conditional needs one type and these two
      // differ.
      return role == Html ? QVariant(text(made.text)) : QVariant(made.rich);
    }
    case ToolIcon:
    case ToolLabel:
    case ToolArgument:
    case ToolMark:
    case ToolRunning: {
      if (!std::holds_alternative<model::ToolUse>(item.content)) return {};
      const auto line = view::tool_call_line(thread->items, at, results(*thread), find_bot(view, bot),
                                             view.state().actions, lang);
      switch (role) {
        case ToolIcon: return text(line.icon);
        case ToolLabel: return text(line.label);
        case ToolArgument: return line.argument ? text(*line.argument) : QString();
        case ToolMark: return text(mark_name(line.mark));
        default: return line.running;
      }
    }
    case SavedPath: {
      const auto* notice = std::get_if<model::Notice>(&item.content);
      const auto path = notice ? view::saved_file(notice->text) : std::nullopt;
      return path ? text(path->string()) : QString();
    }
    // With no saved file the optional is empty and equals no row, so the answer is false.
    case SavedLast: return last_saved(*thread) == at;
    case SummaryMark:
    case SummaryText: {
      const auto* summary = std::get_if<model::TurnSummary>(&item.content);
      if (summary == nullptr) return {};
      const auto line = view::summary_line(*summary, lang);
      return text(role == SummaryMark ? line.mark : line.text);
    }
    case IsError: {
      if (const auto* notice = std::get_if<model::Notice>(&item.content)) return notice->is_error;
      if (const auto* summary = std::get_if<model::TurnSummary>(&item.content)) return summary->is_error;
      return false;
    }
    case RuleReason:
    case RuleText:
    case Outcome: {
      const auto* rule = std::get_if<model::RuleProposal>(&item.content);
      if (rule == nullptr) return {};
      if (role == RuleReason) return text(rule->reason);
      if (role == RuleText) return text(rule->rule);
      if (!rule->outcome) return QString();
      // An undecided proposal has already returned an empty string; an outcome other than
      // Dismissed reads as kept.
      return *rule->outcome == model::RuleOutcome::Dismissed ? QStringLiteral("dismissed") : QStringLiteral("kept");
    }
    case RequestId: {
      // Approvals and questions carry their id in different places; other rows get an empty
      // string.
      if (const auto* approval = std::get_if<model::Approval>(&item.content)) return text(approval->request_id);
      if (const auto* question = std::get_if<model::Question>(&item.content)) {
        return text(question->request.request_id);
      }
      return QString();
    }
    default: return {};
  }
}

}  // namespace orbrand
