/*
 * Turns the case part of the view's state into Qt lists and maps, and passes user input on cases
 * back to the case functions. Data comes in through refresh(), which ViewModel::changed runs and
 * which rebuilds rows_ and page_ from nothing before emitting changed(). The input texts, the note
 * error, show_closed() and buttons() are read from the view's state at the moment of the call
 * instead. The input methods do not edit rows_ or page_ themselves. Those that act on the open
 * case take its id from page_, so they do nothing until a refresh has filled it.
 */
#include "orbrand_app/ui/cases_model.hpp"

#include "orbrand_app/cases.hpp"
#include "orbrand_app/sidebar.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/names.hpp"

namespace orbrand {
namespace {

namespace cases = view::cases;

// The length is passed along because a string_view need not end in a null byte.
QString qtext(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// The middle-dotted line under an entry or a decided proposal.
QString dotted(const std::string& who, const std::string& when) { return qtext(who + " · " + when); }

}  // namespace

// Setting the same view again does nothing, not even a refresh. The old connection is cut before
// the new one is made, so the former view can no longer trigger refresh(). A null view still
// refreshes, which empties the model and tells its listeners.
void CasesModel::set_view(ViewModel* view) {
  if (view == view_) return;
  QObject::disconnect(follow_);
  view_ = view;
  if (view_) follow_ = QObject::connect(view_, &ViewModel::changed, this, &CasesModel::refresh);
  refresh();
}

void CasesModel::refresh() {
  // Both are emptied before the view is looked at, so a missing view or a closed page leaves
  // nothing behind. An empty page_ is also how toggleStatus(), addMember(), removeMember() and
  // exportCase() know that no case is open.
  rows_.clear();
  page_.clear();
  if (view_) {
    const view::Orbrand& view = view_->view();
    const view::State& state = view.state();
    const auto lang = orbrand_i18n::CURRENT.get();
    const auto now = view.now();
    const auto bots = cases::bots_by_id(state.bots);
    // Both point into the state and are only used during this call. The detail needs two things, a
    // case view and a detail within it; if either is absent the list is still built but page_
    // stays empty.
    const auto* open = state.case_view ? &*state.case_view : nullptr;
    const auto* detail = open && open->detail ? &*open->detail : nullptr;
    for (const auto& c : state.cases) {
      QVariantList members;
      for (const auto& member : c.members) {
        const auto bot = bots.find(member);
        // A member with no known bot gets no avatar, so a row can show fewer members than the case
        // has. The page below keeps such members and shows their id as the name.
        if (bot == bots.end()) continue;
        members.push_back(QVariantMap{{QStringLiteral("color"), qtext(view::avatar_color(bot->second->color))},
                                      {QStringLiteral("letter"), qtext(view::avatar_letter(bot->second->name))}});
      }
      // A row counts as shown when its id is that of the loaded detail: with the detail of "c2" at
      // hand only rows with that id are marked, and with no detail none are.
      rows_.push_back(QVariantMap{{QStringLiteral("id"), qtext(c.id)},
                                  {QStringLiteral("title"), qtext(orbrand_ipc::shown_name(c.title))},
                                  {QStringLiteral("closed"), c.status == orbrand_ipc::CaseStatus::Closed},
                                  {QStringLiteral("shown"), detail != nullptr && detail->case_.id == c.id},
                                  {QStringLiteral("members"), members},
                                  {QStringLiteral("when"), qtext(view::when(c.updated_at, now, lang))}});
    }
    if (detail != nullptr) {
      const cases::Page page = cases::derive(*detail, state.actions, state.bots);
      const auto& c = detail->case_;
      // Falls back to the id itself, so a member whose bot is unknown can still be seen and
      // removed by id.
      const auto name = [&](const std::string& id) {
        const auto bot = bots.find(id);
        return qtext(bot != bots.end() ? bot->second->name : id);
      };
      QVariantList waiting, members, others, facts, documents, decided, notes;
      // Waiting proposals travel as bare ids, unlike the other lists, which carry their texts with
      // them.
      for (const auto* action : page.waiting) waiting.push_back(qtext(action->id));
      for (const auto& id : page.members)
        members.push_back(QVariantMap{{QStringLiteral("id"), qtext(id)}, {QStringLiteral("name"), name(id)}});
      for (const auto& id : page.others)
        others.push_back(QVariantMap{{QStringLiteral("id"), qtext(id)}, {QStringLiteral("name"), name(id)}});
      for (const auto* fact : page.facts) {
        // A fact without a key and one with an empty key look the same from here on: both give an
        // empty string.
        facts.push_back(QVariantMap{{QStringLiteral("key"), qtext(fact->key.value_or(std::string()))},
                                    {QStringLiteral("text"), qtext(fact->text)},
                                    {QStringLiteral("who"), qtext(cases::who(fact->bot, bots, lang))}});
      }
      for (const auto* document : page.documents) {
        // The number goes out as decimal text, so 42 becomes "42". The name is derived from the
        // document's text, while the path is that text unchanged.
        documents.push_back(QVariantMap{{QStringLiteral("id"), QString::number(document->id)},
                                        {QStringLiteral("name"), qtext(cases::document_name(document->text))},
                                        {QStringLiteral("path"), qtext(document->text)},
                                        {QStringLiteral("who"), qtext(cases::who(document->bot, bots, lang))}});
      }
      for (const auto* action : page.decided) {
        const std::string by = cases::who(action->bot, bots, lang);
        // The line takes the time of the decision, or the creation time when none is recorded. The
        // status label is looked up by wire name: a name "x" asks for the key
        // "app.cases.status.x", so each status that can end up here needs its own translation.
        decided.push_back(QVariantMap{
            {QStringLiteral("id"), qtext(action->id)},
            {QStringLiteral("title"), qtext(action->proposal.title)},
            {QStringLiteral("line"), dotted(by, view::when(action->decided_at.value_or(action->created_at), now, lang))},
            {QStringLiteral("status"),
             qtext(orbrand_i18n::lookup(lang, "app.cases.status." + std::string(orbrand_ipc::wire_name(action->status))))}});
      }
      // Here "status" is a flag telling status entries from other notes, not a label as in the
      // decided list above.
      for (const auto* note : page.notes) {
        notes.push_back(QVariantMap{{QStringLiteral("text"), qtext(note->text)},
                                    {QStringLiteral("line"), dotted(cases::who(note->bot, bots, lang),
                                                                    view::when(note->created_at, now, lang))},
                                    {QStringLiteral("status"), note->kind == orbrand_ipc::CaseEntryKind::Status}});
      }
      const bool closed = c.status == orbrand_ipc::CaseStatus::Closed;
      // "closed" holds the state, whereas "status" holds the label for leaving it: a closed case
      // gets the reopen text and any other the close text. toggleStatus() reads "closed" and "id"
      // back, so those two keys must keep their names and types.
      page_ = {
          {QStringLiteral("id"), qtext(c.id)},
          {QStringLiteral("title"), qtext(orbrand_ipc::shown_name(c.title))},
          {QStringLiteral("closed"), closed},
          {QStringLiteral("since"),
           qtext(orbrand_i18n::format(lang, "app.cases.since",
                                      {{"when", view::when(c.created_at, now, lang)},
                                       {"by", cases::who(c.opened_by, bots, lang)}}))},
          {QStringLiteral("status"), qtext(orbrand_i18n::lookup(lang, closed ? "app.cases.reopen" : "app.cases.close"))},
          {QStringLiteral("waiting"), waiting},
          {QStringLiteral("waitingTitle"),
           qtext(orbrand_i18n::format(lang, "app.cases.waiting", {{"count", static_cast<std::uint64_t>(page.waiting.size())}}))},
          {QStringLiteral("members"), members},
          {QStringLiteral("others"), others},
          {QStringLiteral("facts"), facts},
          {QStringLiteral("documents"), documents},
          {QStringLiteral("decided"), decided},
          {QStringLiteral("notes"), notes},
      };
    }
  }
  // Raised before the signal, so a listener already reads the new number. Both happen on every
  // refresh, even when the content came out the same or the view is null.
  ++revision_;
  emit changed();
}

// Without a view or a case view the answer is false.
bool CasesModel::show_closed() const {
  return view_ && view_->view().state().case_view && view_->view().state().case_view->show_closed;
}

// Each use defines one getter that reads a field of a text input in the case view, and gives an
// empty string when there is no view or no case view. Reading the state directly keeps the text
// independent of when page_ was last built.
#define CASES_INPUT(getter, member, field)                               \
  QString CasesModel::getter() const {                                   \
    if (!view_ || !view_->view().state().case_view) return {};          \
    return qtext(view_->view().state().case_view->member.field);        \
  }
CASES_INPUT(title, title_input, text)
CASES_INPUT(title_placeholder, title_input, placeholder)
CASES_INPUT(note, note_input, text)
CASES_INPUT(note_placeholder, note_input, placeholder)
#undef CASES_INPUT

QString CasesModel::note_error() const {
  // No error and an empty error both come out as an empty string.
  if (!view_ || !view_->view().state().case_view) return {};
  return qtext(view_->view().state().case_view->note_error.value_or(std::string()));
}

// Without a view the map is empty, so its keys are missing rather than false.
QVariantMap CasesModel::buttons(const QString& case_id, int count) const {
  if (!view_) return {};
  // A negative count is taken as 0; cast directly, -1 would wrap round to the largest std::size_t.
  const auto shown = cases::case_buttons(view_->view().state().confirm_case, case_id.toStdString(),
                                         count < 0 ? 0 : static_cast<std::size_t>(count), orbrand_i18n::CURRENT.get());
  return {{QStringLiteral("shown"), shown.shown},
          {QStringLiteral("armed"), shown.armed},
          {QStringLiteral("approve"), qtext(shown.approve)},
          {QStringLiteral("reject"), qtext(shown.reject)}};
}

// Works on the id it is given, which need not be that of the open case.
void CasesModel::decideCase(const QString& case_id, bool approve) {
  if (view_) cases::decide_case(view_->view(), case_id.toStdString(), approve);
}
void CasesModel::openCase(const QString& case_id) {
  if (view_) cases::open_case(view_->view(), case_id.toStdString());
}
void CasesModel::pick(const QString& case_id) {
  if (view_) cases::pick_case(view_->view(), case_id.toStdString());
}
void CasesModel::newCase() {
  if (view_) cases::new_case(view_->view());
}
void CasesModel::toggleClosed() {
  if (view_) cases::toggle_closed(view_->view());
}
void CasesModel::titleTyped(const QString& text) {
  if (view_) cases::title_typed(view_->view(), text.toStdString());
}
void CasesModel::noteTyped(const QString& text) {
  if (view_) cases::note_typed(view_->view(), text.toStdString());
}
void CasesModel::writeNote() {
  if (view_) cases::write_note(view_->view());
}
// The new status is the opposite of what page_ recorded at the last refresh: "closed" true sends
// Open, false sends Closed. The two member fields stay unset, so the update carries the status
// alone.
void CasesModel::toggleStatus() {
  if (!view_ || page_.isEmpty()) return;
  const bool closed = page_.value(QStringLiteral("closed")).toBool();
  cases::update_case(view_->view(), page_.value(QStringLiteral("id")).toString().toStdString(),
                     {.status = closed ? orbrand_ipc::CaseStatus::Open : orbrand_ipc::CaseStatus::Closed,
                      .add_member = std::nullopt,
                      .remove_member = std::nullopt});
}
// Carries only the member to add; the status and the removal stay unset. The case is the one page_
// describes.
void CasesModel::addMember(const QString& bot) {
  if (!view_ || page_.isEmpty()) return;
  cases::update_case(view_->view(), page_.value(QStringLiteral("id")).toString().toStdString(),
                     {.status = std::nullopt, .add_member = bot.toStdString(), .remove_member = std::nullopt});
}
// The counterpart of addMember(), with only the removal set.
void CasesModel::removeMember(const QString& bot) {
  if (!view_ || page_.isEmpty()) return;
  cases::update_case(view_->view(), page_.value(QStringLiteral("id")).toString().toStdString(),
                     {.status = std::nullopt, .add_member = std::nullopt, .remove_member = bot.toStdString()});
}
// The check on page_ keeps an empty id from being passed on when no case is open.
void CasesModel::exportCase() {
  if (view_ && !page_.isEmpty()) cases::export_case(view_->view(), page_.value(QStringLiteral("id")).toString().toStdString());
}
void CasesModel::openDocument(const QString& path) {
  if (view_) cases::open_document(view_->view(), path.toStdString());
}

}  // namespace orbrand
