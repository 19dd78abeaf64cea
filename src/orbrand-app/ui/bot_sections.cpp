// The settings page's lower sections and the routine chips for QML: the cores' texts and rows as
// plain maps and lists, and each press handed to the operation of its section.

#include "orbrand_app/ui/bot_sections.hpp"

#include <QByteArray>
#include <QImage>
#include <QQmlEngine>

#include <algorithm>
#include <cstring>

#include "orbrand_app/bot_settings.hpp"
#include "orbrand_app/connections.hpp"
#include "orbrand_app/qr.hpp"
#include "orbrand_app/routines.hpp"
#include "orbrand_app/sections.hpp"
#include "orbrand_i18n/lang.hpp"

namespace orbrand {
namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
// No text becomes an invalid QVariant, which QML sees as undefined. That keeps "nothing to show"
// apart from a text that is present but empty.
QVariant maybe(const std::optional<std::string>& text) { return text ? QVariant(q(*text)) : QVariant(); }

QVariantMap button(const settings::Button& b) {
  return {{"id", q(b.id)}, {"label", q(b.label)}, {"primary", b.primary}};
}

// Returns a reference in both cases, so no list is copied. The static empty vector, one for each
// T, gives a bot without an entry something that outlives the call. The reference into lists is
// good only while that map stays unchanged.
template <typename T>
const std::vector<T>& list_of(const view::ById<std::vector<T>>& lists, const std::string& bot) {
  static const std::vector<T> none;
  const auto found = lists.find(bot);
  return found == lists.end() ? none : found->second;
}

QVariantMap input(const view::TextInput& field) {
  return {{"text", q(field.text)}, {"placeholder", q(field.placeholder)}};
}

QVariantList choices(const std::vector<view::routines::Choice>& list) {
  QVariantList out;
  for (const auto& choice : list) out.push_back(QVariantMap{{"id", q(choice.id)}, {"label", q(choice.label)}, {"on", choice.on}});
  return out;
}

}  // namespace

// The Image type makes Qt call requestImage() and not the pixmap or texture variants.
QrPictures::QrPictures() : QQuickImageProvider(QQuickImageProvider::Image) {}

