/*
 * Turns the shared view state into three list models for QML: the bots, the proposals waiting for
 * an answer, and the selected bot's thread. A sync call takes a record of what changed, brings the
 * rows in step and tells Qt which of them to read again. The bot and proposal lists hold just an
 * ordered row of string keys and look the content up in the state when data() is asked, so a key
 * whose object is gone yields an empty value. The thread model holds a row count instead of keys,
 * and its last row is no item but the running end of the thread, with streamed text and activity.
 * Rows change between Qt's begin and end calls, so rowCount() and data() agree with what the views
 * were told.
 */
#include "orbrand_app/ui/list_models.hpp"

#include <algorithm>
#include <unordered_set>

#include "orbrand_app/opener.hpp"
#include "orbrand_app/rows.hpp"
#include "orbrand_app/sidebar.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/names.hpp"

namespace orbrand {
namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// What a thread row shows of an item's content: its own text where it has one.
QString item_text(const tavik_core::model::ItemContent& content) {
  using namespace tavik_core::model;
  if (const auto* user = std::get_if<User>(&content)) return text(user->text);
  if (const auto* assistant = std::get_if<Assistant>(&content)) return text(assistant->text);
  if (const auto* notice = std::get_if<Notice>(&content)) return text(notice->text);
  // Other kinds of content have no text of their own here and give a null string.
  return {};
}

// Returns a pointer into the state's own bot list, so it holds just until that list changes. Null
// means no listed bot has the id, which callers must check.
const orbrand_ipc::Bot* find_bot(const view::Orbrand& view, const std::string& id) {
  for (const auto& bot : view.state().bots) {
    if (bot.id == id) return &bot;
  }
  return nullptr;
}

// A bot without activity yet is dated by its creation. The text depends on view.now(), so it can
// change while the bot itself does not, which is why BotListModel::sync compares texts.
std::string when_of(const view::Orbrand& view, const orbrand_ipc::Bot& bot) {
  return view::when(bot.last_activity_at.value_or(bot.created_at), view.now(), orbrand_i18n::CURRENT.get());
}

std::string second_line_of(const view::Orbrand& view, const orbrand_ipc::Bot& bot) {
  return view::second_line(bot, view.activity_line(bot), orbrand_i18n::CURRENT.get());
}

}  // namespace

// A flat list: Qt asks with a valid parent for the children of a row, and there are none.
int KeyedListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(keys_.size());
}

// The sign is tested before the cast, as a negative row would turn into a huge unsigned number.
// The pointer goes into keys_ and is void after the next follow().
const std::string* KeyedListModel::key(const QModelIndex& index) const {
  if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= keys_.size()) return nullptr;
  return &keys_[static_cast<std::size_t>(index.row())];
}

// Turns keys_ into wanted step by step, then tells which surviving rows need a repaint. The
// positions of a step are used on the list as the earlier steps left it, so the steps must run in
// the order given. The changed keys are looked up last, when the row numbers are final.
void KeyedListModel::follow(const std::vector<std::string>& wanted, const std::vector<std::string>& changed, bool all) {
  for (const auto& op : view::row_ops(keys_, wanted)) {
    const int at = static_cast<int>(op.at);
    // Qt wants the last row included: at 2 with a count of 3 gives rows 2 to 4. The erase and
    // insert ranges below exclude their end, hence their last + 1.
    const int last = static_cast<int>(op.at + op.count) - 1;
    switch (op.kind) {
      case view::RowOp::Kind::Remove:
        beginRemoveRows(QModelIndex(), at, last);
        keys_.erase(keys_.begin() + at, keys_.begin() + last + 1);
        endRemoveRows();
        break;
      case view::RowOp::Kind::Insert:
        beginInsertRows(QModelIndex(), at, last);
        // The new keys are copied from the same positions in wanted that they take in keys_, so an
        // insert step must name final positions.
        keys_.insert(keys_.begin() + at, wanted.begin() + at, wanted.begin() + last + 1);
        endInsertRows();
        break;
      case view::RowOp::Kind::Move: {
        const int to = static_cast<int>(op.to);
        // Qt counts the destination with the row still in its old place, while the insert below
        // counts it with the row taken out. Both agree for a move towards the top: from 4 to 1 the
        // destination is 1 either way. The steps must therefore not move a row down.
        beginMoveRows(QModelIndex(), at, at, QModelIndex(), to);
        std::string moved = std::move(keys_[op.at]);
        keys_.erase(keys_.begin() + at);
        keys_.insert(keys_.begin() + to, std::move(moved));
        endMoveRows();
        break;
      }
    }
  }
  // With no rows the range below would end at row -1.
  if (keys_.empty()) return;
  if (all) {
    emit dataChanged(index(0), index(static_cast<int>(keys_.size()) - 1));
    return;
  }
  if (changed.empty()) return;
  // Keys that are not listed match no row and are passed over; a key named twice is told once.
  const std::unordered_set<std::string> touched(changed.begin(), changed.end());
  for (std::size_t row = 0; row < keys_.size(); ++row) {
    if (touched.count(keys_[row]) != 0) emit dataChanged(index(static_cast<int>(row)), index(static_cast<int>(row)));
  }
}

