// A bot's settings page: seeding the form from the bot, the save step with its checks and the
// rule preview, the page's callbacks, and the texts the page shows.

#include "orbrand_app/bot_settings.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "base/local_zone.hpp"
#include "base/time_format.hpp"
#include "base/utf8.hpp"
#include "orbrand_app/new_bot.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/names.hpp"
#include "orbrand_ipc/request.hpp"
#include "orbrand_ipc/sites.hpp"
#include "orbrand_policy/action_class.hpp"
#include "orbrand_policy/decision.hpp"
#include "orbrand_policy/mailbox.hpp"

namespace orbrand::settings {
namespace {

namespace request = orbrand_ipc::request;
using orbrand_policy::ActionClass;
using orbrand_policy::Decision;
using orbrand_policy::Rule;

// The classes the page offers a choice for, in the page's order.
constexpr std::array<ActionClass, 4> chosen_classes = {ActionClass::Read, ActionClass::Draft, ActionClass::Internal,
                                                       ActionClass::Send};

orbrand_i18n::Lang current_lang() noexcept { return orbrand_i18n::CURRENT.get(); }

std::string text_of(std::string_view key) { return orbrand_i18n::lookup(current_lang(), key); }

void put(view::TextInput& input, std::string_view placeholder_key) { input.placeholder = text_of(placeholder_key); }

std::string trimmed(const view::TextInput& input) { return std::string(base::utf8::trim_white_space(input.text)); }

std::string joined(const std::vector<std::string>& pieces) { return fmt::format("{}", fmt::join(pieces, ", ")); }

// The shortest text that reads back as the same number (5 as "5", 2.5 as "2.5").
std::string shortest(double value) {
  // The shortest form of a double needs at most 24 characters, so 64 always suffice and the result
  // needs no error check.
  std::array<char, 64> buffer{};
  const auto done = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), done.ptr);
}

// Finance and Destructive are not among them: `page_text` gives those classes a row without
// choices, and their rules are carried over by `form_rules`.
bool is_form_class(ActionClass klass) noexcept {
  return std::find(chosen_classes.begin(), chosen_classes.end(), klass) != chosen_classes.end();
}

// A send rule with a domain that lets mail go: the domain list of the page shows it.
bool shown_domain_rule(const Rule& rule) noexcept {
  // A domain rule with `Propose` is left out, because the list has no way to show that its domains
  // still ask. `form_rules` carries such a rule over instead. Callers also rely on the check that
  // `recipient_domain` is set.
  return rule.klass == ActionClass::Send && rule.recipient_domain && rule.decision != Decision::Propose;
}

// A rule the form shows, as a class chip or in the domain list; every other rule is carried over.
bool shown_rule(const Rule& rule) noexcept {
  // `form_rules` drops the held rules this accepts and builds them anew from the form, so it has
  // to match what `SettingsForm::fresh` puts into the form. A rule accepted here but not shown
  // there would be lost at the next changed save.
  return (!rule.recipient_domain && is_form_class(rule.klass)) || shown_domain_rule(rule);
}

std::string message(std::string_view key, std::string_view name, std::string_view value) {
  return orbrand_i18n::format(current_lang(), key, {{name, value}});
}

// Tokens per run: spaces and underscores between digit groups, an optional "+", digits only.
base::Result<std::optional<std::uint64_t>> read_tokens(const std::string& text) {
  // An empty field means no limit, which is a valid value and not an error.
  if (text.empty()) return std::optional<std::uint64_t>();
  std::string digits;
  for (char c : text) {
    // "12 000" and "12_000" both become 12000.
    if (c != ' ' && c != '_') digits += c;
  }
  std::string_view rest = digits;
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  // One sign was removed above, so "++5" is refused here, as are "-5", "12k" and a lone "+".
  const bool all_digits = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::uint64_t value = 0;
  if (all_digits) {
    const auto done = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // A number too large for 64 bits, such as 18446744073709551616, fails with an error code and
    // falls through to the message, which quotes the text with its spaces and underscores.
    if (done.ec == std::errc() && done.ptr == rest.data() + rest.size()) return std::optional<std::uint64_t>(value);
  }
  return base::Error(message("app.errors.not_tokens", "value", text));
}

// The daily budget: a decimal comma, leading "$", a plain decimal number. A negative or
// non-finite amount is refused too: it could not be a budget.
base::Result<std::optional<double>> read_amount(const std::string& text) {
  // As with the tokens, an empty field means no limit.
  if (text.empty()) return std::optional<double>();
  std::string pointed = text;
  // Every comma becomes a point and none is read as a thousands separator: "2,5" is 2.5 and
  // "1,000" is 1, while "1,000.5" has two points and is refused.
  std::replace(pointed.begin(), pointed.end(), ',', '.');
  std::string_view rest = pointed;
  while (!rest.empty() && rest.front() == '$') rest.remove_prefix(1);
  // `from_chars` takes no leading plus, so one is removed by hand, after the dollar sign: "$+5"
  // reads as 5.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  // Only digits, a point, an exponent and signs: from_chars alone would also take "inf" and "nan".
  const bool plain = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  });
  double value = 0;
  if (plain && rest.front() != '+') {
    const auto done = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
    // The whole text must be used up, which refuses "5-3" and "1.2.3", where reading stops early.
    // A value out of range, such as "1e999", comes back as an error code.
    if (done.ec == std::errc() && done.ptr == rest.data() + rest.size() && std::isfinite(value) && !(value < 0)) {
      return std::optional<double>(value);
    }
  }
  return base::Error(message("app.errors.not_amount", "value", pointed));
}

