/*
 * Turns an approval into a flat map that QML can draw, and hands each press on a card to the
 * approval functions. card() looks up the held action, or else the input kept in the bot's thread,
 * and face() builds the map from that, the current language and the local time zone. No card is
 * cached: when the view reports a change, revision_ goes up, changed() is emitted and the maps
 * have to be asked for again. Until a view is set, presses do nothing.
 */
#include "orbrand_app/ui/approval_cards.hpp"

#include <QVariantList>

#include <variant>

#include "orbrand_app/approval.hpp"
#include "orbrand_app/sidebar.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/names.hpp"

namespace orbrand {
namespace {

namespace approval = view::approval;

QString qtext(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// The input of the thread's approval item that carries the proposal, when the bot's thread has one.
const base::json::Value* thread_input(const view::State& state, const std::string& bot, const std::string& id) {
  if (bot.empty()) return nullptr;
  const auto thread = state.threads.find(bot);
  if (thread == state.threads.end()) return nullptr;
  for (const auto& item : thread->second.items) {
    // Thread items hold different kinds of content; get_if gives null for the other kinds, which
    // the next line skips.
    const auto* card = std::get_if<tavik_core::model::Approval>(&item.content);
    if (card != nullptr && card->request_id == id) return &card->input;
  }
  return nullptr;
}

}  // namespace

void ApprovalCards::set_view(ViewModel* view) {
  if (view == view_) return;
  // Without this the old view would go on raising revision_ and redrawing the cards after it had
  // been replaced.
  if (view_) disconnect(view_, nullptr, this, nullptr);
  view_ = view;
  if (view_) {
    QObject::connect(view_, &ViewModel::changed, this, [this] {
      // Raised before the signal, so a slot that runs on changed() already finds the new number.
      ++revision_;
      emit changed();
    });
  }
  // Later, not now: a face binding being evaluated may be what set the view, and a change
  // reported inside it would be taken for a binding loop and dropped.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // The lambda reads no captured view, so after two quick calls of set_view both queued runs
        // announce the latest one. It also runs when the view is cleared, which lets the cards
        // fall back to the unknown face. If this object is destroyed first, Qt drops the call.
        ++revision_;
        emit changed();
      },
      Qt::QueuedConnection);
}

QVariantMap ApprovalCards::card(const QString& qid, const QString& qbot) const {
  // Before the view is set the card draws as one the view does not know.
  if (!view_) return face(nullptr, {}, {}, base::Instant::now());
  const view::Orbrand& view = view_->view();
  const view::State& state = view.state();
  const std::string id = qid.toStdString();
  // The held action wins. The thread is searched only when the state has no action under this id,
  // and then the card shows the proposal but reports known as false.
  const auto held = state.actions.find(id);
  const orbrand_ipc::Action* action = held != state.actions.end() ? &held->second : nullptr;
  return face(action, approval::shown_proposal(action, action ? nullptr : thread_input(state, qbot.toStdString(), id)),
              approval::card(view, id), view.now());
}