// The whole link is packed into the id, so the provider needs no table of known links. The
// URL-safe alphabet without padding keeps characters such as "/", "?" and "#" from being read as
// parts of the image address: "a?b" becomes "YT9i". requestImage() must decode with the same
// options.
QString QrPictures::source(std::string_view link) {
  const QByteArray bytes(link.data(), static_cast<qsizetype>(link.size()));
  return QStringLiteral("image://") + q(name) + QLatin1Char('/') +
         QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Undoes source() and draws the code. An id that does not decode, or a link that makes no code,
// leaves a null picture of size 0 by 0. The requested size is ignored; the picture has the size
// that qr_image gives it, and scaling is left to QML.
QImage QrPictures::requestImage(const QString& id, QSize* size, const QSize&) {
  // Without the abort option Qt would skip bad characters and go on with a different link.
  const auto decoded = QByteArray::fromBase64Encoding(
      id.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals | QByteArray::AbortOnBase64DecodingErrors);
  QImage picture;
  if (decoded) {
    const QByteArray& link = decoded.decoded;
    if (const auto code = settings::qr(std::string_view(link.constData(), static_cast<std::size_t>(link.size())))) {
      const settings::QrImage drawn = settings::qr_image(*code);
      picture = QImage(drawn.side, drawn.side, QImage::Format_Grayscale8);
      for (int y = 0; y < drawn.side; ++y) {
        // Copied row by row because QImage pads each row to a multiple of four bytes while pixels
        // has no gaps. With a side of 33, row 2 starts at byte 66 in pixels but at byte 72 in the
        // picture, so one single copy would shear the code.
        std::memcpy(picture.scanLine(y), drawn.pixels.data() + static_cast<std::size_t>(y) * drawn.side,
                    static_cast<std::size_t>(drawn.side));
      }
    }
  }
  // Qt may pass null here when it has no use for the size.
  if (size != nullptr) *size = picture.size();
  return picture;
}

BotSections::BotSections(QObject* parent) : QObject(parent) {}

void BotSections::set_view(ViewModel* view) {
  if (view_ == view) return;
  // Only the remembered connection is cut. On the first call follow_ is still empty, and
  // disconnecting an empty handle does nothing.
  QObject::disconnect(follow_);
  view_ = view;
  if (view_) follow_ = connect(view_, &ViewModel::changed, this, &BotSections::changed);
  // Comes before the signals, since they make QML read phone() again, and the image source it
  // returns can load only once the provider is registered.
  register_pictures();
  emit viewChanged();
  emit changed();
}

// Sets the bot for chips() alone. The sections of the settings page take their bot from the open
// settings form, so the two can differ.
void BotSections::set_bot(const QString& bot) {
  if (bot_ == bot) return;
  bot_ = bot;
  emit botChanged();
  emit changed();
}

void BotSections::register_pictures() {
  // Null when this object was not created by a QML engine; then no provider is registered.
  QQmlEngine* engine = qmlEngine(this);
  // Several of these objects can share one engine, and the first one registers the provider for
  // all.
  if (engine != nullptr && engine->imageProvider(q(QrPictures::name)) == nullptr) {
    engine->addImageProvider(q(QrPictures::name), new QrPictures);  // the engine owns it
  }
}

// An empty string stands for no view as well as for no open form. memory(), skills() and
// routines() rely on this: once the bot is not empty, orbrand() is known to be set and they use it
// without another check.
std::string BotSections::form_bot() const {
  const view::Orbrand* v = orbrand();
  if (v == nullptr || !v->state().settings_form) return {};
  return v->state().settings_form->bot;
}

QVariantList BotSections::chips() const {
  QVariantList out;
  const view::Orbrand* v = orbrand();
  // Chips need no settings form, only a view and a bot.
  if (v == nullptr || bot_.isEmpty()) return out;
  for (const auto& chip : view::routines::chips(v->state(), bot_.toStdString(), orbrand_i18n::CURRENT.get())) {
    out.push_back(QVariantMap{{"id", q(chip.id)}, {"routine", q(chip.routine)}, {"text", q(chip.text)}, {"paused", chip.paused}});
  }
  return out;
}

// Reads the form itself and not just its bot, because the section's texts depend on what the form
// holds. An empty map means that no form is open.
QVariantMap BotSections::connections() const {
  const view::Orbrand* v = orbrand();
  if (v == nullptr || !v->state().settings_form) return {};
  const auto& form = *v->state().settings_form;
  const auto section =
      settings::connections_section(form, list_of(v->state().connections, form.bot), orbrand_i18n::CURRENT.get());
  QVariantList rows;
  for (const auto& row : section.rows) {
    rows.push_back(QVariantMap{{"connector", q(row.connector)},
                               {"name", q(row.name)},
                               {"state", q(row.state)},
                               {"connected", row.connected},
                               {"tokenInput", row.token_input},
                               {"button", button(row.button)}});
  }
  QVariantList blurbs;
  for (const auto& blurb : section.blurbs) blurbs.push_back(q(blurb));
  return {{"title", q(section.title)},
          {"rows", rows},
          {"mailBlurb", q(section.mail_blurb)},
          {"blurbs", blurbs},
          {"notice", maybe(section.notice)}};
}

// The accept entry is undefined for a row without such a button, while forget is there for each
// row. The ids in the rows are what acceptMemory() and forgetMemory() look up.
QVariantMap BotSections::memory() const {
  const std::string bot = form_bot();
  if (bot.empty()) return {};
  const auto section = settings::memory_section(list_of(orbrand()->state().memories, bot), orbrand_i18n::CURRENT.get());
  QVariantList rows;
  for (const auto& row : section.rows) {
    rows.push_back(QVariantMap{{"id", q(row.id)},
                               {"text", q(row.text)},
                               {"heldBack", maybe(row.held_back)},
                               {"accept", row.accept ? QVariant(button(*row.accept)) : QVariant()},
                               {"forget", button(row.forget)}});
  }
  return {{"title", q(section.title)}, {"empty", maybe(section.empty)}, {"rows", rows}, {"add", button(section.add)}};
}

QVariantMap BotSections::skills() const {
  const std::string bot = form_bot();
  if (bot.empty()) return {};
  const view::State& state = orbrand()->state();
  // The notice is kept once in the state and not per bot, so it is passed beside the bot's own
  // list.
  const auto section = settings::skills_section(list_of(state.skills, bot), state.skill_notice, orbrand_i18n::CURRENT.get());
  QVariantList rows;
  for (const auto& row : section.rows) {
    rows.push_back(QVariantMap{{"id", q(row.id)},
                               {"name", q(row.name)},
                               {"steps", q(row.steps)},
                               {"test", button(row.test)},
                               {"testHint", q(row.test_hint)},
                               {"remove", button(row.remove)}});
  }
  return {{"title", q(section.title)}, {"empty", maybe(section.empty)}, {"rows", rows}, {"notice", maybe(section.notice)}};
}

QVariantMap BotSections::routines() const {
  const std::string bot = form_bot();
  if (bot.empty()) return {};
  const view::State& state = orbrand()->state();
  const auto panel = view::routines::panel(state, bot, orbrand_i18n::CURRENT.get());
  QVariantList rows;
  for (const auto& row : panel.rows) {
    rows.push_back(QVariantMap{{"routine", q(row.routine)},
                               {"name", q(row.name)},
                               {"description", q(row.description)},
                               {"toggleId", q(row.toggle_id)},
                               {"toggleLabel", q(row.toggle_label)},
                               {"deleteId", q(row.delete_id)},
                               {"deleteLabel", q(row.delete_label)},
                               {"deleteWarning", row.delete_warning}});
  }
  // Filled only when the open routine form belongs to the bot of the settings form. A form left
  // open for another bot would otherwise show its texts here; in that case inputs stays an empty
  // map.
  QVariantMap inputs;
  if (state.routine_form && state.routine_form->bot == bot) {
    const auto& form = *state.routine_form;
    inputs = {{"name", input(form.name)},
              {"prompt", input(form.prompt)},
              {"time", input(form.time)},
              {"minutes", input(form.minutes)},
              {"days", input(form.days)}};
  }
  // minutesKind takes the last entry of panel.kinds to be the minutes choice, so that kind has to
  // stay last in the list. The check for an empty list comes first because back() on an empty
  // vector is undefined.
  return {{"title", q(panel.title)},
          {"empty", maybe(panel.empty)},
          {"rows", rows},
          {"formOpen", panel.form_open},
          {"newLabel", q(panel.new_label)},
          {"kinds", choices(panel.kinds)},
          {"weekdays", choices(panel.weekdays)},
          {"conditions", choices(panel.conditions)},
          {"minutesKind", !panel.kinds.empty() && panel.kinds.back().on},
          {"showDays", panel.show_days},
          {"inputs", inputs},
          {"message", maybe(panel.message)}};
}

QVariantMap BotSections::phone() const {
  const view::Orbrand* v = orbrand();
  if (v == nullptr || !v->state().settings_form) return {};
  const auto section = settings::phone_section(v->state(), orbrand_i18n::CURRENT.get());
  QVariantList phones;
  for (const auto& row : section.phones) {
    phones.push_back(QVariantMap{{"id", q(row.id)}, {"name", q(row.name)}, {"paired", q(row.paired)}, {"remove", button(row.remove)}});
  }
  // Left undefined while no pairing is under way, so QML can test it directly.
  QVariant pairing;
  if (section.pairing) {
    // The picture is made by the provider from the link, so only a link that makes a code gets a
    // source; the image's cache keeps one picture per link.
    pairing = QVariantMap{{"url", q(section.pairing->url)},
                          {"code", section.pairing->code ? QrPictures::source(section.pairing->url) : QString()},
                          {"scan", q(section.pairing->scan)},
                          {"until", q(section.pairing->until)}};
  }
  // The key "on" follows signed_block, the same value that says whether the signed part of the
  // section applies.
  return {{"title", q(section.title)},
          {"state", q(section.state)},
          {"toggle", button(section.toggle)},
          {"on", section.signed_block},
          {"blurb", q(section.blurb)},
          {"signedTitle", q(section.signed_title)},
          {"pair", button(section.pair)},
          {"signedText", q(section.signed_text)},
          {"phones", phones},
          {"pairing", pairing},
          {"chatTitle", q(section.chat_title)},
          {"chatBlurb", q(section.chat_blurb)},
          {"chat", section.chat}};
}

void BotSections::connectService(const QString& connector) {
  if (view::Orbrand* v = orbrand()) settings::press_connect(*v, connector.toStdString());
}

void BotSections::disconnectService(const QString& connector) {
  // The false asks the same operation to disconnect. The settings:: prefix is needed, as a bare
  // connect inside this class would find QObject's.
  if (view::Orbrand* v = orbrand()) settings::connect(*v, connector.toStdString(), false);
}

void BotSections::addMemory() {
  if (view::Orbrand* v = orbrand()) settings::add_memory(*v);
}

void BotSections::acceptMemory(const QString& id) {
  // save_memory takes the whole record, so on_record gets the list and the id and calls the lambda
  // with the record. The last argument separates the two presses: false keeps the memory, true
  // forgets it.
  on_record(&view::State::memories, id, [](view::Orbrand& v, const orbrand_ipc::Memory& m) { settings::save_memory(v, m, false); });
}

void BotSections::forgetMemory(const QString& id) {
  on_record(&view::State::memories, id, [](view::Orbrand& v, const orbrand_ipc::Memory& m) { settings::save_memory(v, m, true); });
}

void BotSections::testSkill(const QString& id) {
  // The flag separates the two skill presses in the same way: false tests, true deletes.
  on_record(&view::State::skills, id, [](view::Orbrand& v, const orbrand_ipc::Skill& s) { settings::skill(v, s, false); });
}

void BotSections::deleteSkill(const QString& id) {
  on_record(&view::State::skills, id, [](view::Orbrand& v, const orbrand_ipc::Skill& s) { settings::skill(v, s, true); });
}

void BotSections::setNtfy(bool on) {
  if (view::Orbrand* v = orbrand()) settings::ntfy(*v, on);
}

void BotSections::pairPhone() {
  if (view::Orbrand* v = orbrand()) settings::pair_phone(*v);
}

void BotSections::removePhone(const QString& id) {
  if (view::Orbrand* v = orbrand()) settings::remove_phone(*v, id.toStdString());
}

void BotSections::setPhoneChat(bool on) {
  if (view::Orbrand* v = orbrand()) settings::phone_chat(*v, on);
}

void BotSections::toggleRoutine(const QString& id) {
  if (view::Orbrand* v = orbrand()) view::routines::toggle_routine(*v, id.toStdString());
}

void BotSections::deleteRoutine(const QString& id) {
  if (view::Orbrand* v = orbrand()) view::routines::press_delete(*v, id.toStdString());
}

void BotSections::openRoutineForm() {
  if (view::Orbrand* v = orbrand()) view::routines::open_form(*v);
}

void BotSections::cancelRoutine() {
  if (view::Orbrand* v = orbrand()) view::routines::cancel(*v);
}

// One entry point for the choices of kind, weekday and condition. QML hands back the id it got, so
// these words must match the ids in the lists that routines() returns. An id that matches none of
// them does nothing.
void BotSections::choose(const QString& choice) {
  view::Orbrand* v = orbrand();
  if (v == nullptr) return;
  using view::routines::Every;
  const std::string id = choice.toStdString();
  if (id == "every-weekday") view::routines::choose_every(*v, Every::Weekday);
  else if (id == "every-day") view::routines::choose_every(*v, Every::Day);
  else if (id == "every-week") view::routines::choose_every(*v, Every::Week);
  else if (id == "every-minutes") view::routines::choose_every(*v, Every::Minutes);
  else if (id == "routine-new-mail") view::routines::toggle_new_mail(*v);
  else if (id == "routine-case-changed") view::routines::toggle_case_changed(*v);
  else if (id == "routine-case-stalled") view::routines::toggle_case_stalled(*v);
  else if (id.size() == 9 && id.starts_with("weekday-") && id[8] >= '0' && id[8] <= '6') {
    // The length check makes sure that id[8] exists and is the last character. So "weekday-3"
    // gives 3, while "weekday-7" is out of range and "weekday-10" is too long.
    view::routines::choose_weekday(*v, static_cast<std::uint8_t>(id[8] - '0'));
  }
}

void BotSections::saveRoutine() {
  if (view::Orbrand* v = orbrand()) view::routines::save(*v);
}

void BotSections::setRoutineText(const QString& input, const QString& text) {
  view::Orbrand* v = orbrand();
  // Text that arrives after the form has closed is dropped.
  if (v == nullptr || !v->state().routine_form) return;
  auto& form = *v->state().routine_form;
  const std::string name = input.toStdString();
  // These names are the keys that routines() uses in its inputs map; a new field has to be added
  // in both places.
  view::TextInput* field = name == "name"      ? &form.name
                           : name == "prompt"  ? &form.prompt
                           : name == "time"    ? &form.time
                           : name == "minutes" ? &form.minutes
                           : name == "days"    ? &form.days
                                               : nullptr;
  if (field == nullptr) return;
  std::string typed = text.toStdString();
  // A field that is refilled with the text it already has stops here and starts no further render.
  if (field->text == typed) return;
  field->text = std::move(typed);
  // The text was written straight into the state, so the view has to be told to draw again.
  v->render();
}

}  // namespace orbrand