// The domain list: pieces split at commas, spaces and line breaks, each a send rule. A domain the
// bot already lets go keeps its decision; a new one is allowed and logged.
base::Result<std::vector<Rule>> read_domains(const std::string& text, const orbrand_policy::Policy* current) {
  std::vector<Rule> rules;
  std::size_t start = 0;
  // The end is capped at the text's size and `start` then moves one past it, which ends the loop;
  // an empty text takes one round and adds nothing. "a.no, b.no" gives "a.no", an empty piece
  // between comma and space, and "b.no".
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of(", \n\r", start), text.size());
    std::string_view piece = base::utf8::trim_white_space(std::string_view(text).substr(start, end - start));
    start = end + 1;
    while (!piece.empty() && piece.front() == '@') piece.remove_prefix(1);
    if (piece.empty()) continue;
    // Kept in lower case, unless lowering changes which domain it names ("STRAẞE.DE" is
    // strasse.de, "straße.de" another domain; a last "Σ" would become "ς"): the rule must name
    // the domain the command line's would for the same text.
    std::string domain = orbrand_policy::lowered_rule_domain(piece);
    // Two spellings of one domain are matched in this form, while the rule itself stores `domain`.
    const std::string compared = orbrand_policy::comparable_rule_domain(domain);
    const Rule* kept = nullptr;
    if (current != nullptr) {
      for (const Rule& held : current->rules) {
        // Only rules the list shows are looked at, so a domain held with `Propose` does not count
        // as kept and a typed one gets a new rule. The first match decides.
        if (shown_domain_rule(held) && orbrand_policy::comparable_rule_domain(*held.recipient_domain) == compared) {
          kept = &held;
          break;
        }
      }
    }
    // A domain no mail can go to ("firma..no", "a_b.no", "10.0.0.1") would make a new rule that
    // never applies. One the bot holds already stays as it is: an earlier build let it in, and
    // refusing it would refuse every change of the bot's other settings.
    if (kept == nullptr && !orbrand_policy::valid_rule_domain(domain)) {
      return base::Error(message("app.errors.not_domain", "domain", piece));
    }
    // A kept decision is `Allow` or `AllowLogged`, so saving does not turn an unlogged domain into
    // a logged one.
    const Decision decision = kept != nullptr ? kept->decision : Decision::AllowLogged;
    rules.push_back(Rule{ActionClass::Send, std::move(domain), decision});
  }
  return rules;
}

base::Result<std::optional<std::string>> read_alias(const view::TextInput& input,
                                                    const std::optional<std::string>& stored) {
  const std::string text = trimmed(input);
  // An empty field removes the alias.
  if (text.empty()) return std::optional<std::string>();
  // This comes before the check of the address, so a stored alias that would fail it does not
  // block the saving of other settings.
  if (stored && text == *stored) return stored;  // as the bot holds it, whichever build let it in
  std::string address = orbrand_policy::lowered_address(text);
  // The bot sees only mail sent to its alias: one that no mail can reach would hide all of it.
  if (!orbrand_policy::Mailbox::reachable(address)) {
    return base::Error(message("app.errors.not_address", "address", address));
  }
  return std::optional<std::string>(std::move(address));
}

// Unlike the domain list, a space does not split here, so an entry may have several words:
// "Project Blue; budget" gives two pieces. Empty pieces are dropped, and no text gives an empty
// list.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of(",;\n\r", start), text.size());
    const std::string_view piece = base::utf8::trim_white_space(text.substr(start, end - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    start = end + 1;
  }
  return pieces;
}

// The class rules of the chips: one for each class whose choice is not its default.
std::vector<Rule> class_rules(const SettingsForm& form) {
  std::vector<Rule> rules;
  for (ActionClass klass : chosen_classes) {
    const auto chosen = form.decisions.find(klass);
    // A class without an entry counts as `Propose`, the same fallback `page_text` uses to mark the
    // chosen chip, so the page and the saved rules agree.
    const Decision decision = chosen == form.decisions.end() ? Decision::Propose : chosen->second;
    if (decision != orbrand_policy::default_decision(klass)) rules.push_back(Rule{klass, std::nullopt, decision});
  }
  return rules;
}

// The pointer leads into `state.bots` and holds only until that list changes; null means no bot
// has the id.
const orbrand_ipc::Bot* find_bot(const view::State& state, const std::string& id) {
  for (const auto& bot : state.bots) {
    if (bot.id == id) return &bot;
  }
  return nullptr;
}

