#pragma once
// A bot's settings page without any drawing: the save step that turns the form's inputs into one
// bot patch (with the rule preview that stands between a policy change and the update), the
// callbacks the page's controls call, and the texts and rows the page shows, worked out from
// the form and the main view's state so that the page only lays them out.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_i18n/lang.hpp"

namespace orbrand::settings {

// The form's inputs as one patch carrying all fourteen fields, or the first failing check's
// message (tokens, budget, domains, sites, address, in that order). `bot` is the bot as the bot
// list holds it, when it is there: the rules the form does not show are carried over after the
// form's own, a policy the form left as it was comes back unchanged, and a domain or alias the bot
// holds already is taken as it stands.
base::Result<orbrand_ipc::BotPatch> patch(const SettingsForm& form, const orbrand_ipc::Bot* bot);

// The page's operations. Each acts on the main view's settings form or sends through its
// connection, and renders when something changed; those that send do nothing while not
// connected.
void save(view::Orbrand& view);
void finish_preview(view::Orbrand& view, bool go_on);
void press_delete(view::Orbrand& view, bool confirmed);
void close(view::Orbrand& view);
void set_decision(view::Orbrand& view, orbrand_policy::ActionClass klass, orbrand_policy::Decision decision);
void connect(view::Orbrand& view, const std::string& connector, bool on);
void connect_token(view::Orbrand& view, const std::string& connector);
// `clipboard` is the clipboard's text, taken when the token field is empty.
void claude_token(view::Orbrand& view, std::optional<std::string> clipboard);
void add_memory(view::Orbrand& view);
void save_memory(view::Orbrand& view, const orbrand_ipc::Memory& memory, bool remove);
void skill(view::Orbrand& view, const orbrand_ipc::Skill& skill, bool remove);
void ntfy(view::Orbrand& view, bool on);
void pair_phone(view::Orbrand& view);
void remove_phone(view::Orbrand& view, const std::string& phone);
void phone_chat(view::Orbrand& view, bool on);
void choose_model(view::Orbrand& view, const std::string& model);
void choose_agent(view::Orbrand& view, orbrand_ipc::AgentKind agent);
void agent_login(view::Orbrand& view, orbrand_ipc::AgentKind agent);
void set_chief(view::Orbrand& view, bool on);
void set_rehearsal(view::Orbrand& view, bool on);
void set_redact(view::Orbrand& view, bool on);
void shadow(view::Orbrand& view, bool adjust);
void decide_suggestion(view::Orbrand& view, const std::string& key, bool accept);
// Asks for the selected bot as a recipe, which is then offered in the save dialog.
void export_recipe(view::Orbrand& view);

// The callbacks the page's controls call, made afresh for each drawing. Each holds the main view
// weakly: once the view is gone a call does nothing.
struct Handlers {
  std::function<void()> save;
  std::function<void()> export_recipe;
  std::function<void(bool)> finish_preview;
  std::function<void(bool)> remove;  // the delete button, with the form's confirm_delete
  std::function<void()> close;
  std::function<void(orbrand_policy::ActionClass, orbrand_policy::Decision)> set_decision;
  std::function<void(const std::string&, bool)> connect;
  std::function<void(const std::string&)> connect_token;
  std::function<void(std::optional<std::string>)> claude_token;
  std::function<void()> add_memory;
  std::function<void(const orbrand_ipc::Memory&)> accept_memory;
  std::function<void(const orbrand_ipc::Memory&)> delete_memory;
  std::function<void(const orbrand_ipc::Skill&)> test_skill;
  std::function<void(const orbrand_ipc::Skill&)> delete_skill;
  std::function<void(bool)> ntfy;
  std::function<void()> pair_phone;
  std::function<void(const std::string&)> remove_phone;
  std::function<void(bool)> phone_chat;
  std::function<void(const std::string&)> choose_model;
  std::function<void(orbrand_ipc::AgentKind)> choose_agent;
  std::function<void(orbrand_ipc::AgentKind)> agent_login;
  std::function<void(bool)> set_chief;
  std::function<void(bool)> set_rehearsal;
  std::function<void(bool)> set_redact;
  std::function<void(bool)> shadow;
  std::function<void(const std::string&, bool)> decide_suggestion;
};

Handlers handlers(std::weak_ptr<view::Orbrand> view);

// What the page shows, as texts and rows.
struct Button {
  std::string id;
  std::string label;
  bool primary = false;
};

struct AgentRow {
  orbrand_ipc::AgentKind kind = orbrand_ipc::AgentKind::Tavik;
  Button choose;                 // "agent-<Kind>"
  std::string status;            // the agent's detail, or "…"
  bool logged_in = false;        // the status in the normal colour
  std::optional<Button> login;   // "login-<Kind>"
};

struct ModelGroup {
  std::string provider;  // as shown
  std::vector<Button> chips;  // "model-<provider>/<id>", labelled with the id
};

struct ClassRow {
  orbrand_policy::ActionClass klass = orbrand_policy::ActionClass::Read;
  std::string label;
  std::vector<std::pair<orbrand_policy::Decision, Button>> choices;  // empty for a locked class
};

struct EarnedRow {
  std::string key;
  std::string text;
};

struct PreviewRow {
  std::string time;  // "%d.%m. %H:%M", local
  std::string title;
  std::string tags;  // joined by " · "; empty without tags
};

struct PreviewBox {
  std::string heading;
  std::string summary;
  std::vector<PreviewRow> rows;  // the first eight
  std::optional<std::string> more;
  std::optional<std::string> asked;
};

struct PageText {
  std::string title;
  std::vector<AgentRow> agents;
  bool token_row = false;  // the Claude token field and its button
  std::optional<std::vector<ModelGroup>> models;  // none: still being fetched
  bool shadow = false;  // the bot as reported is in rehearsal
  std::string budget_label;
  std::vector<ClassRow> classes;  // read, draft, internal, send, then finance and destructive
  std::vector<EarnedRow> earned;
  std::optional<PreviewBox> preview;
  std::string delete_label;
  bool delete_danger = false;
};

// The page's texts for the form, the bot as last reported and the view's lists, in `lang`.
PageText page_text(const SettingsForm& form, const orbrand_ipc::Bot& bot, const view::State& state,
                   orbrand_i18n::Lang lang);

// The preview box alone; times are written in the local zone.
PreviewBox preview_box(const orbrand_ipc::RulePreview& preview, orbrand_i18n::Lang lang);

}  // namespace orbrand::settings