// Works from its arguments and not from view_, so card() can call it before there is a view. A
// null action is a normal input here, and each read of its fields must stay behind a null check.
QVariantMap ApprovalCards::face(const orbrand_ipc::Action* action, const orbrand_ipc::Proposal& proposal,
                                const view::approval::CardContext& context, base::Instant now) {
  const auto lang = orbrand_i18n::CURRENT.get();
  // The one now goes to the controls, the status line and the later choices, so the parts of a
  // card cannot disagree about the time.
  const approval::Controls controls = approval::controls(action, context, now);
  const approval::StatusLine status = approval::status_line(action, base::local_zone(), now, lang);
  const bool waiting = action != nullptr && action->status == orbrand_ipc::ActionStatus::Pending;

  QVariantList flags;
  for (const auto& flag : proposal.flags) flags.push_back(qtext(approval::flag_text(flag, lang)));
  // An instruction change colours each line; any other body is one text, however long, so that
  // a body of ten thousand lines is one item to draw and not ten thousand.
  const bool instructions = action != nullptr && action->tool == "instructions_propose";
  QVariantList lines;
  QString body_text;
  bool more = false;
  auto body = approval::body_lines(proposal, action);
  // A muted last line is taken off the body and reported through the more flag instead. For an
  // instruction change it stays in the list as a line with its own tone.
  if (!instructions && !body.empty() && body.back().tone == approval::Tone::Muted) {
    more = true;
    body.pop_back();
  }
  for (const auto& line : body) {
    if (instructions) {
      lines.push_back(QVariantMap{{QStringLiteral("text"), qtext(line.text)},
                                  {QStringLiteral("tone"), qtext(approval::tone_name(line.tone))},
                                  {QStringLiteral("struck"), line.struck}});
    } else {
      // Compares addresses to find the first line, because testing body_text for emptiness would
      // lose a leading blank line: the lines "", "a" give "\na", as they should.
      if (&line != &body.front()) body_text += QLatin1Char('\n');
      body_text += qtext(line.text);
    }
  }
  QVariantList attachments;
  for (const auto& line : proposal.attachments) attachments.push_back(qtext("📎 " + line));
  // Stays empty unless the controls ask for the choices, so an empty list means there is nothing
  // to choose from.
  QVariantList later;
  if (controls.later_choices) {
    // Fixed now: the button sends the instant it was drawn with.
    for (const auto& choice : approval::later_choices(now, base::local_zone())) {
      // The instant travels as whole seconds in a double, the number type of QML, which holds such
      // values exactly. later() turns it back into an instant.
      later.push_back(QVariantMap{{QStringLiteral("label"), qtext(orbrand_i18n::lookup(lang, choice.key))},
                                  {QStringLiteral("at"), static_cast<double>(choice.at.unix_seconds())}});
    }
  }
  QString subject_line;
  if (proposal.subject) {
    // A social_post shows its subject as it is; for other tools, and for an unknown action, it is
    // set into the translated subject text.
    subject_line = action != nullptr && action->tool == "social_post"
                       ? qtext(*proposal.subject)
                       : qtext(orbrand_i18n::format(lang, "app.approval.subject", {{"subject", *proposal.subject}}));
  }
  QString vendra;
  if (action != nullptr && action->decided_via == orbrand_ipc::DecidedVia::Vendra) {
    vendra = qtext(orbrand_i18n::format(lang, "app.approval.decided_in_vendra",
                                        {{"name", action->decided_by.value_or(std::string())}}));
  }
  QString result;
  // A result on a still pending action is held back, so the card never shows an outcome next to an
  // open question.
  if (action != nullptr && action->result && !waiting) result = qtext(*action->result);
  QVariantMap form;
  // The map stays empty when no edit is under way for this card. Whether the form is drawn is told
  // separately by the editing key.
  if (context.edit != nullptr) {
    form = {{QStringLiteral("subject"), qtext(context.edit->subject)},
            {QStringLiteral("body"), qtext(context.edit->body)},
            {QStringLiteral("placeholder"), qtext(context.edit->subject_placeholder)}};
  }
  // Any state other than Closed and Asked becomes "ready", so a value added to the enum would also
  // end up there.
  const char* why = context.why == approval::CardContext::Why::Closed  ? "closed"
                    : context.why == approval::CardContext::Why::Asked ? "asked"
                                                                       : "ready";
  // The keys are the contract with QML: a renamed key gives undefined there and no compile error.
  return {
      {QStringLiteral("known"), action != nullptr},
      {QStringLiteral("pending"), waiting},
      {QStringLiteral("title"), qtext(proposal.title)},
      {QStringLiteral("icon"), qtext(approval::header_icon(action))},
      {QStringLiteral("status"), qtext(status.text)},
      {QStringLiteral("statusTone"), qtext(approval::tone_name(status.tone))},
      {QStringLiteral("why"), QString::fromLatin1(why)},
      {QStringLiteral("vendra"), vendra},
      {QStringLiteral("flags"), flags},
      {QStringLiteral("subjectLine"), subject_line},
      {QStringLiteral("lines"), lines},
      {QStringLiteral("bodyText"), body_text},
      {QStringLiteral("more"), more},
      {QStringLiteral("attachmentsTitle"),
       qtext(orbrand_i18n::format(lang, "app.approval.attachments",
                                  {{"count", static_cast<std::uint64_t>(proposal.attachments.size())}}))},
      {QStringLiteral("attachments"), attachments},
      {QStringLiteral("result"), result},
      {QStringLiteral("form"), form},
      {QStringLiteral("editing"), controls.edit_form},
      {QStringLiteral("subjectInput"), controls.subject_input},
      {QStringLiteral("undo"), controls.undo},
      {QStringLiteral("laterChoices"), later},
      {QStringLiteral("notice"), instructions && context.notice ? qtext(*context.notice) : QString()},
      {QStringLiteral("reasons"), controls.reasons},
      {QStringLiteral("buttons"), controls.buttons},
      {QStringLiteral("later"), controls.later},
      {QStringLiteral("edit"), controls.edit},
      {QStringLiteral("test"), controls.test},
  };
}