// The form's rules: the chips', the domain list's, then every rule of the bot the form does not
// show, unchanged (rules made by recipes, packs or taken suggestions survive a rename).
base::Result<std::vector<Rule>> form_rules(const SettingsForm& form, const orbrand_policy::Policy* current) {
  // The domains are the only part that can fail, so they are read before any rule is put together.
  auto domains = read_domains(trimmed(form.domains), current);
  if (!domains.ok()) return std::move(domains).error();
  std::vector<Rule> rules = class_rules(form);
  for (auto& rule : domains.value()) rules.push_back(std::move(rule));
  if (current != nullptr) {
    for (const Rule& held : current->rules) {
      // Copied in the order the bot holds them, after all rules made from the form.
      if (!shown_rule(held)) rules.push_back(held);
    }
  }
  return rules;
}

// The policy the save sends. When the form's rules are what the untouched form would make from
// the bot, the bot's rules go back exactly, order included, so a rename never changes which rule
// wins.
base::Result<std::vector<Rule>> policy_rules(const SettingsForm& form, const orbrand_policy::Policy* current) {
  // With `current` null there is nothing to compare with or restore, and the rules built from the
  // form are the answer.
  auto rules = form_rules(form, current);
  if (!rules.ok() || current == nullptr) return rules;
  // Only the policy is filled in, since `form_rules` reads nothing but the decisions and the
  // domain list, and `fresh` takes both from the policy.
  orbrand_ipc::Bot as_held;
  as_held.policy = *current;
  auto untouched = form_rules(SettingsForm::fresh(as_held), current);
  // Say the bot holds a domain rule and then a class rule. The form builds them the other way
  // round, but so does the untouched form, so the two are equal and the held order is returned.
  // After a real change the form's order is sent.
  if (untouched.ok() && untouched.value() == rules.value()) return current->rules;
  return rules;
}

// The settings form, while one is open.
SettingsForm* open_form(view::Orbrand& view) {
  auto& form = view.state().settings_form;
  return form ? &*form : nullptr;
}

// Sends the open form's patch and closes the form. The form is kept with the request: should the
// daemon refuse the change (a name that breaks lines, a model the agent cannot use), it opens
// again with the daemon's text.
void send_update(view::Orbrand& view, orbrand_ipc::BotPatch patch) {
  // A form must be open, since it is taken without a check. The patch comes by value so that it
  // does not depend on the form, which is emptied here.
  auto& state = view.state();
  // Taken out before sending, because both the request's bot id and the copy in `updating` come
  // from it.
  SettingsForm sent = std::move(*state.settings_form);
  if (const auto id = view.send(request::UpdateBot{.id = sent.bot, .patch = std::move(patch)}))
    state.updating = {*id, std::move(sent)};
  // Moving the form out leaves the optional engaged with an emptied form, so the reset is what
  // really closes the page.
  state.settings_form.reset();
  view.back_to_thread();
}

}  // namespace

// The counterpart of `patch`: values the bot does not have become empty fields, which `patch`
// reads back as not set. A field added to one has to be added to the other, or saving would change
// settings the user never touched.
SettingsForm SettingsForm::fresh(const orbrand_ipc::Bot& bot) {
  SettingsForm form;
  form.bot = bot.id;
  form.name.text = bot.name;
  form.role.text = bot.role;
  form.instructions.text = bot.instructions;
  form.model.text = bot.model.value_or("");
  form.run_tokens.text = bot.run_token_budget ? std::to_string(*bot.run_token_budget) : "";
  form.daily_budget.text = bot.daily_budget_usd ? shortest(*bot.daily_budget_usd) : "";
  std::vector<std::string> domains;
  // Each class gets its default first and the bot's rules then overwrite it, so a class without a
  // rule still shows a choice. Of two rules for one class, the later one is shown.
  for (ActionClass klass : chosen_classes) form.decisions[klass] = orbrand_policy::default_decision(klass);
  for (const Rule& rule : bot.policy.rules) {
    if (shown_domain_rule(rule)) domains.push_back(*rule.recipient_domain);
    if (!rule.recipient_domain && is_form_class(rule.klass)) form.decisions[rule.klass] = rule.decision;
  }
  // Joined with ", ", which `read_domains` splits at again.
  form.domains.text = joined(domains);
  form.sites.text = joined(bot.browser_domains);
  form.alias.text = bot.mail_alias.value_or("");
  form.confidential.text = joined(bot.confidential);
  // The names are used as keys: `connect_token` finds the field by them and `put_placeholders`
  // builds the text key from them. The fields start empty, since the bot's tokens are not part of
  // what is shown.
  form.tokens = {{"github", {}}, {"workspace", {}}, {"vendra", {}}};
  form.put_placeholders();
  form.delegates = bot.delegates;
  form.rehearsal = bot.rehearsal;
  form.redact_ids = bot.redact_ids;
  form.agent = bot.agent;
  return form;
}

// Only the placeholders are written and never the typed text, so it can also run on a form that is
// being filled in. The texts are in the language current at the call.
void SettingsForm::put_placeholders() {
  put(name, "app.settings.name");
  put(role, "app.settings.role");
  put(instructions, "app.settings.instructions_placeholder");
  put(model, "app.settings.model_placeholder");
  put(run_tokens, "app.settings.no_limit");
  put(daily_budget, "app.settings.no_limit");
  put(domains, "app.settings.domains_placeholder");
  put(sites, "app.settings.sites_placeholder");
  put(alias, "app.settings.alias_placeholder");
  put(confidential, "app.settings.confidential_placeholder");
  put(memory, "app.memory.placeholder");
  put(claude_token, "app.agents.claude_token_placeholder");
  // For "github" the key is "app.connections.github_placeholder", so a new service needs a text
  // under that pattern.
  for (auto& [service, token] : tokens) put(token, "app.connections." + service + "_placeholder");
}

