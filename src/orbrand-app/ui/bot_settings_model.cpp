// The settings page's adapter: reads the open form and the page's texts for QML and hands the
// page's presses to the settings callbacks.

#include "orbrand_app/ui/bot_settings_model.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QVariantList>

#include "orbrand_i18n/lang.hpp"
#include "orbrand_policy/action_class.hpp"
#include "orbrand_policy/decision.hpp"

namespace orbrand {
namespace {

// The two overloads spare a std::string the detour through a view. A bare string literal would fit
// both equally well and not compile.
QString q(const std::string& text) { return QString::fromStdString(text); }
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QVariant maybe(const std::optional<std::string>& text) { return text ? QVariant(q(*text)) : QVariant(); }

QVariantMap button(const settings::Button& b) {
  return {{"id", q(b.id)}, {"label", q(b.label)}, {"primary", b.primary}};
}

// Turns a word from QML into an agent kind. An unknown word gives an empty optional, and
// chooseAgent() and agentLogin() then do nothing.
std::optional<orbrand_ipc::AgentKind> agent_of(const QString& wire) {
  auto kind = orbrand_ipc::agent_kind_from_wire(wire.toStdString());
  if (!kind.ok()) return std::nullopt;
  return kind.value();
}

}  // namespace

BotSettings::BotSettings(QObject* parent) : QObject(parent) {}

void BotSettings::set_view(ViewModel* view) {
  if (view_ == view) return;
  // The handle is empty at first, and disconnecting it then has no effect. Later it keeps a
  // replaced view from driving this page.
  QObject::disconnect(follow_);
  view_ = view;
  if (view_) follow_ = connect(view_, &ViewModel::changed, this, &BotSettings::changed);
  emit viewChanged();
  emit changed();
}

// Null means no view or no open form. The pointer leads into the state, so fetch it again for each
// call and do not keep it: closing the form ends its life.
const settings::SettingsForm* BotSettings::current() const {
  if (!view_) return nullptr;
  const auto& form = view_->view().state().settings_form;
  return form ? &*form : nullptr;
}

// Built anew for each press from a weak reference, so holding the handlers does not keep the view
// alive. Without a view the result is a default Handlers, which is why each press tests its member
// before calling it.
settings::Handlers BotSettings::handlers() const {
  return view_ ? settings::handlers(view_->view().weak()) : settings::Handlers{};
}

bool BotSettings::open() const { return current() != nullptr; }

QVariantMap BotSettings::inputs() const {
  QVariantMap out;
  const settings::SettingsForm* form = current();
  if (form == nullptr) return out;
  // The map carries the placeholder along with the text, so QML needs no second lookup for an
  // empty field.
  const auto put = [&](const QString& name, const view::TextInput& input) {
    out.insert(name, QVariantMap{{"text", q(input.text)}, {"placeholder", q(input.placeholder)}});
  };
  put("name", form->name);
  put("role", form->role);
  put("instructions", form->instructions);
  put("model", form->model);
  put("run_tokens", form->run_tokens);
  put("daily_budget", form->daily_budget);
  put("domains", form->domains);
  put("sites", form->sites);
  put("alias", form->alias);
  put("confidential", form->confidential);
  put("memory", form->memory);
  put("claude_token", form->claude_token);
  // Connector tokens vary in number, so their keys are made up as they come: connector "abc" gets
  // "token-abc". setText() builds the same key to find the field again, and the two must stay
  // alike.
  for (const auto& [connector, input] : form->tokens) put("token-" + q(connector), input);
  return out;
}

QVariantMap BotSettings::form() const {
  const settings::SettingsForm* form = current();
  if (form == nullptr) return {};
  // Pending is passed as a plain yes or no; its content stays in the form.
  return {{"delegates", form->delegates},
          {"rehearsal", form->rehearsal},
          {"redactIds", form->redact_ids},
          {"agent", q(orbrand_ipc::wire_name(form->agent))},
          {"confirmDelete", form->confirm_delete},
          {"error", maybe(form->error)},
          {"tokenNotice", maybe(form->token_notice)},
          {"connectNotice", maybe(form->connect_notice)},
          {"pending", form->pending.has_value()}};
}

// Gives an empty map when no form is open, and also when the form's bot is no longer among the
// bots of the state. QML must therefore cope with an empty page while open() is still true.
QVariantMap BotSettings::page() const {
  const settings::SettingsForm* form = current();
  if (form == nullptr) return {};
  const view::State& state = view_->view().state();
  const orbrand_ipc::Bot* bot = nullptr;
  for (const auto& each : state.bots) {
    if (each.id == form->bot) bot = &each;
  }
  if (bot == nullptr) return {};
  const settings::PageText text = settings::page_text(*form, *bot, state, orbrand_i18n::CURRENT.get());

  QVariantList agents;
  for (const auto& row : text.agents) {
    QVariantMap entry = button(row.choose);
    entry.insert("kind", q(orbrand_ipc::wire_name(row.kind)));
    entry.insert("status", q(row.status));
    entry.insert("loggedIn", row.logged_in);
    // Undefined when the agent offers no login, so QML can leave the button out.
    entry.insert("login", row.login ? QVariant(button(*row.login)) : QVariant());
    agents.push_back(entry);
  }
  QVariantList models;
  // No list and an empty list are different things: without a list modelsLoading is true, while an
  // empty one means that loading is over and there is nothing to choose.
  if (text.models) {
    for (const auto& group : *text.models) {
      QVariantList chips;
      for (const auto& chip : group.chips) {
        QVariantMap entry = button(chip);
        // Cuts the prefix off the button id, so "model-abc" gives "abc". Only the length is used
        // and the prefix itself is not compared, so each chip id has to begin with it.
        entry.insert("full", q(chip.id.substr(std::string_view("model-").size())));
        chips.push_back(entry);
      }
      models.push_back(QVariantMap{{"provider", q(group.provider)}, {"chips", chips}});
    }
  }
  QVariantList classes;
  for (const auto& row : text.classes) {
    QVariantList choices;
    // Each choice carries its class as well as its decision, so one pressed button has both words
    // that setDecision() needs.
    for (const auto& [decision, choice] : row.choices) {
      QVariantMap entry = button(choice);
      entry.insert("klass", q(orbrand_policy::wire_name(row.klass)));
      entry.insert("decision", q(orbrand_policy::wire_name(decision)));
      choices.push_back(entry);
    }
    // A class counts as locked exactly when the core offers no choices for it.
    classes.push_back(QVariantMap{{"klass", q(orbrand_policy::wire_name(row.klass))},
                                  {"label", q(row.label)},
                                  {"locked", row.choices.empty()},
                                  {"choices", choices}});
  }
  QVariantList earned;
  for (const auto& row : text.earned) earned.push_back(QVariantMap{{"key", q(row.key)}, {"text", q(row.text)}});
  // Stays undefined when there is no preview; inside a preview, more and asked can be undefined
  // too.
  QVariant preview;
  if (text.preview) {
    QVariantList rows;
    for (const auto& row : text.preview->rows) {
      rows.push_back(QVariantMap{{"time", q(row.time)}, {"title", q(row.title)}, {"tags", q(row.tags)}});
    }
    preview = QVariantMap{{"heading", q(text.preview->heading)},
                          {"summary", q(text.preview->summary)},
                          {"rows", rows},
                          {"more", maybe(text.preview->more)},
                          {"asked", maybe(text.preview->asked)}};
  }
  return {{"title", q(text.title)},
          {"agents", agents},
          {"tokenRow", text.token_row},
          {"modelsLoading", !text.models.has_value()},
          {"models", models},
          {"shadow", text.shadow},
          {"budgetLabel", q(text.budget_label)},
          {"classes", classes},
          {"earned", earned},
          {"preview", preview},
          {"deleteLabel", q(text.delete_label)},
          {"deleteDanger", text.delete_danger}};
}

// Writes into the form held in the state, past current(), which gives only read access. An unknown
// name changes nothing.
void BotSettings::setText(const QString& input, const QString& text) {
  if (!view_ || !view_->view().state().settings_form) return;
  settings::SettingsForm& form = *view_->view().state().settings_form;
  const std::string name = input.toStdString();
  view::TextInput* field = nullptr;
  if (name == "name") field = &form.name;
  else if (name == "role") field = &form.role;
  else if (name == "instructions") field = &form.instructions;
  else if (name == "model") field = &form.model;
  else if (name == "run_tokens") field = &form.run_tokens;
  else if (name == "daily_budget") field = &form.daily_budget;
  else if (name == "domains") field = &form.domains;
  else if (name == "sites") field = &form.sites;
  else if (name == "alias") field = &form.alias;
  else if (name == "confidential") field = &form.confidential;
  else if (name == "memory") field = &form.memory;
  else if (name == "claude_token") field = &form.claude_token;
  // Goes through the tokens even after a match above. That cannot overwrite a found field, because
  // none of the fixed names begins with "token-". The loop takes references, so field points at
  // the stored token and not at a copy.
  for (auto& [connector, token] : form.tokens) {
    if (name == "token-" + connector) field = &token;
  }
  if (field == nullptr) return;
  std::string typed = text.toStdString();
  // Text that is already stored ends here, so setting a field to its own value causes no render.
  if (field->text == typed) return;
  field->text = std::move(typed);
  view_->view().render();
}

// The handlers object lives until the end of the if statement, so the callback being run does not
// hang on the form, which it may close.
void BotSettings::save() { if (auto h = handlers(); h.save) h.save(); }
void BotSettings::exportRecipe() { if (auto h = handlers(); h.export_recipe) h.export_recipe(); }
void BotSettings::finishPreview(bool goOn) { if (auto h = handlers(); h.finish_preview) h.finish_preview(goOn); }
void BotSettings::close() { if (auto h = handlers(); h.close) h.close(); }

void BotSettings::remove() {
  const settings::SettingsForm* form = current();
  // Passes the confirm flag as it stands at the time of the press, so the handler can tell a first
  // press from a confirmed one. With no form open there is no flag to pass and nothing is called.
  if (auto h = handlers(); h.remove && form) h.remove(form->confirm_delete);
}

// Both words must be known. If either fails to parse, the press is dropped and the class keeps its
// decision.
void BotSettings::setDecision(const QString& klass, const QString& decision) {
  const auto k = orbrand_policy::action_class_from_wire(klass.toStdString());
  const auto d = orbrand_policy::decision_from_wire(decision.toStdString());
  if (auto h = handlers(); h.set_decision && k && d) h.set_decision(*k, *d);
}

void BotSettings::chooseModel(const QString& model) {
  // The model name goes on unchecked, unlike the agent below, because it is free text and not one
  // of a fixed set.
  if (auto h = handlers(); h.choose_model) h.choose_model(model.toStdString());
}

void BotSettings::chooseAgent(const QString& agent) {
  if (auto h = handlers(); h.choose_agent) {
    if (const auto kind = agent_of(agent)) h.choose_agent(*kind);
  }
}

void BotSettings::agentLogin(const QString& agent) {
  if (auto h = handlers(); h.agent_login) {
    if (const auto kind = agent_of(agent)) h.agent_login(*kind);
  }
}

void BotSettings::setChief(bool on) { if (auto h = handlers(); h.set_chief) h.set_chief(on); }
void BotSettings::setRehearsal(bool on) { if (auto h = handlers(); h.set_rehearsal) h.set_rehearsal(on); }
void BotSettings::setRedact(bool on) { if (auto h = handlers(); h.set_redact) h.set_redact(on); }
void BotSettings::shadow(bool adjust) { if (auto h = handlers(); h.shadow) h.shadow(adjust); }

void BotSettings::decideSuggestion(const QString& key, bool accept) {
  // The key is the one that page() lists under earned.
  if (auto h = handlers(); h.decide_suggestion) h.decide_suggestion(key.toStdString(), accept);
}

// Reads the clipboard only when pressed. The handler is called even when there is no text, with an
// empty optional, so it can tell an empty clipboard from a pasted token.
void BotSettings::claudeToken() {
  std::optional<std::string> clipboard;
  // Guards against an application that has no clipboard to offer.
  if (const QClipboard* board = QGuiApplication::clipboard()) {
    const QString text = board->text();
    if (!text.isEmpty()) clipboard = text.toStdString();
  }
  if (auto h = handlers(); h.claude_token) h.claude_token(std::move(clipboard));
}

}  // namespace orbrand
