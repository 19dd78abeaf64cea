#pragma once
// The forms of the views that share the main window's content area, as the main view holds them:
// the new-bot designer, the cases view, the routine form and a bot's settings page. Each lives in
// an optional slot of the main view while it is open; the main view's dispatch hands them the
// daemon's replies that carry their waiting ids. What they draw comes with those views.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orbrand_ipc/bot.hpp"
#include "orbrand_ipc/case.hpp"
#include "orbrand_ipc/pack.hpp"
#include "orbrand_ipc/recipe.hpp"
#include "orbrand_ipc/rule_suggestion.hpp"
#include "orbrand_ipc/suggestion.hpp"

namespace orbrand::view {

// A text input as the state sees it: what is typed and the grey text shown while it is empty.
struct TextInput {
  std::string text;
  std::string placeholder;

  friend bool operator==(const TextInput&, const TextInput&) = default;
};

// The new-bot designer.
struct NewBotForm {
  TextInput description;
  TextInput name;
  TextInput role;
  TextInput instructions;
  std::optional<std::uint64_t> asked;  // the suggest_bot request whose reply the designer waits for
  std::optional<orbrand_ipc::Suggestion> suggestion;  // arrived for `asked`, not yet put into the inputs
  std::optional<orbrand_ipc::SuggestedRoutine> routine;  // came with the last suggestion put into the inputs
  bool keep_routine = true;  // Create also creates `routine`
  std::optional<std::string> error;  // the daemon's refusal of the last suggestion
  std::optional<std::pair<std::string, orbrand_ipc::pack::PackPreview>> pack;  // a picked pack's text and preview
  std::optional<orbrand_ipc::recipe::Recipe> recipe;  // the recipe the designer starts from
  bool rehearsal = true;  // a bot made from a recipe or a pack starts in rehearsal

  // A fresh designer, its placeholders in the current language.
  static NewBotForm fresh();
  // Makes every placeholder anew in the current language (after a switch).
  void put_placeholders();
};

namespace cases {

// The cases view: the list on the left, the chosen case's page on the right.
struct CasesView {
  std::optional<std::uint64_t> awaiting_new_case;  // the last new_case request; its reply is opened
  std::optional<orbrand_ipc::CaseDetail> detail;  // the case whose page is shown
  std::optional<std::string> picked;  // the case picked last; a case reply for it replaces `detail`
  TextInput title_input;
  TextInput note_input;
  bool show_closed = false;
  std::optional<std::pair<std::uint64_t, std::string>> sent_note;  // the last note written, until answered
  std::optional<std::string> note_error;  // the daemon's refusal of it, under the input

  // A fresh view, its placeholders in the current language.
  static CasesView fresh();
  // Makes every placeholder anew in the current language (after a switch).
  void put_placeholders();
};

}  // namespace cases

namespace routines {

// The kind of schedule the routine form makes.
enum class Every : std::uint8_t { Day, Weekday, Week, Minutes };

// The form that makes a routine for one bot.
struct RoutineForm {
  std::optional<std::uint64_t> pending;  // the last create_routine request sent from the form
  std::string bot;
  std::optional<std::string> message;  // a check's message or the daemon's refusal, under the form
  std::optional<std::string> confirm_delete;  // the routine whose Delete waits for its second press
  TextInput name;
  TextInput prompt;
  TextInput time;
  TextInput minutes;
  TextInput days;
  Every every = Every::Weekday;
  std::uint8_t weekday = 0;  // 0 is Monday; meaningful with Week only
  bool open = false;  // the form is shown, else its "New routine" button
  bool new_mail = false;
  bool case_changed = false;
  bool case_stalled = false;

  // A fresh form for the bot, its placeholders in the current language.
  static RoutineForm fresh(std::string bot);
  // Makes every placeholder anew in the current language (after a switch).
  void put_placeholders();
};

}  // namespace routines

}  // namespace orbrand::view

namespace orbrand::settings {

// A bot's settings page, as far as the main view's dispatch reaches into it; the page's inputs
// and switches come with the page.
struct SettingsForm {
  // A save that waits for the rule preview: the preview_rules request, its preview once it came,
  // and the whole patch that goes out if the user goes on.
  struct Pending {
    std::uint64_t request = 0;
    std::optional<orbrand_ipc::RulePreview> preview;
    orbrand_ipc::BotPatch patch;
  };

  std::optional<Pending> pending;
  std::string bot;  // the edited bot's id
  view::TextInput name;
  view::TextInput role;
  view::TextInput instructions;  // the one input taken untrimmed
  view::TextInput model;
  view::TextInput run_tokens;
  view::TextInput daily_budget;
  view::TextInput domains;  // send rules with a domain that let mail go
  view::TextInput sites;
  view::TextInput alias;
  view::TextInput confidential;
  view::TextInput memory;
  view::TextInput claude_token;
  std::vector<std::pair<std::string, view::TextInput>> tokens;  // github, workspace, vendra
  std::map<orbrand_policy::ActionClass, orbrand_policy::Decision> decisions;  // read, draft, internal, send
  bool delegates = false;
  bool rehearsal = false;
  bool redact_ids = true;
  orbrand_ipc::AgentKind agent = orbrand_ipc::AgentKind::Tavik;
  std::optional<std::string> error;  // the last save that did not parse
  std::optional<std::string> token_notice;  // under the Claude token field
  std::optional<std::string> connect_notice;  // under the token connections
  bool confirm_delete = false;

  // A form seeded from the bot, its placeholders in the current language (bot_settings.cpp).
  static SettingsForm fresh(const orbrand_ipc::Bot& bot);
  // Makes every placeholder anew in the current language (after a switch).
  void put_placeholders();
};

}  // namespace orbrand::settings