// Every field that can be refused is read before the patch is built, and the first failure is
// returned: tokens, budget, rules, sites, then alias. The form is left as it is. `bot` may be
// null, and then no held rules or stored alias are taken into account.
base::Result<orbrand_ipc::BotPatch> patch(const SettingsForm& form, const orbrand_ipc::Bot* bot) {
  const orbrand_policy::Policy* current = bot != nullptr ? &bot->policy : nullptr;
  auto tokens = read_tokens(trimmed(form.run_tokens));
  if (!tokens.ok()) return std::move(tokens).error();
  auto amount = read_amount(trimmed(form.daily_budget));
  if (!amount.ok()) return std::move(amount).error();
  auto rules = policy_rules(form, current);
  if (!rules.ok()) return std::move(rules).error();
  auto sites = orbrand_ipc::parse_sites(trimmed(form.sites));
  if (!sites.ok()) return std::move(sites).error();
  auto alias = read_alias(form.alias, bot != nullptr ? bot->mail_alias : std::nullopt);
  if (!alias.ok()) return std::move(alias).error();

  const std::string model = trimmed(form.model);
  orbrand_ipc::BotPatch out;
  out.name = trimmed(form.name);
  out.role = trimmed(form.role);
  // Sent exactly as typed, while name and role lose the white space around them.
  out.instructions = form.instructions.text;
  // An empty model field is sent as no model and not as an empty name.
  out.model = model.empty() ? std::optional<std::string>() : std::optional<std::string>(model);
  out.policy = orbrand_policy::Policy{std::move(rules).value()};
  out.run_token_budget = tokens.value();
  out.daily_budget_usd = amount.value();
  out.browser_domains = std::move(sites).value();
  out.agent = form.agent;
  out.delegates = form.delegates;
  out.rehearsal = form.rehearsal;
  out.mail_alias = std::move(alias).value();
  out.confidential = split_list(form.confidential.text);
  out.redact_ids = form.redact_ids;
  return out;
}

// Saves in one or two steps. A patch that leaves the rules alone is sent at once; changed rules
// are first sent for a preview, and the patch waits in `pending` until `finish_preview` or a
// second save.
void save(view::Orbrand& view) {
  SettingsForm* form = open_form(view);
  if (!view.is_connected() || form == nullptr) return;
  const orbrand_ipc::Bot* bot = find_bot(view.state(), form->bot);
  auto built = patch(*form, bot);
  if (!built.ok()) {
    // The form stays open with the typed values, and the message goes onto the page.
    form->error = built.error().message();
    view.render();
    return;
  }
  orbrand_ipc::BotPatch made = std::move(built).value();
  // Without a known bot there is nothing to compare with, so the rules count as changed.
  const bool unchanged = bot != nullptr && made.policy == bot->policy;
  // A save while a preview is pending goes through without another preview. It sends the patch
  // just built, so edits made since the preview was asked for are included.
  if (unchanged || form->pending) {
    send_update(view, std::move(made));
    return;
  }
  // A copy, because `made` moves into `pending` below and the preview needs the same rules.
  orbrand_policy::Policy policy = *made.policy;
  const auto id = view.send(request::PreviewRules{.bot = form->bot, .policy = std::move(policy)});
  // The request is 0 when nothing was sent. `preview` starts empty, and `page_text` shows no box
  // until it is filled.
  form->pending = SettingsForm::Pending{.request = id.value_or(0), .preview = std::nullopt, .patch = std::move(made)};
  view.render();
}

void finish_preview(view::Orbrand& view, bool go_on) {
  SettingsForm* form = open_form(view);
  if (form == nullptr) return;
  // Taken out before `send_update` moves the form into `updating`, so a form that opens again
  // after a refusal has no old preview. The move alone would leave the optional engaged, hence the
  // reset.
  std::optional<SettingsForm::Pending> pending = std::move(form->pending);
  form->pending.reset();
  // If the connection is gone the pending patch is dropped all the same; the form stays open with
  // its values and has to be saved again.
  if (go_on && pending && view.is_connected()) {
    send_update(view, std::move(pending->patch));
    return;
  }
  view.render();
}

// Deleting takes two presses: the first only sets `confirm_delete`, which makes `page_text` show
// the question as the button's label, and the confirmed one sends the request. It names the
// selected bot and does not need an open form.
void press_delete(view::Orbrand& view, bool confirmed) {
  if (!confirmed) {
    if (SettingsForm* form = open_form(view)) form->confirm_delete = true;
  } else if (view.state().selected) {
    view.send(request::DeleteBot{.bot = *view.state().selected});
  }
  view.render();
}

void close(view::Orbrand& view) {
  // With no form open, the view must not be sent back to the thread from whatever else it shows.
  if (!view.state().settings_form) return;
  view.state().settings_form.reset();
  view.back_to_thread();
}

