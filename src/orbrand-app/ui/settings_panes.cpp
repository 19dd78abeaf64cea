/*
 * Holds the state behind three settings panes: general options, statistics with a month summary,
 * and industry packs. A pane attached to the SettingsView leaves a hook there; showing the pane
 * calls it, and it asks the daemon through the view's ask. The answer comes back to a callback
 * that holds the pane by a QPointer, stores a value or an error and emits changed, after which the
 * getters give the new state. An empty optional means that no value has come yet. Without a view
 * no request is sent.
 */
#include "orbrand_app/ui/settings_panes.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QVariantMap>

#include "base/local_zone.hpp"
#include "orbrand_app/opener.hpp"
#include "orbrand_app/ui/texts.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/agent.hpp"
#include "orbrand_ipc/describe.hpp"
#include "orbrand_ipc/pack.hpp"
#include "orbrand_ipc/protocol.hpp"

namespace orbrand::settings_window {
namespace {

namespace rq = orbrand_ipc::request;
namespace rs = orbrand_ipc::response;

orbrand_i18n::Lang lang() { return orbrand_i18n::CURRENT.get(); }
QString q(const std::string& text) { return QString::fromStdString(text); }

// The result the reply carried, when a reply with one came.
const orbrand_ipc::Response* result_of(const Answer& answer) {
  // Three things can be missing: the answer may hold an error instead of a message, the message
  // may not be a reply, and the reply may carry no result. The pointer returned leads into the
  // message, so it is good only while the answer keeps that message.
  const auto* message = std::get_if<client::MessagePtr>(&answer);
  if (message == nullptr || !*message) return nullptr;
  const auto* reply = std::get_if<orbrand_ipc::Reply>(message->get());
  return reply != nullptr && reply->result ? &*reply->result : nullptr;
}

template <class T>
const T* result_as(const Answer& answer) {
  const auto* result = result_of(answer);
  return result != nullptr ? std::get_if<T>(result) : nullptr;
}

// What a caller that expects one kind of result makes of the answer: that result, or why not.
template <class T>
std::variant<const T*, StatsError> expect(const Answer& answer) {
  // An error is passed on as it is, and a result of another kind becomes Unexpected. The pointer
  // in the variant is therefore never null, and callers use it without a check.
  if (const auto* error = std::get_if<StatsError>(&answer)) return *error;
  if (const auto* result = result_as<T>(answer)) return result;
  return StatsError{StatsError::Kind::Unexpected, {}, false};
}

// Attaches a pane's state to the window's view: showing the pane calls `shown` while the state
// lives. False when the view was attached already.
template <class Pane>
bool attach(Pane* pane, QPointer<SettingsView>& held, SettingsView* view,
            std::function<void(SettingsView&)> SettingsView::*hook, void (Pane::*shown)()) {
  // The hook is a pointer to a member of the view, so the same code serves all three panes. A null
  // view is stored but gets no hook, and the caller still announces the change.
  if (held == view) return false;
  held = view;
  if (view != nullptr) {
    // The view keeps the hook after the pane is gone; the guarded pointer then makes the call do
    // nothing.
    QPointer<Pane> self(pane);
    view->*hook = [self, shown](SettingsView&) {
      if (self) (self.data()->*shown)();
    };
  }
  return true;
}

// An unset value becomes an invalid QVariant, which keeps "not known yet" apart from false and, in
// the overload below, from zero.
QVariant optional_value(const std::optional<bool>& value) { return value ? QVariant(*value) : QVariant(); }
QVariant optional_value(const std::optional<std::uint32_t>& value) {
  return value ? QVariant(static_cast<qlonglong>(*value)) : QVariant();
}

}  // namespace

// --- General -------------------------------------------------------------------------------

GeneralSettings::GeneralSettings(QObject* parent) : QObject(parent), executable_(running_executable()) {
  // Shown texts are made in the current language at each read, so a change of language needs only
  // the signal.
  connect(Texts::instance(), &Texts::langChanged, this, &GeneralSettings::changed);
}

void GeneralSettings::set_view(SettingsView* view) {
  if (attach(this, view_, view, &SettingsView::on_general, &GeneralSettings::ask_all)) emit viewChanged();
}

QVariant GeneralSettings::awake() const { return optional_value(awake_); }
QVariant GeneralSettings::remind_hours() const {
  return waiting_ ? optional_value(waiting_->remind_hours) : QVariant();
}
QVariant GeneralSettings::expire_hours() const {
  return waiting_ ? optional_value(waiting_->expire_hours) : QVariant();
}
QVariant GeneralSettings::x_premium() const { return optional_value(x_premium_); }
QString GeneralSettings::awake_error() const { return awake_error_ ? q(*awake_error_) : QString(); }
QString GeneralSettings::mastodon_error() const { return mastodon_error_ ? q(*mastodon_error_) : QString(); }

// Counts the user's edits, and only those that change the text. mastodon_server compares the count
// to see whether the field was edited while its answer was on the way; values from the daemon go
// through show_mastodon, which does not count.
void GeneralSettings::set_mastodon(const QString& text) {
  if (text == mastodon_) return;
  ++mastodon_edits_;
  show_mastodon(text);
}

void GeneralSettings::show_mastodon(const QString& text) {
  if (text == mastodon_) return;
  mastodon_ = text;
  emit mastodonChanged();
}

// The way of all requests of this pane. apply runs only if the pane still exists and the daemon
// was reached, and changed follows even when apply stored nothing. If the daemon was not reached,
// the values stay as they were.
void GeneralSettings::request(const orbrand_ipc::Request& request,
                              std::function<void(GeneralSettings&, const Answer&)> apply) {
  if (!view_) return;
  QPointer<GeneralSettings> self(this);
  view_->ask(request, [self, apply = std::move(apply)](SettingsView&, Answer answer) {
    if (!self) return;
    if (const auto* error = std::get_if<StatsError>(&answer); error != nullptr && error->unreached) return;
    apply(*self, answer);
    emit self->changed();
  });
}

void GeneralSettings::keep_awake(std::optional<bool> on) {
  request(rq::KeepAwake{on}, [](GeneralSettings& self, const Answer& answer) {
    if (const auto* reply = result_as<rs::KeepAwake>(answer)) {
      self.awake_ = reply->data;
      self.awake_error_.reset();
      return;
    }
    // The daemon's refusal: nothing holds the machine awake, and the switch says why.
    const auto* error = std::get_if<StatsError>(&answer);
    // Failed brings the text that is shown. Any other error, or a result of another kind, leaves
    // the switch and its text as they were.
    if (error != nullptr && error->kind == StatsError::Kind::Failed) {
      self.awake_ = false;
      self.awake_error_ = error->failure;
    }
  });
}

void GeneralSettings::waiting_times(orbrand_ipc::WaitingTimes times) {
  request(rq::WaitingTimes{times.remind_hours, times.expire_hours}, [](GeneralSettings& self, const Answer& answer) {
    // The reply replaces both times at once, although a picker sends only one of them.
    if (const auto* reply = result_as<rs::WaitingTimes>(answer)) self.waiting_ = reply->data;
  });
}

void GeneralSettings::local_model(std::optional<bool> on) {
  request(rq::LocalModel{on}, [](GeneralSettings& self, const Answer& answer) {
    // The first of the pair tells whether the local model is available, the second whether it is
    // on; toggleLocalModel reads the second.
    if (const auto* reply = result_as<rs::LocalModel>(answer)) self.local_ = std::pair(reply->available, reply->on);
  });
}

// The old error goes before the request is sent, so it does not stand beside a new attempt. The
// edit count is captured at that moment: if it is 4 now and the user types one more character
// before the reply, it is 5 by then and the field keeps what was typed.
void GeneralSettings::mastodon_server(std::optional<std::string> server) {
  mastodon_error_.reset();
  emit changed();
  request(rq::MastodonServer{std::move(server)}, [edits = mastodon_edits_](GeneralSettings& self, const Answer& answer) {
    if (const auto* reply = result_as<rs::MastodonServer>(answer)) {
      // The daemon's value replaces the field unless the user has changed it since asking: an
      // answer that comes late never takes away what is being typed.
      if (self.mastodon_edits_ == edits) self.show_mastodon(q(reply->data.value_or("")));
      return;
    }
    const auto* error = std::get_if<StatsError>(&answer);
    // No reply at all changes nothing; a reply without the server shows its error text, if any.
    if (error != nullptr && error->kind == StatsError::Kind::NoAnswer) return;
    self.mastodon_error_.reset();
    if (error != nullptr && error->kind == StatsError::Kind::Failed) self.mastodon_error_ = error->failure;
  });
}

void GeneralSettings::set_x_premium(std::optional<bool> on) {
  request(rq::XPremium{on}, [](GeneralSettings& self, const Answer& answer) {
    if (const auto* reply = result_as<rs::XPremium>(answer)) self.x_premium_ = reply->data;
  });
}

// Sends each request without a value, where the toggles and pickers fill one in. Both kinds of
// reply are stored by the same callbacks, so the pane shows what the daemon answered and not what
// was clicked.
void GeneralSettings::ask_all() {
  keep_awake(std::nullopt);
  waiting_times({});
  local_model(std::nullopt);
  mastodon_server(std::nullopt);
  set_x_premium(std::nullopt);
}

// A state that is not known yet counts as off, so a toggle before the first answer asks for on.
// The other two toggles follow the same rule.
void GeneralSettings::toggleKeepAwake() { keep_awake(!awake_.value_or(false)); }
void GeneralSettings::toggleXPremium() { set_x_premium(!x_premium_.value_or(false)); }
void GeneralSettings::toggleLocalModel() { local_model(!(local_ && local_->second)); }

void GeneralSettings::pickRemind(int hours) {
  // Checked before the cast, which would turn -1 into 4294967295 hours.
  if (hours < 0) return;
  waiting_times({static_cast<std::uint32_t>(hours), std::nullopt});
}

void GeneralSettings::pickExpire(int hours) {
  // As in pickRemind, a negative number must not reach the unsigned cast; the reminder time is
  // left unset in the request.
  if (hours < 0) return;
  waiting_times({std::nullopt, static_cast<std::uint32_t>(hours)});
}

void GeneralSettings::saveMastodon() { mastodon_server(mastodon_.toStdString()); }

QVariantList GeneralSettings::siriShortcuts() const {
  QVariantList rows;
  for (const auto& shortcut : siri_shortcuts(executable_, lang()))
    rows.append(QVariantMap{{"name", q(shortcut.name)}, {"path", QString::fromStdString(shortcut.path.native())}});
  return rows;
}

// The index counts the rows of siriShortcuts, which makes its list from the same executable and
// language. An index outside the list is ignored.
void GeneralSettings::addToSiri(int index) const {
  // Listed again for the path as the file system has it (the shown text may have lost bytes that
  // are not UTF-8); the opener runs it off this thread and ignores what it does.
  const auto shortcuts = siri_shortcuts(executable_, lang());
  if (index >= 0 && static_cast<std::size_t>(index) < shortcuts.size()) opener::open_path(shortcuts[index].path);
}

// --- Statistics and the month summary --------------------------------------------------------

StatisticsSettings::StatisticsSettings(QObject* parent)
    : QObject(parent), shown_(local_month(base::Instant::now())) {
  connect(Texts::instance(), &Texts::langChanged, this, &StatisticsSettings::changed);
}

void StatisticsSettings::set_view(SettingsView* view) {
  if (attach(this, view_, view, &SettingsView::on_statistics, &StatisticsSettings::shown)) emit viewChanged();
}

// Dropping the old rows first makes the pane say loading instead of showing the figures of the
// last visit. The chosen month is kept from one showing to the next.
void StatisticsSettings::shown() {
  stats_.reset();
  emit changed();
  load_stats();
  load_summary();
}

// The state is read off stats_ itself: unset is loading, an error is error, and a list is empty or
// rows. No separate flag has to be kept in step.
QString StatisticsSettings::stats_state() const {
  if (!stats_) return QStringLiteral("loading");
  if (std::holds_alternative<StatsError>(*stats_)) return QStringLiteral("error");
  return std::get<0>(*stats_).empty() ? QStringLiteral("empty") : QStringLiteral("rows");
}

QString StatisticsSettings::stats_error() const {
  if (!stats_ || !std::holds_alternative<StatsError>(*stats_)) return {};
  return q(std::get<StatsError>(*stats_).text());
}

QVariantList StatisticsSettings::stats_rows() const {
  QVariantList rows;
  // The error is ruled out before the list is taken by its index, because std::get throws when the
  // variant holds the other alternative.
  if (!stats_ || std::holds_alternative<StatsError>(*stats_)) return rows;
  const auto language = lang();
  for (const auto& row : std::get<0>(*stats_)) {
    rows.append(QVariantMap{
        {"name", q(agent_name(row.agent))},
        {"model", row.model.empty() ? q(orbrand_i18n::lookup(language, "app.stats.default_model")) : q(row.model)},
        {"runs", QString::number(row.runs)},
        {"untouched", q(share_text(language, row.untouched, row.completed))},
        {"approved", q(approved_text(language, row))},
        {"cost", q("$" + two_decimals(row.cost_usd))},
    });
  }
  return rows;
}

// Compared with the clock at each call, so a month that was current when the pane opened stops
// being so once the next one begins.
bool StatisticsSettings::current_month() const { return shown_ == local_month(base::Instant::now()); }

QString StatisticsSettings::month_title() const {
  return q(settings_window::month_title(lang(), shown_, current_month()));
}

// Follows the same scheme as stats_state, but a summary has no empty state: one without any
// activity is still ready.
QString StatisticsSettings::summary_state() const {
  if (!summary_) return QStringLiteral("loading");
  return std::holds_alternative<StatsError>(*summary_) ? QStringLiteral("error") : QStringLiteral("ready");
}

QString StatisticsSettings::summary_error() const {
  if (!summary_ || !std::holds_alternative<StatsError>(*summary_)) return {};
  return q(std::get<StatsError>(*summary_).text());
}

// The list is empty while the summary loads and after an error. The three lines below use the same
// check and give an empty string then.
QVariantList StatisticsSettings::tiles() const {
  QVariantList out;
  if (!summary_ || !std::holds_alternative<orbrand_ipc::Summary>(*summary_)) return out;
  for (const auto& tile : summary_tiles(lang(), std::get<orbrand_ipc::Summary>(*summary_)))
    out.append(QVariantMap{{"count", QString::number(tile.count)}, {"label", q(tile.label)}, {"warning", tile.warning}});
  return out;
}

QString StatisticsSettings::decided_line() const {
  if (!summary_ || !std::holds_alternative<orbrand_ipc::Summary>(*summary_)) return {};
  return q(summary_lines(lang(), std::get<orbrand_ipc::Summary>(*summary_)).decided);
}

QString StatisticsSettings::warned_line() const {
  if (!summary_ || !std::holds_alternative<orbrand_ipc::Summary>(*summary_)) return {};
  return q(summary_lines(lang(), std::get<orbrand_ipc::Summary>(*summary_)).warned);
}

QString StatisticsSettings::cost_line() const {
  if (!summary_ || !std::holds_alternative<orbrand_ipc::Summary>(*summary_)) return {};
  return q(summary_lines(lang(), std::get<orbrand_ipc::Summary>(*summary_)).cost);
}

// Does not clear stats_ itself; shown has done that. Data and error alike end the loading state.
void StatisticsSettings::load_stats() {
  if (!view_) return;
  QPointer<StatisticsSettings> self(this);
  view_->ask(rq::Stats{DAYS}, [self](SettingsView&, Answer answer) {
    if (!self) return;
    // The outcome points into the answer, which lives only as long as this call, so the data is
    // copied into stats_.
    auto outcome = expect<rs::Stats>(answer);
    if (const auto* error = std::get_if<StatsError>(&outcome))
      self->stats_ = *error;
    else
      self->stats_ = std::get<const rs::Stats*>(outcome)->data;
    emit self->changed();
  });
}

void StatisticsSettings::load_summary() {
  // Cleared before the request, so the figures of the month left behind are gone when the new
  // title is drawn.
  summary_.reset();
  emit changed();
  const auto period = summary_period(shown_, base::Instant::now());
  if (!period || !view_) return;
  QPointer<StatisticsSettings> self(this);
  // Captured by value, since shown_ may move on before the answer comes. If the user steps from
  // March to February while March is still loading, March's answer is dropped and February's own
  // request fills the pane.
  const Month month = shown_;
  view_->ask(rq::Summary{period->first, period->second}, [self, month](SettingsView&, Answer answer) {
    // The answer for a month no longer shown would be drawn under another month's title.
    if (!self || self->shown_ != month) return;
    auto outcome = expect<rs::Summary>(answer);
    if (const auto* error = std::get_if<StatsError>(&outcome))
      self->summary_ = *error;
    else
      self->summary_ = std::get<const rs::Summary*>(outcome)->data;
    emit self->changed();
  });
}

// The current month is handed to step_month as well, and when that returns nothing the shown month
// and its figures stay as they are.
void StatisticsSettings::stepMonth(int step) {
  const auto next = step_month(shown_, step, local_month(base::Instant::now()));
  if (!next) return;
  shown_ = *next;
  // The notice spoke of the month just left. No signal is needed here, because load_summary emits
  // changed.
  record_notice_.reset();
  load_summary();
}

// Copies only a summary that has loaded, worded in the language in use now; while loading or after
// an error the clipboard is left alone.
void StatisticsSettings::copySummary() const {
  if (!summary_ || !std::holds_alternative<orbrand_ipc::Summary>(*summary_)) return;
  const auto text = orbrand_ipc::describe_summary(lang(), std::get<orbrand_ipc::Summary>(*summary_));
  QGuiApplication::clipboard()->setText(q(text));
}

// The notice says that the record is being made until the answer comes. It then turns into the
// error's text or, after the PDF has been handed to the opener, into the message that the record
// is saved.
void StatisticsSettings::recordMonth() {
  const auto period = summary_period(shown_, base::Instant::now());
  if (!period || !view_) return;
  record_notice_ = orbrand_i18n::lookup(lang(), "app.summary.record_making");
  emit changed();
  QPointer<StatisticsSettings> self(this);
  view_->ask(rq::Proof{std::nullopt, std::nullopt, period->first, period->second}, [self](SettingsView&, Answer answer) {
    if (!self) return;
    auto outcome = expect<rs::Proof>(answer);
    if (const auto* error = std::get_if<StatsError>(&outcome)) {
      self->record_notice_ = error->text();
    } else {
      opener::open_path(std::get<const rs::Proof*>(outcome)->pdf);
      self->record_notice_ = orbrand_i18n::lookup(lang(), "app.summary.record_saved");
    }
    emit self->changed();
  });
}

// --- Industry packs ------------------------------------------------------------------------

PacksSettings::PacksSettings(QObject* parent) : QObject(parent) {
  connect(Texts::instance(), &Texts::langChanged, this, &PacksSettings::changed);
}

// packs_ owns its list through a unique_ptr, and destroying that needs the complete PackInfo type,
// which is known here.
PacksSettings::~PacksSettings() = default;

void PacksSettings::set_view(SettingsView* view) {
  if (attach(this, view_, view, &SettingsView::on_packs, &PacksSettings::shown)) emit viewChanged();
}

QVariantList PacksSettings::packs() const {
  QVariantList out;
  if (!packs_) return out;
  const auto language = lang();
  for (const auto& pack : *packs_) {
    const auto lines = pack_lines(language, pack);
    // The update key is on every card and holds an invalid value when the pack has no update, so a
    // reader can test it without asking whether it exists.
    QVariantMap card{{"id", q(pack.id)},
                     {"title", q(lines.title)},
                     {"verified", lines.verified},
                     {"publisher", q(lines.publisher)},
                     {"bots", q(lines.bots)},
                     {"files", q(lines.files)},
                     {"removeConfirm", q(lines.remove_confirm)},
                     {"update", QVariant()}};
    if (pack.update) {
      const auto update = update_lines(language, *pack.update);
      QVariantList notes;
      for (const auto& note : update.notes) notes.append(q(note));
      QVariantList changed;
      for (const auto& change : update.changed) {
        QVariantList lines_of_change;
        // The two lists run side by side: added[i] belongs to lines[i], so added must be at least
        // as long as lines.
        for (std::size_t i = 0; i < change.lines.size(); ++i)
          lines_of_change.append(QVariantMap{{"text", q(change.lines[i])}, {"added", static_cast<bool>(change.added[i])}});
        changed.append(QVariantMap{{"path", q(change.path)}, {"lines", lines_of_change}});
      }
      card["update"] = QVariantMap{{"title", q(update.title)}, {"install", q(update.install)},
                                   {"notes", notes},           {"changed", changed},
                                   {"added", q(update.added)}, {"removed", q(update.removed)},
                                   {"newBots", q(update.new_bots)}};
    }
    out.append(card);
  }
  return out;
}

// All pack requests go through here, and a list of packs in the reply replaces the one shown
// whatever was asked. Fetching the list does not mark the pane as busy; a check, an update or a
// removal does, and checkPacks and updatePack return at once while it is busy.
void PacksSettings::packs_request(const orbrand_ipc::Request& request) {
  if (!view_) return;
  packs_notice_.reset();
  packs_busy_ = !std::holds_alternative<rq::Packs>(request);
  emit changed();
  QPointer<PacksSettings> self(this);
  view_->ask(request, [self](SettingsView&, Answer answer) {
    if (!self) return;
    const auto* error = std::get_if<StatsError>(&answer);
    // The daemon was not reached, so the pane gives the reason and is free again at once. The
    // packs and a removal waiting for its second press are kept.
    if (error != nullptr && error->unreached) {
      self->packs_notice_ = error->failure;
      self->packs_busy_ = false;
      emit self->changed();
      return;
    }
    // The connection ended before the reply: the pane keeps what it shows.
    if (error != nullptr && error->kind == StatsError::Kind::NoAnswer) return;
    // An answer also ends the wait for a second press, so the next press of remove asks for
    // confirmation again.
    self->pack_to_remove_.reset();
    self->packs_busy_ = false;
    if (const auto* list = result_as<rs::Packs>(answer)) {
      self->packs_ = std::make_unique<std::vector<orbrand_ipc::pack::PackInfo>>(list->data);
    } else {
      // There may be no error here: a reply with another kind of result, or with none, is reported
      // as Unexpected. The packs already shown stay.
      self->packs_notice_ = error != nullptr ? error->text() : StatsError{StatsError::Kind::Unexpected, {}, false}.text();
    }
    emit self->changed();
  });
}

void PacksSettings::shown() {
  // A removal that was asked for but not confirmed does not outlast a new showing of the pane.
  pack_to_remove_.reset();
  packs_request(rq::Packs{});
}

void PacksSettings::checkPacks() {
  if (packs_busy_) return;
  packs_request(rq::CheckPacks{});
}

void PacksSettings::updatePack(const QString& id) {
  if (packs_busy_) return;
  packs_request(rq::UpdatePack{id.toStdString()});
}

// Removing takes two presses with the same id: the first stores it so that the pane can ask, the
// second sends the request. Pressing remove on one pack and then on another only moves the
// question to the second, and nothing is removed.
void PacksSettings::removePack(const QString& id) {
  const std::string pack = id.toStdString();
  if (pack_to_remove_ == pack) {
    packs_request(rq::RemovePack{pack});
    return;
  }
  pack_to_remove_ = pack;
  emit changed();
}

}  // namespace orbrand::settings_window