// When the bots changed, follow() tells the whole list, and the loop after it just records the
// texts. Otherwise the loop finds the rows whose time or second line moved.
void BotListModel::sync(const view::Changes& changes) {
  // The filter follows the search text at once, so the rows are worked out on every render.
  follow(view::listed_bots(view_.state()), {}, changes.bots);
  // The time texts and a running bot's line move with the clock and the language: only the rows
  // whose texts changed are told.
  std::unordered_map<std::string, std::string> shown;
  shown.reserve(keys_.size());
  for (std::size_t row = 0; row < keys_.size(); ++row) {
    const orbrand_ipc::Bot* bot = find_bot(view_, keys_[row]);
    // A bot missing here gets no entry, so its row counts as changed once it can be read again.
    if (bot == nullptr) continue;
    // Both texts are joined into one string, so a single comparison covers the When and SecondLine
    // roles.
    std::string texts = when_of(view_, *bot);
    texts += '\n';
    texts += second_line_of(view_, *bot);
    const auto before = shown_.find(keys_[row]);
    if (!changes.bots && (before == shown_.end() || before->second != texts)) {
      emit dataChanged(index(static_cast<int>(row)), index(static_cast<int>(row)), {When, SecondLine});
    }
    shown.emplace(keys_[row], std::move(texts));
  }
  // Replacing the whole map also drops the texts of bots that are no longer listed.
  shown_ = std::move(shown);
}

// Reads the state at the moment of asking, not a copy from the last sync. A key whose bot has
// since gone gives an empty value.
QVariant BotListModel::data(const QModelIndex& index, int role) const {
  const std::string* id = key(index);
  if (id == nullptr) return {};
  const orbrand_ipc::Bot* bot = find_bot(view_, *id);
  if (bot == nullptr) return {};
  switch (role) {
    case Id: return text(bot->id);
    case Qt::DisplayRole:
    case Name: return text(orbrand_ipc::shown_name(bot->name));
    case BotRole: return text(bot->role);
    case Color: return bot->color;
    case Status: return text(orbrand_ipc::wire_name(bot->status));
    case LastLine: return bot->last_line ? text(*bot->last_line) : QString();
    case Pending: return bot->pending;
    case AvatarColor: return text(view::avatar_color(bot->color));
    case Letter: return text(view::avatar_letter(bot->name));
    case Running: return bot->status == orbrand_ipc::BotStatus::Running;
    case Failed: return bot->status == orbrand_ipc::BotStatus::Failed;
    // The same helpers feed the comparison in sync(), so a row is told exactly when this text or
    // the second line differs from the one recorded.
    case When: return text(when_of(view_, *bot));
    case SecondLine: return text(second_line_of(view_, *bot));
    default: return {};
  }
}

QHash<int, QByteArray> BotListModel::roleNames() const {
  return {{Id, "botId"},           {Name, "name"},       {BotRole, "role"},     {Color, "color"},
          {Status, "status"},      {LastLine, "lastLine"}, {Pending, "pending"}, {AvatarColor, "avatarColor"},
          {Letter, "letter"},      {Running, "running"}, {Failed, "failed"},    {When, "when"},
          {SecondLine, "secondLine"}};
}