// Changes the form only; the daemon hears of it when the form is saved.
void set_decision(view::Orbrand& view, ActionClass klass, Decision decision) {
  SettingsForm* form = open_form(view);
  if (form == nullptr) return;
  form->decisions[klass] = decision;
  view.render();
}

// Takes effect at once for the selected bot and does not wait for the form to be saved.
void connect(view::Orbrand& view, const std::string& connector, bool on) {
  const auto& bot = view.state().selected;
  if (bot) {
    if (on) {
      view.send(request::Connect{.bot = *bot, .connector = connector});
    } else {
      view.send(request::Disconnect{.bot = *bot, .connector = connector});
    }
  }
  view.render();
}

void connect_token(view::Orbrand& view, const std::string& connector) {
  SettingsForm* form = open_form(view);
  if (!view.state().selected || !view.is_connected() || form == nullptr) return;
  const auto field = std::find_if(form->tokens.begin(), form->tokens.end(),
                                  [&](const auto& token) { return token.first == connector; });
  // A name without a field in the form does nothing, not even a notice.
  if (field == form->tokens.end()) return;
  std::string token = trimmed(field->second);
  // `trimmed` made a copy, so the field can be emptied before the request goes out. The token then
  // does not stay in the form, whatever becomes of the request.
  field->second.text.clear();
  form->connect_notice.reset();
  if (token.empty()) {
    form->connect_notice =
        text_of(connector == "vendra" ? "app.connections.vendra_hint" : "app.connections.workspace_hint");
  } else {
    // The request's id is kept so that its answer can be told from others; a new attempt replaces
    // the one before it.
    view.state().token_request = view.send(
        request::ConnectToken{.bot = *view.state().selected, .connector = connector, .token = std::move(token)});
  }
  view.render();
}

// Works with and without an open form. A token typed into the form wins over the clipboard, which
// is used only when the field is empty or there is no form.
void claude_token(view::Orbrand& view, std::optional<std::string> clipboard) {
  if (!view.is_connected()) return;
  SettingsForm* form = open_form(view);
  std::string token = form ? trimmed(form->claude_token) : std::string();
  if (token.empty() && clipboard) token = std::string(base::utf8::trim_white_space(*clipboard));
  if (form) {
    // Emptied in every case, so the token does not stay on the page after it is sent.
    form->claude_token.text.clear();
    form->token_notice.reset();
  }
  if (token.empty()) {
    // The notice lives in the form, so without one a missing token shows nothing.
    if (form) form->token_notice = text_of("app.agents.claude_token_missing");
  } else {
    view.state().claude_token_request = view.send(request::ClaudeToken{.token = std::move(token)});
  }
  view.render();
}

void add_memory(view::Orbrand& view) {
  SettingsForm* form = open_form(view);
  if (!view.is_connected() || form == nullptr) return;
  std::string text = trimmed(form->memory);
  if (text.empty()) return;
  // Without an id the request stands for a new memory; `save_memory` passes the id of one that
  // exists. It is sent at once, apart from the form's own save.
  view.send(request::SaveMemory{.bot = form->bot, .id = std::nullopt, .text = std::move(text)});
  form->memory.text.clear();
  view.render();
}

// Both the accept and the delete callback end here. Accepting sends the memory back under its own
// id with its text unchanged.
void save_memory(view::Orbrand& view, const orbrand_ipc::Memory& memory, bool remove) {
  if (remove) {
    view.send(request::DeleteMemory{.id = memory.id});
  } else {
    view.send(request::SaveMemory{.bot = memory.bot, .id = memory.id, .text = memory.text});
  }
  view.render();
}

void skill(view::Orbrand& view, const orbrand_ipc::Skill& skill, bool remove) {
  if (view.is_connected()) {
    auto& state = view.state();
    // The notice of an earlier test or deletion would otherwise stay beside the new request.
    state.skill_notice.reset();
    if (remove) {
      // Remembers the skill's bot under the request's id, so the answer can be put with the right
      // bot.
      if (const auto id = view.send(request::DeleteSkill{.id = skill.id})) state.skills_requests[*id] = skill.bot;
    } else {
      state.skill_test = view.send(request::TestSkill{.id = skill.id});
    }
  }
  view.render();
}

void ntfy(view::Orbrand& view, bool on) {
  view.send(request::Ntfy{.enable = on, .server = std::nullopt});
  view.render();
}

void pair_phone(view::Orbrand& view) {
  view.send(request::PairPhone{});
  view.render();
}

void remove_phone(view::Orbrand& view, const std::string& phone) {
  view.send(request::RemovePhone{.id = phone});
  view.render();
}

void phone_chat(view::Orbrand& view, bool on) {
  view.send(request::PhoneChat{.on = on});
  // Set without waiting for the answer, so the switch shows its new position in the render below.
  view.state().phone_chat = on;
  view.render();
}

void choose_model(view::Orbrand& view, const std::string& model) {
  SettingsForm* form = open_form(view);
  if (form == nullptr) return;
  // Writes into the same field the user can type in, so `patch` reads a chosen and a typed model
  // alike.
  form->model.text = model;
  view.render();
}