// Gives an empty map when the action is not held. When the action is held but its bot is not in
// the list, the map has only the time, so name, color and letter may be missing.
QVariantMap ApprovalCards::entry(const QString& qid) const {
  if (!view_) return {};
  const view::Orbrand& view = view_->view();
  const auto held = view.state().actions.find(qid.toStdString());
  if (held == view.state().actions.end()) return {};
  const orbrand_ipc::Action& action = held->second;
  QVariantMap line{{QStringLiteral("when"), qtext(view::when(action.created_at, view.now(), orbrand_i18n::CURRENT.get()))}};
  for (const auto& bot : view.state().bots) {
    if (bot.id != action.bot) continue;
    line.insert(QStringLiteral("name"), qtext(orbrand_ipc::shown_name(bot.name)));
    line.insert(QStringLiteral("color"), qtext(view::avatar_color(bot.color)));
    line.insert(QStringLiteral("letter"), qtext(view::avatar_letter(bot.name)));
    break;
  }
  return line;
}

QString ApprovalCards::header(const QString& qcase, int count) const {
  if (!view_) return {};
  const std::string case_id = qcase.toStdString();
  for (const auto& known : view_->view().state().cases) {
    if (known.id == case_id)
      return qtext(approval::case_header(known.title, true, static_cast<std::size_t>(count), orbrand_i18n::CURRENT.get()));
  }
  // Reached when no case has this id; the false tells case_header that the title is not known, as
  // opposed to known and empty.
  return qtext(approval::case_header({}, false, static_cast<std::size_t>(count), orbrand_i18n::CURRENT.get()));
}

// approve() and reject() differ only in the flag, and both record the app as the place of the
// decision.
void ApprovalCards::approve(const QString& id) {
  if (view_) approval::decide_via(view_->view(), id.toStdString(), true, orbrand_ipc::DecidedVia::App);
}

void ApprovalCards::reject(const QString& id) {
  if (view_) approval::decide_via(view_->view(), id.toStdString(), false, orbrand_ipc::DecidedVia::App);
}

void ApprovalCards::toggleWhy(const QString& id) {
  if (view_) approval::toggle_why(view_->view(), id.toStdString());
}

void ApprovalCards::edit(const QString& id) {
  if (view_) approval::edit(view_->view(), id.toStdString());
}

void ApprovalCards::cancelEdit() {
  if (view_) approval::cancel_edit(view_->view());
}

void ApprovalCards::typed(const QString& subject, const QString& body) {
  if (view_) approval::edit_typed(view_->view(), subject.toStdString(), body.toStdString());
}

void ApprovalCards::approveEdited() {
  if (view_) approval::approve_edited(view_->view());
}

void ApprovalCards::toggleLater(const QString& id) {
  if (view_) approval::toggle_later(view_->view(), id.toStdString());
}

void ApprovalCards::later(const QString& id, double unix_seconds) {
  const auto at = base::Instant::from_unix(static_cast<std::int64_t>(unix_seconds));
  // from_unix can refuse a number, and then the press is dropped instead of setting some other
  // time.
  if (view_ && at) approval::later(view_->view(), id.toStdString(), *at);
}

void ApprovalCards::reason(const QString& id, const QString& name) {
  if (!view_) return;
  using R = orbrand_ipc::RejectReason;
  // Stays empty for a name outside the three below, so an unknown word from QML sends no reason at
  // all. The match is exact, including case.
  std::optional<R> reason;
  if (name == QLatin1String("NotToAnswer")) reason = R::NotToAnswer;
  if (name == QLatin1String("WrongRecipient")) reason = R::WrongRecipient;
  if (name == QLatin1String("HandledByMe")) reason = R::HandledByMe;
  if (reason) approval::reason(view_->view(), id.toStdString(), *reason);
}

void ApprovalCards::undo(const QString& id) {
  if (view_) approval::undo(view_->view(), id.toStdString());
}

void ApprovalCards::testInstructions(const QString& id) {
  if (view_) approval::test_instructions(view_->view(), id.toStdString());
}

}  // namespace orbrand
