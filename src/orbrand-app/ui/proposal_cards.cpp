/*
 * Turns the window's state into maps for two cards: one explains a proposal, the other asks for a
 * confirmation. The models keep only the view and the id or row they stand for; face and card read
 * the state afresh on each call. A change of the view is passed on as changed, so that whoever
 * shows a card can read it again. The buttons look up their target again when pressed and hand it
 * to the why and confirmation functions.
 */
#include "orbrand_app/ui/proposal_cards.hpp"

#include <QVariantList>

#include <variant>

#include "orbrand_app/confirmation.hpp"
#include "orbrand_app/thread_items.hpp"
#include "orbrand_app/why.hpp"

namespace orbrand {
namespace {

namespace why = view::why;
namespace confirmation = view::confirmation;

QString qtext(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

QVariantList quoted(const why::Quote& quote) {
  QVariantList lines;
  lines.reserve(static_cast<qsizetype>(quote.size()));
  for (const auto& line : quote) lines.push_back(qtext(line));
  return lines;
}

QVariantList quotes(const std::vector<why::Quote>& list) {
  QVariantList out;
  for (const auto& quote : list) out.push_back(quoted(quote));
  return out;
}

// The question item at the row of the selected bot's thread, when it asks for a confirmation.
const tavik_agent_types::QuestionRequest* confirmation_at(const view::State& state, int row) {
  if (!state.selected || row < 0) return nullptr;
  const auto thread = state.threads.find(*state.selected);
  if (thread == state.threads.end()) return nullptr;
  const auto& items = thread->second.items;
  const auto at = static_cast<std::size_t>(row);
  // The kind is checked before the content is read as a Question, because std::get throws on any
  // other alternative.
  if (at >= items.size() || view::row_kind(items, at) != view::RowKind::Confirmation) return nullptr;
  // The pointer leads into the thread's own items, so it holds only until they are replaced.
  return &std::get<tavik_core::model::Question>(items[at].content).request;
}

}  // namespace

void WhyCardModel::set_view(ViewModel* view) {
  if (view == view_) return;
  // follow_ is the only link to the old view; dropping it by its handle leaves other connections
  // of this object alone.
  QObject::disconnect(follow_);
  view_ = view;
  if (view_) follow_ = QObject::connect(view_, &ViewModel::changed, this, &WhyCardModel::changed);
  emit viewChanged();
  emit changed();
}

void WhyCardModel::set_proposal_id(const QString& id) {
  if (id == proposal_id_) return;
  proposal_id_ = id;
  emit viewChanged();
  emit changed();
}

// An empty map means that there is no view or that the state has no entry for this proposal. A map
// with just ready set to false means that there is an entry but the face is not ready. The other
// keys exist only when ready is true, which replay and proof check first.
QVariantMap WhyCardModel::face() const {
  if (!view_) return {};
  const view::State& state = view_->view().state();
  const std::string id = proposal_id_.toStdString();
  const auto slot = state.explanations.find(id);
  if (slot == state.explanations.end()) return {};
  // The card's class and whether the proposal was decided come from the window's proposal.
  std::optional<orbrand_policy::ActionClass> klass;
  bool decided = false;
  if (const auto held = state.actions.find(id); held != state.actions.end()) {
    klass = held->second.klass;
    // Pending and Simulated count as undecided, any other status as decided. When the window does
    // not hold the proposal, klass stays empty and decided stays false.
    decided = held->second.status != orbrand_ipc::ActionStatus::Pending &&
              held->second.status != orbrand_ipc::ActionStatus::Simulated;
  }
  const auto notice = state.notices.find(id);
  // The entry may exist before it has an explanation in it, and a notice is optional; a null
  // pointer stands for each of the two when absent.
  const why::Face shown = why::face(slot->second ? &*slot->second : nullptr, klass, decided,
                                    notice != state.notices.end() ? &notice->second : nullptr,
                                    orbrand_i18n::CURRENT.get(), base::local_zone());
  if (!shown.ready) return {{QStringLiteral("ready"), false}};
  QVariantList steps;
  steps.reserve(static_cast<qsizetype>(shown.steps.size()));
  for (const auto& step : shown.steps) {
    steps.push_back(QVariantMap{{QStringLiteral("time"), qtext(step.time)},
                                {QStringLiteral("tool"), qtext(step.tool)},
                                {QStringLiteral("failed"), step.failed},
                                {QStringLiteral("detail"), qtext(step.detail)}});
  }
  return {
      {QStringLiteral("ready"), true},
      {QStringLiteral("action"), qtext(shown.action)},
      {QStringLiteral("started"), qtext(shown.started.text)},
      {QStringLiteral("startedQuote"), shown.started.detail ? quoted(*shown.started.detail) : QVariantList()},
      {QStringLiteral("asked"), quotes(shown.asked)},
      {QStringLiteral("steps"), steps},
      {QStringLiteral("said"), quotes(shown.said)},
      {QStringLiteral("rule"), qtext(shown.rule)},
      {QStringLiteral("changed"), shown.changed ? qtext(*shown.changed) : QString()},
      {QStringLiteral("auditIntact"), shown.audit_intact},
      {QStringLiteral("audit"), qtext(shown.audit)},
      {QStringLiteral("replay"), shown.replay},
      {QStringLiteral("proof"), shown.proof},
      {QStringLiteral("below"), qtext(shown.below)},
  };
}

// Takes the id from the face's action entry, not from proposal_id_, and does nothing while the
// face is not ready.
void WhyCardModel::replay() {
  if (!view_) return;
  // The buttons act on the explanation's proposal.
  const QVariantMap shown = face();
  if (shown.value(QStringLiteral("ready")).toBool())
    why::replay(view_->view(), shown.value(QStringLiteral("action")).toString().toStdString());
}

// Works as replay does: the face is built again at the press, so the id belongs to the explanation
// as it stands now.
void WhyCardModel::proof() {
  if (!view_) return;
  const QVariantMap shown = face();
  if (shown.value(QStringLiteral("ready")).toBool())
    why::proof(view_->view(), shown.value(QStringLiteral("action")).toString().toStdString());
}

void ConfirmationCardModel::set_view(ViewModel* view) {
  if (view == view_) return;
  QObject::disconnect(follow_);
  view_ = view;
  if (view_) follow_ = QObject::connect(view_, &ViewModel::changed, this, &ConfirmationCardModel::changed);
  emit viewChanged();
  emit changed();
}

// The row is an index into the selected bot's thread, so the same row may mean another item once
// the selection or the thread changes; card looks it up each time.
void ConfirmationCardModel::set_row(int row) {
  if (row == row_) return;
  row_ = row;
  emit viewChanged();
  emit changed();
}

QVariantMap ConfirmationCardModel::card() const {
  if (!view_) return {};
  const view::State& state = view_->view().state();
  const auto* question = confirmation_at(state, row_);
  // The map is empty when the row is out of range or its item is not a confirmation.
  if (question == nullptr) return {};
  const auto shown = confirmation::card(*question, state.actions, state.closed_cards.contains(question->request_id),
                                        orbrand_i18n::CURRENT.get());
  QVariantList lines;
  for (const auto& line : shown.lines) lines.push_back(qtext(line));
  return {{QStringLiteral("requestId"), qtext(shown.request_id)},
          {QStringLiteral("title"), qtext(shown.title)},
          {QStringLiteral("header"), qtext(shown.header)},
          {QStringLiteral("lines"), lines},
          {QStringLiteral("open"), shown.open},
          {QStringLiteral("declined"), shown.declined},
          {QStringLiteral("status"), qtext(shown.status)},
          {QStringLiteral("confirm"), qtext(shown.confirm)}};
}

// The question is looked up again at the press, so an answer to a row that no longer asks for a
// confirmation does nothing.
void ConfirmationCardModel::answer(bool yes) {
  if (!view_) return;
  const auto* question = confirmation_at(view_->view().state(), row_);
  if (question == nullptr) return;
  // Copies: deciding renders, which may replace the thread's items.
  const std::string request_id = question->request_id;
  const base::json::Value input = question->input;
  confirmation::confirm(view_->view(), request_id, input, yes);
}

}  // namespace orbrand