void choose_agent(view::Orbrand& view, orbrand_ipc::AgentKind agent) {
  SettingsForm* form = open_form(view);
  // Choosing the current agent again must not throw away the list of models already loaded.
  if (form == nullptr || form->agent == agent) return;
  form->agent = agent;
  // The old list belongs to the former agent. Until a new one arrives `page_text` shows no model
  // chips; the text in the model field stays.
  view.state().models.reset();
  view.send(request::Models{.agent = agent});
  view.render();
}

void agent_login(view::Orbrand& view, orbrand_ipc::AgentKind agent) {
  view.send(request::AgentLogin{.agent = agent});
  view.render();
}

void set_chief(view::Orbrand& view, bool on) {
  if (SettingsForm* form = open_form(view)) {
    // Kept in the form like the two switches below and sent with the next save; without an open
    // form nothing happens, not even a render.
    form->delegates = on;
    view.render();
  }
}

void set_rehearsal(view::Orbrand& view, bool on) {
  if (SettingsForm* form = open_form(view)) {
    form->rehearsal = on;
    view.render();
  }
}

void set_redact(view::Orbrand& view, bool on) {
  if (SettingsForm* form = open_form(view)) {
    form->redact_ids = on;
    view.render();
  }
}

void shadow(view::Orbrand& view, bool adjust) {
  // Closes the form without saving it, so changes typed but not saved are lost.
  view.state().settings_form.reset();
  if (const auto& bot = view.state().selected) {
    if (adjust) {
      view.send(request::ShadowAdjust{.bot = *bot});
    } else {
      view.send(request::ShadowReport{.bot = *bot});
    }
  }
  view.back_to_thread();
}

void decide_suggestion(view::Orbrand& view, const std::string& key, bool accept) {
  if (const auto& bot = view.state().selected) {
    // The daemon answers with the bot's remaining suggestions.
    if (const auto id = view.send(request::DecideRuleSuggestion{.bot = *bot, .key = key, .accept = accept})) {
      // Keeps the bot with the request, because the selection may be another one by the time the
      // answer comes.
      view.state().rule_suggestions_requests[*id] = *bot;
    }
  }
  view.render();
}

void export_recipe(view::Orbrand& view) { view::new_bot::export_recipe(view); }

// The callbacks hold the view weakly, so keeping them does not keep the view alive.
Handlers handlers(std::weak_ptr<view::Orbrand> weak) {
  // Each callback reaches the view only while it still exists.
  const auto on = [weak](auto act) {
    return [weak, act](auto&&... args) {
      // The locked pointer lives until the action returns, so the view cannot vanish in the middle
      // of it. Once it is gone, the callback does nothing.
      if (auto view = weak.lock()) act(*view, std::forward<decltype(args)>(args)...);
    };
  };
  Handlers h;
  h.save = on([](view::Orbrand& v) { save(v); });
  h.export_recipe = on([](view::Orbrand& v) { export_recipe(v); });
  h.finish_preview = on([](view::Orbrand& v, bool go_on) { finish_preview(v, go_on); });
  h.remove = on([](view::Orbrand& v, bool confirmed) { press_delete(v, confirmed); });
  h.close = on([](view::Orbrand& v) { close(v); });
  h.set_decision = on([](view::Orbrand& v, ActionClass k, Decision d) { set_decision(v, k, d); });
  h.connect = on([](view::Orbrand& v, const std::string& c, bool o) { connect(v, c, o); });
  h.connect_token = on([](view::Orbrand& v, const std::string& c) { connect_token(v, c); });
  h.claude_token = on([](view::Orbrand& v, std::optional<std::string> c) { claude_token(v, std::move(c)); });
  h.add_memory = on([](view::Orbrand& v) { add_memory(v); });
  h.accept_memory = on([](view::Orbrand& v, const orbrand_ipc::Memory& m) { save_memory(v, m, false); });
  h.delete_memory = on([](view::Orbrand& v, const orbrand_ipc::Memory& m) { save_memory(v, m, true); });
  h.test_skill = on([](view::Orbrand& v, const orbrand_ipc::Skill& s) { skill(v, s, false); });
  h.delete_skill = on([](view::Orbrand& v, const orbrand_ipc::Skill& s) { skill(v, s, true); });
  h.ntfy = on([](view::Orbrand& v, bool o) { ntfy(v, o); });
  h.pair_phone = on([](view::Orbrand& v) { pair_phone(v); });
  h.remove_phone = on([](view::Orbrand& v, const std::string& p) { remove_phone(v, p); });
  h.phone_chat = on([](view::Orbrand& v, bool o) { phone_chat(v, o); });
  h.choose_model = on([](view::Orbrand& v, const std::string& m) { choose_model(v, m); });
  h.choose_agent = on([](view::Orbrand& v, orbrand_ipc::AgentKind a) { choose_agent(v, a); });
  h.agent_login = on([](view::Orbrand& v, orbrand_ipc::AgentKind a) { agent_login(v, a); });
  h.set_chief = on([](view::Orbrand& v, bool o) { set_chief(v, o); });
  h.set_rehearsal = on([](view::Orbrand& v, bool o) { set_rehearsal(v, o); });
  h.set_redact = on([](view::Orbrand& v, bool o) { set_redact(v, o); });
  h.shadow = on([](view::Orbrand& v, bool adjust) { shadow(v, adjust); });
  h.decide_suggestion = on([](view::Orbrand& v, const std::string& k, bool a) { decide_suggestion(v, k, a); });
  return h;
}