namespace {

// Proposal ids never hold this control character; a header's key is the mark, its case, the mark
// and its count.
constexpr std::string_view case_mark = "\x1f";

// Case "c7" with 3 proposals gives the mark, "c7", the mark and "3". Since the count is part of
// the key, a changed count makes follow() replace the header row.
std::string case_key(const std::string& case_id, std::size_t count) {
  return std::string(case_mark) + case_id + std::string(case_mark) + std::to_string(count);
}

}  // namespace

// Leaves the rows alone unless actions changed. An entry without an action becomes a case header,
// others go by their action's id.
void ProposalListModel::sync(const view::Changes& changes) {
  if (!changes.actions) return;
  std::vector<std::string> wanted;
  for (const auto& row : view::approval::queue_rows(view::pending(view_.state().actions)))
    wanted.push_back(row.action ? row.action->id : case_key(row.case_id, row.count));
  follow(wanted, changes.action_ids, changes.all_actions);
}

QVariant ProposalListModel::data(const QModelIndex& index, int role) const {
  const std::string* id = key(index);
  if (id == nullptr) return {};
  // The leading mark tells a header from a proposal, so this test must come before the lookup
  // among the actions.
  if (id->starts_with(case_mark)) {
    // A header's key holds its case and its count, so a new count is a new row.
    const std::size_t split = id->rfind(case_mark);
    switch (role) {
      case RowKind: return QStringLiteral("case");
      // For case "c7" and count 3 the second mark is at position 3, so two characters are taken
      // from position 1, giving "c7", and the count is read from position 4.
      case CaseId: return text(std::string_view(*id).substr(case_mark.size(), split - case_mark.size()));
      case Count: return std::stoi(id->substr(split + case_mark.size()));
      default: return {};
    }
  }
  // The action may have left the state since the last sync; its row then reads as empty.
  const auto found = view_.state().actions.find(*id);
  if (found == view_.state().actions.end()) return {};
  const orbrand_ipc::Action& action = found->second;
  switch (role) {
    case Id: return text(action.id);
    case Bot: return text(action.bot);
    case Tool: return text(action.tool);
    case Qt::DisplayRole:
    case Title: return text(action.proposal.title);
    case Body: return text(action.proposal.body);
    case CreatedAt: return text(action.created_at.to_rfc3339());
    case RowKind: return QStringLiteral("proposal");
    case CaseId: return text(action.case_id.value_or(std::string()));
    case Count: return 0;
    default: return {};
  }
}

QHash<int, QByteArray> ProposalListModel::roleNames() const {
  return {{Id, "proposalId"}, {Bot, "bot"},           {Tool, "tool"},      {Title, "title"}, {Body, "body"},
          {CreatedAt, "createdAt"}, {RowKind, "rowKind"}, {CaseId, "caseId"}, {Count, "count"}};
}

// Works in a fixed order: a reset ends the call, otherwise new rows are inserted first, so that
// the row numbers told afterwards fit the longer list.
void ThreadModel::sync(const view::Changes& changes) {
  const view::ListSync done = view_.sync_list();
  const auto& state = view_.state();
  // The second condition covers a selection that was cleared while rows are still shown: the list
  // is emptied.
  if (done.kind == view::ListSync::Kind::Reset || (!state.selected && rows_ != 0)) {
    // Another bot, or a new first page: the rows are made anew.
    beginResetModel();
    cells_.clear();
    bot_ = state.selected.value_or(std::string());
    // The count of a reset includes the closing row, as data() treats rows_ - 1 as the thread's
    // end.
    rows_ = state.selected ? static_cast<int>(done.count) : 0;
    endResetModel();
    return;
  }
  if (done.kind == view::ListSync::Kind::Insert && rows_ > 0) {
    // New items go in before the last row, which stays the thread's end.
    const int at = rows_ - 1;
    // With 5 rows and 2 new items, rows 4 and 5 are inserted and the end moves from row 4 to row
    // 6.
    beginInsertRows(QModelIndex(), at, at + static_cast<int>(done.count) - 1);
    rows_ += static_cast<int>(done.count);
    endInsertRows();
  }
  cells_.next_render();
  if (rows_ == 0) return;
  // Rows drawn whose look moved without their item changing: a result came, the run ended, a
  // saved file went away, a jump highlighted an item.
  for (const int row : cells_.moved(view_, bot_)) {
    // Skips the closing row and whatever lies past it; that row is told separately at the end.
    if (row + 1 >= rows_) continue;
    emit dataChanged(index(row), index(row));
  }
  for (const auto& [bot, item] : changes.items) {
    if (bot != bot_ || item + 1 >= static_cast<std::size_t>(rows_)) continue;
    const QModelIndex changed = index(static_cast<int>(item));
    emit dataChanged(changed, changed);
  }
  // The last row's activity moves with the clock; it is told only when its texts changed.
  std::string activity;
  // Stays empty when the bot is gone or has no activity, so an activity that ends also counts as a
  // change.
  if (const orbrand_ipc::Bot* bot = find_bot(view_, bot_)) {
    if (const auto line = view_.activity_line(*bot)) {
      activity = line->text + '\n' + view::activity_counts(*line, orbrand_i18n::CURRENT.get());
    }
  }
  const bool activity_moved = activity != activity_shown_;
  activity_shown_ = std::move(activity);
  if (activity_moved ||
      std::find(changes.streamed.begin(), changes.streamed.end(), bot_) != changes.streamed.end()) {
    const QModelIndex last = index(rows_ - 1);
    emit dataChanged(last, last);
  }
}

int ThreadModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

// Answers in order: roles valid on each row, the cells' roles, the closing row, then the items.
// This model's own roles must lie below ThreadRows::first_role, or the cells would take them.
QVariant ThreadModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rows_) return {};
  const auto& threads = view_.state().threads;
  const auto thread = threads.find(bot_);
  const bool last = index.row() == rows_ - 1;
  if (role == Last) return last;
  if (role == BotId) return text(bot_);
  if (role >= ThreadRows::first_role) {
    return last ? cells_.streamed(view_, bot_, role) : cells_.data(view_, bot_, index.row(), role);
  }
  if (last) {
    if (role == Streamed) return thread == threads.end() ? QString() : text(thread->second.streamed);
    const orbrand_ipc::Bot* bot = find_bot(view_, bot_);
    const auto line = bot != nullptr ? view_.activity_line(*bot) : std::nullopt;
    switch (role) {
      case Activity: return line.has_value();
      case ActivityText: return line ? text(line->text) : QString();
      case ActivityCounts: return line ? text(view::activity_counts(*line, orbrand_i18n::CURRENT.get())) : QString();
      // Alternates with the elapsed count: 7 is dim, 8 is not.
      case ActivityDim: return line && line->elapsed % 2 != 0;
      default: return {};
    }
  }
  // rows_ dates from the last sync, so the items may be fewer by now.
  if (thread == threads.end() || static_cast<std::size_t>(index.row()) >= thread->second.items.size()) return {};
  const auto& item = thread->second.items[static_cast<std::size_t>(index.row())];
  switch (role) {
    case ItemId: return text(item.id.to_string());
    case Seq: return static_cast<qlonglong>(item.seq);
    // The tag is found by the variant's index, so the order of the tags must match the order of
    // the content types.
    case Kind: return text(base::json::describe<tavik_core::model::ItemContent>.tags[item.content.index()]);
    case Qt::DisplayRole:
    case Text: return item_text(item.content);
    default: return {};
  }
}

void ThreadModel::reveal(const QString& path) const { opener::reveal(path.toStdString()); }
void ThreadModel::openFile(const QString& path) const { opener::open_path(path.toStdString()); }
void ThreadModel::openLink(const QString& url) const { opener::open_url(url.toStdString()); }

// The cells' names come first and this model's are added to them; for a shared role number the
// name given here would win.
QHash<int, QByteArray> ThreadModel::roleNames() const {
  QHash<int, QByteArray> names = ThreadRows::role_names();
  names.insert({{ItemId, "itemId"},     {Seq, "seq"},
          {Kind, "kind"},         {Text, "text"},
          {Last, "last"},         {Streamed, "streamed"},
          {Activity, "activity"}, {ActivityText, "activityText"},
          {ActivityCounts, "activityCounts"}, {ActivityDim, "activityDim"},
          {BotId, "botId"}});
  return names;
}

}  // namespace orbrand
