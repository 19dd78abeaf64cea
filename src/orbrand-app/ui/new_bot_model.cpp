// The designer's and the welcome page's adapter: reads the designer's state and the screens'
// texts for QML and hands the presses to the designer's operations.

#include "orbrand_app/ui/new_bot_model.hpp"

#include "orbrand_app/new_bot.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/builtin_recipes.hpp"

namespace orbrand {
namespace {

namespace new_bot = view::new_bot;

QString q(const std::string& text) { return QString::fromStdString(text); }

QVariantList list(const std::vector<std::string>& texts) {
  QVariantList out;
  for (const auto& text : texts) out.push_back(q(text));
  return out;
}

// Keeps the order of built_in(), so a name's position in this list is also its index there.
QVariantList built_in_names() {
  QVariantList out;
  for (const auto& recipe : orbrand_ipc::recipe::built_in()) out.push_back(q(recipe.name));
  return out;
}

}  // namespace

NewBotModel::NewBotModel(QObject* parent) : QObject(parent) {}

// Holds no copy of the designer's state. The view's signal is passed on, and QML then reads the
// getters below again. The old connection goes first, so a former view cannot trigger updates.
void NewBotModel::set_view(ViewModel* view) {
  if (view_ == view) return;
  QObject::disconnect(follow_);
  view_ = view;
  if (view_) follow_ = connect(view_, &ViewModel::changed, this, &NewBotModel::changed);
  emit viewChanged();
  emit changed();
}

// A pack wins over a recipe when both are set; "main" means a designer is open with neither, and
// an empty string that none is open.
QString NewBotModel::screen() const {
  const auto* v = target();
  if (v == nullptr || !v->state().new_bot) return {};
  const auto& form = *v->state().new_bot;
  if (form.pack) return QStringLiteral("pack");
  if (form.recipe) return QStringLiteral("recipe");
  return QStringLiteral("main");
}

QVariantMap NewBotModel::inputs() const {
  QVariantMap out;
  const auto* v = target();
  if (v == nullptr || !v->state().new_bot) return out;
  const auto& form = *v->state().new_bot;
  // The names used with it must match those setText() accepts, as QML reads a field here and
  // writes it back there.
  const auto put = [&](const QString& name, const view::TextInput& input) {
    out.insert(name, QVariantMap{{"text", q(input.text)}, {"placeholder", q(input.placeholder)}});
  };
  put("description", form.description);
  put("name", form.name);
  put("role", form.role);
  put("instructions", form.instructions);
  return out;
}

// The texts follow the language in force at the time of reading. An absent error or routine is an
// invalid QVariant and not an empty string, so QML can tell "none" from "empty".
QVariantMap NewBotModel::main() const {
  const auto* v = target();
  if (v == nullptr || !v->state().new_bot) return {};
  const auto& form = *v->state().new_bot;
  const auto lang = orbrand_i18n::CURRENT.get();
  QVariantMap out{
      {"suggest", q(orbrand_i18n::lookup(lang, form.asked ? "app.new_bot.suggesting" : "app.new_bot.suggest"))},
      {"error", form.error ? QVariant(q(*form.error)) : QVariant()},
      {"recipes", built_in_names()},
      {"routine", form.routine ? QVariant(q(new_bot::routine_line(*form.routine, form.keep_routine))) : QVariant()},
  };
  return out;
}

// The pack itself is tested along with the form because it is dereferenced below; QML gets an
// empty map when another screen is showing.
QVariantMap NewBotModel::pack() const {
  const auto* v = target();
  if (v == nullptr || !v->state().new_bot || !v->state().new_bot->pack) return {};
  const auto& form = *v->state().new_bot;
  const auto screen = new_bot::pack_screen(form.pack->second, form.rehearsal);
  QVariantList bots;
  for (const auto& bot : screen.bots) {
    bots.push_back(QVariantMap{{"name", q(bot.name)}, {"asksTitle", q(bot.asks_title)}, {"asks", list(bot.asks)}});
  }
  return {{"title", q(screen.title)},         {"verified", screen.verified},
          {"trust", q(screen.trust)},         {"description", q(screen.description)},
          {"botsTitle", q(screen.bots_title)}, {"bots", bots},
          {"files", q(screen.files)},         {"confidential", q(screen.confidential)},
          {"rehearsal", q(screen.rehearsal)}, {"never", q(screen.never)}};
}

// Guarded like pack(): no view, no open designer or no chosen recipe gives an empty map.
QVariantMap NewBotModel::recipe() const {
  const auto* v = target();
  if (v == nullptr || !v->state().new_bot || !v->state().new_bot->recipe) return {};
  const auto& form = *v->state().new_bot;
  const auto screen = new_bot::recipe_screen(*form.recipe, form.rehearsal);
  return {{"title", q(screen.title)},
          {"role", q(screen.role)},
          {"asksTitle", q(screen.asks_title)},
          {"asks", list(screen.asks)},
          {"instructions", list(screen.instructions)},
          {"rehearsal", q(screen.rehearsal)},
          {"never", q(screen.never)}};
}

// The recipes are there even without a view. The "agents" entry is added just when agent_rows()
// returns rows, so its absence means there is no answer yet, unlike an empty list.
QVariantMap NewBotModel::welcome() const {
  const auto* v = target();
  QVariantMap out{{"recipes", built_in_names()}};
  if (v == nullptr) return out;
  const auto rows = new_bot::agent_rows(v->state().agents);
  if (!rows) return out;
  QVariantList agents;
  for (const auto& row : *rows) {
    // Translates the mark into a plain word QML can test: "✓" is ready, "•" is sign-in, and
    // whatever else comes is missing. The characters must stay the same as those agent_rows() puts
    // out.
    const QString state = row.mark == "✓" ? QStringLiteral("ready")
                          : row.mark == "•" ? QStringLiteral("sign-in")
                                            : QStringLiteral("missing");
    agents.push_back(
        QVariantMap{{"mark", q(row.mark)}, {"name", q(row.name)}, {"status", q(row.status)}, {"state", state}});
  }
  out.insert("agents", agents);
  return out;
}

// Writes the typed text straight into the designer's state and emits no signal, so typing does not
// make QML read the fields again in the middle of an edit.
void NewBotModel::setText(const QString& input, const QString& text) {
  auto* v = target();
  if (v == nullptr || !v->state().new_bot) return;
  auto& form = *v->state().new_bot;
  // Finds the field by its QML name; an unknown name gives null and the call ends without a
  // change.
  view::TextInput* field = input == QLatin1String("description")    ? &form.description
                           : input == QLatin1String("name")         ? &form.name
                           : input == QLatin1String("role")         ? &form.role
                           : input == QLatin1String("instructions") ? &form.instructions
                                                                    : nullptr;
  if (field == nullptr) return;
  std::string typed = text.toStdString();
  // QML may send back a text it has just read from inputs(); an equal text is left as it is.
  if (field->text == typed) return;
  field->text = std::move(typed);
}

// Like the other presses below, this does nothing while no view is set; the work itself is done by
// the designer's operation on the view.
void NewBotModel::suggest() { if (auto* v = target()) new_bot::suggest(*v); }
void NewBotModel::create() { if (auto* v = target()) new_bot::create(*v); }
void NewBotModel::cancel() { if (auto* v = target()) new_bot::cancel(*v); }
void NewBotModel::toggleRoutine() { if (auto* v = target()) new_bot::toggle_routine(*v); }
void NewBotModel::pickBuiltIn(int index) {
  // The sign is tested before the cast: -1, which QML lists use for "no choice", would become a
  // huge index.
  if (auto* v = target(); v != nullptr && index >= 0) new_bot::pick_built_in(*v, static_cast<std::size_t>(index));
}
void NewBotModel::openWithRecipe(int index) {
  if (auto* v = target(); v != nullptr && index >= 0) new_bot::open_with_recipe(*v, static_cast<std::size_t>(index));
}
void NewBotModel::importFile() { if (auto* v = target()) new_bot::pick_recipe(*v); }
void NewBotModel::toggleRehearsal() { if (auto* v = target()) new_bot::toggle_rehearsal(*v); }
void NewBotModel::cancelPack() { if (auto* v = target()) new_bot::cancel_pack(*v); }
void NewBotModel::cancelRecipe() { if (auto* v = target()) new_bot::cancel_recipe(*v); }
void NewBotModel::installPack() { if (auto* v = target()) new_bot::install_pack(*v); }
void NewBotModel::makeBot() { if (auto* v = target()) new_bot::make_bot(*v); }

}  // namespace orbrand