namespace {

// Part of the button names, as in "agent-Claude" and "login-Claude", while `display_name` gives
// the text people read. The return after the switch covers a value outside the enum.
std::string_view variant_name(orbrand_ipc::AgentKind kind) {
  switch (kind) {
    case orbrand_ipc::AgentKind::Tavik: return "Tavik";
    case orbrand_ipc::AgentKind::Claude: return "Claude";
    case orbrand_ipc::AgentKind::Grok: return "Grok";
  }
  return "Tavik";
}

std::string_view display_name(orbrand_ipc::AgentKind kind) {
  switch (kind) {
    case orbrand_ipc::AgentKind::Tavik: return "Tavik";
    case orbrand_ipc::AgentKind::Claude: return "Claude Code";
    case orbrand_ipc::AgentKind::Grok: return "Grok Build";
  }
  return "Tavik";
}

std::string_view class_variant(ActionClass klass) {
  switch (klass) {
    case ActionClass::Read: return "Read";
    case ActionClass::Draft: return "Draft";
    case ActionClass::Internal: return "Internal";
    case ActionClass::Send: return "Send";
    case ActionClass::Finance: return "Finance";
    case ActionClass::Destructive: return "Destructive";
  }
  return "Read";
}

std::string provider_name(const std::string& provider) {
  if (provider == "anthropic") return "Anthropic";
  // Two provider ids share one visible name. `page_text` groups by id, so they would still form
  // two groups.
  if (provider == "openai" || provider == "openai-codex") return "OpenAI";
  if (provider == "google") return "Google";
  if (provider == "xai") return "xAI (Grok)";
  // An id not listed above is shown as it is.
  return provider;
}

std::string_view decision_key(Decision decision) {
  switch (decision) {
    case Decision::Allow: return "app.settings.decision.allow";
    case Decision::AllowLogged: return "app.settings.decision.allow_logged";
    case Decision::Propose: return "app.settings.decision.propose";
  }
  return "app.settings.decision.propose";
}

std::string two_decimals(double value) { return fmt::format("{:.2f}", value); }

}  // namespace

// The summary counts all calls that would go through unasked, while the rows list only the first
// `shown` of them. The lines for more and for asked calls stay unset when there is nothing to
// tell.
PreviewBox preview_box(const orbrand_ipc::RulePreview& preview, orbrand_i18n::Lang lang) {
  constexpr std::size_t shown = 8;
  PreviewBox box;
  box.heading = orbrand_i18n::format(lang, "app.preview.title", {{"days", std::to_string(preview.days)}});
  const auto first = std::count_if(preview.unasked.begin(), preview.unasked.end(),
                                   [](const orbrand_ipc::PreviewItem& item) { return item.first_recipient; });
  const auto rejected = std::count_if(preview.unasked.begin(), preview.unasked.end(),
                                      [](const orbrand_ipc::PreviewItem& item) { return item.was == "rejected"; });
  box.summary = orbrand_i18n::format(lang, "app.preview.summary",
                                     {{"unasked", std::to_string(preview.unasked.size())},
                                      {"calls", std::to_string(preview.calls)},
                                      {"first", std::to_string(first)},
                                      {"rejected", std::to_string(rejected)}});
  // Looked up once, so all rows use the same zone.
  const base::TimeZone zone = base::local_zone();
  for (std::size_t i = 0; i < preview.unasked.size() && i < shown; ++i) {
    const orbrand_ipc::PreviewItem& item = preview.unasked[i];
    // A call has one `was`, so edited and rejected exclude each other, but either can stand beside
    // the tag for a first recipient.
    std::vector<std::string> tags;
    if (item.first_recipient) tags.push_back(orbrand_i18n::lookup(lang, "app.preview.first"));
    if (item.was == "edited") tags.push_back(orbrand_i18n::lookup(lang, "app.preview.edited"));
    if (item.was == "rejected") tags.push_back(orbrand_i18n::lookup(lang, "app.preview.rejected"));
    box.rows.push_back(PreviewRow{base::format_time("%d.%m. %H:%M", zone.local_time(item.at.to_sys_seconds())),
                                  item.title, fmt::format("{}", fmt::join(tags, " · "))});
  }
  // With 11 unasked calls there are 8 rows, and the count here is 3.
  if (preview.unasked.size() > shown) {
    box.more = orbrand_i18n::format(lang, "app.preview.more", {{"count", std::to_string(preview.unasked.size() - shown)}});
  }
  if (preview.asked != 0) {
    box.asked = orbrand_i18n::format(lang, "app.preview.asked", {{"count", std::to_string(preview.asked)}});
  }
  return box;
}

// Puts together everything the page shows from the form, the bot and the state, and changes none
// of them. Choices come from the form, so unsaved ones show; spending and rehearsal come from the
// bot as the daemon holds it.
PageText page_text(const SettingsForm& form, const orbrand_ipc::Bot& bot, const view::State& state,
                   orbrand_i18n::Lang lang) {
  PageText page;
  page.title = orbrand_i18n::format(lang, "app.settings.title", {{"name", orbrand_ipc::shown_name(bot.name)}});

  // A named empty list, so that `agents` can refer to it without a copy while the daemon's list
  // has not arrived.
  const std::vector<orbrand_ipc::AgentInfo> none;
  const auto& agents = state.agents ? *state.agents : none;
  const auto info_of = [&](orbrand_ipc::AgentKind kind) -> const orbrand_ipc::AgentInfo* {
    const auto found = std::find_if(agents.begin(), agents.end(), [&](const auto& info) { return info.kind == kind; });
    return found == agents.end() ? nullptr : &*found;
  };
  for (auto kind : {orbrand_ipc::AgentKind::Tavik, orbrand_ipc::AgentKind::Claude, orbrand_ipc::AgentKind::Grok}) {
    const orbrand_ipc::AgentInfo* info = info_of(kind);
    AgentRow row;
    row.kind = kind;
    row.choose = Button{fmt::format("agent-{}", variant_name(kind)), std::string(display_name(kind)), form.agent == kind};
    row.status = info ? info->detail : "…";
    row.logged_in = info && info->logged_in;
    // A login button needs an agent that is known to be installed and not logged in; Tavik never
    // gets one.
    if (kind != orbrand_ipc::AgentKind::Tavik && info && info->installed && !info->logged_in) {
      row.login = Button{fmt::format("login-{}", variant_name(kind)),
                         orbrand_i18n::format(lang, "app.agents.connect", {{"agent", display_name(kind)}}), false};
    }
    page.agents.push_back(std::move(row));
  }
  const orbrand_ipc::AgentInfo* claude = info_of(orbrand_ipc::AgentKind::Claude);
  // The status is recognised by its wording, so this relies on the daemon's text being in the same
  // language as `lang`.
  page.token_row = claude && claude->installed && claude->detail != orbrand_i18n::lookup(lang, "daemon.agent.claude_token");

  if (state.models) {
    const std::string current(base::utf8::trim_white_space(form.model.text));
    std::vector<ModelGroup> groups;
    std::optional<std::string> last;
    for (const auto& model : *state.models) {
      // One group for each run of the same provider, filled by the inner loop from the whole list.
      // Models a/1, a/2, b/1 give a group with two chips and one with a single chip, in the list's
      // order.
      if (last == model.provider) continue;
      last = model.provider;
      ModelGroup group{provider_name(model.provider), {}};
      for (const auto& each : *state.models) {
        if (each.provider != model.provider) continue;
        const std::string full = each.provider + "/" + each.id;
        // The chip counts as chosen when the trimmed model field equals provider, slash and id, so
        // a model typed by hand marks its chip too.
        group.chips.push_back(Button{"model-" + full, each.id, current == full});
      }
      groups.push_back(std::move(group));
    }
    page.models = std::move(groups);
  }

  page.shadow = bot.rehearsal;
  page.budget_label = orbrand_i18n::format(lang, "app.settings.daily_budget", {{"spent", two_decimals(bot.spent_today_usd)}});

  // Every class gets a row so that the page lists them all, but only those in `chosen_classes` get
  // buttons.
  for (ActionClass klass : orbrand_policy::all_action_classes) {
    ClassRow row{klass, std::string(orbrand_policy::label(klass, lang)), {}};
    if (is_form_class(klass)) {
      const auto chosen = form.decisions.find(klass);
      const Decision current = chosen == form.decisions.end() ? Decision::Propose : chosen->second;
      for (Decision decision : orbrand_policy::all_decisions) {
        row.choices.emplace_back(decision,
                                 Button{fmt::format("{}-{}", class_variant(klass), orbrand_policy::display_name(decision)),
                                        orbrand_i18n::lookup(lang, decision_key(decision)), decision == current});
      }
    }
    page.classes.push_back(std::move(row));
  }

  // A search and not an index, since the state is constant here and a bot without suggestions must
  // not get an entry.
  if (const auto held = state.rule_suggestions.find(bot.id); held != state.rule_suggestions.end()) {
    for (const auto& suggestion : held->second) {
      const std::string count = std::to_string(suggestion.approved);
      // A suggestion with a domain is about sending to that domain; one without is about a whole
      // class and names it.
      std::string text = suggestion.domain
                             ? orbrand_i18n::format(lang, "app.settings.earned.send",
                                                    {{"count", count}, {"domain", *suggestion.domain}})
                             : orbrand_i18n::format(lang, "app.settings.earned.class",
                                                    {{"class", orbrand_policy::label(suggestion.klass, lang)},
                                                     {"count", count}});
      page.earned.push_back(EarnedRow{suggestion.key, std::move(text)});
    }
  }

  // Both checks are needed: `pending` is set as soon as the preview is asked for, and its
  // `preview` is still empty then.
  if (form.pending && form.pending->preview) page.preview = preview_box(*form.pending->preview, lang);
  page.delete_label = form.confirm_delete
                          ? orbrand_i18n::format(lang, "app.settings.delete_confirm", {{"name", bot.name}})
                          : orbrand_i18n::lookup(lang, "app.settings.delete");
  page.delete_danger = form.confirm_delete;
  return page;
}

}  // namespace orbrand::settings
