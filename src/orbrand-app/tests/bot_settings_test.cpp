// A bot's settings page without a window: the form seeded from the bot, the save step's checks
// and the patch it builds, the save with its rule preview on the request lines the view sends,
// the page's callbacks, and the texts and rows the page shows.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/utf8.hpp"
#include "orbrand_app/bot_settings.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/rule_suggestion.hpp"
#include "orbrand_ipc/sites.hpp"
#include "orbrand_policy/mailbox.hpp"
#include "support/view_fixture.hpp"
#include "testing/mail_domains.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using app_testing::reply_line;
using app_testing::Window;
using nlohmann::json;
using orbrand::settings::SettingsForm;
using orbrand_policy::ActionClass;
using orbrand_policy::Decision;
using orbrand_policy::Rule;

constexpr auto En = orbrand_i18n::Lang::En;

// Without a domain the rule speaks for the whole class; with one it speaks for recipients at that
// domain.
Rule rule(ActionClass klass, Decision decision, std::optional<std::string> domain = std::nullopt) {
  return Rule{klass, std::move(domain), decision};
}

// Fields not set here keep the defaults of the type, and tests below lean on them: redact_ids is
// true, the agent is Tavik, and the budgets, model and alias are absent.
orbrand_ipc::Bot bot(std::string id = "a") {
  orbrand_ipc::Bot b;
  b.id = id;
  b.name = "Bot " + id;
  b.created_at = *base::Instant::from_unix(1740816000);
  return b;
}

// A connected window with the bot selected and its settings page open; the requests of opening
// are taken.
struct Page : Window {
  // The bot is passed in complete, because the form is seeded from it when the page opens; later
  // changes to the bot do not reach the form until it is seeded again.
  explicit Page(orbrand_ipc::Bot b = bot()) {
    view.state().bots.push_back(std::move(b));
    view.state().selected = view.state().bots.front().id;
    view.open_settings();
    // Opening sends six requests, ids 14 to 19. Taking them here leaves the list empty for the
    // test and makes 20 the id of its first own request, a number several cases below rely on.
    sent();
  }
  // Valid only while the page is open. A save that is sent closes the page and empties the
  // optional, so a test that saves must check settings_form before it calls this.
  SettingsForm& form() { return *view.state().settings_form; }
  // Takes the lines as it parses them, so a second call returns just what was sent since the
  // first.
  std::vector<json> requests() {
    std::vector<json> out;
    for (const auto& line : sent()) out.push_back(json::parse(line));
    return out;
  }
};

// Joins the method names with spaces in sending order, so one string checks both which requests
// went out and their sequence. No requests give an empty string.
std::string methods(const std::vector<json>& requests) {
  std::string out;
  for (const auto& r : requests) out += (out.empty() ? "" : " ") + r.at("method").get<std::string>();
  return out;
}

// The seeding is tested through SettingsForm::fresh alone, with no window and no connection.
TEST(BotSettingsForm, SeededFromTheBot) {
  struct Case {
    std::string_view name;
    std::function<void(orbrand_ipc::Bot&)> given;
    std::function<void(const SettingsForm&)> expect;
  };
  // A null "given" leaves the plain bot from bot(), which is how the cases about absent values are
  // made.
  const Case cases[] = {
      {"budgets in their shortest form",
       [](orbrand_ipc::Bot& b) {
         b.run_token_budget = 1000000;
         b.daily_budget_usd = 5;
       },
       [](const SettingsForm& f) {
         EXPECT_EQ(f.run_tokens.text, "1000000");
         EXPECT_EQ(f.daily_budget.text, "5");
       }},
      {"a fraction keeps its digits", [](orbrand_ipc::Bot& b) { b.daily_budget_usd = 2.5; },
       [](const SettingsForm& f) { EXPECT_EQ(f.daily_budget.text, "2.5"); }},
      {"absent budgets, model and alias are empty with their placeholders", nullptr,
       [](const SettingsForm& f) {
         EXPECT_EQ(f.run_tokens.text, "");
         EXPECT_EQ(f.daily_budget.text, "");
         EXPECT_EQ(f.model.text, "");
         EXPECT_EQ(f.alias.text, "");
         EXPECT_EQ(f.run_tokens.placeholder, "No limit");
         EXPECT_EQ(f.daily_budget.placeholder, "No limit");
       }},
      {"domains: send rules with a domain that do not propose, in rule order",
       [](orbrand_ipc::Bot& b) {
         // Two of the four rules make it into the field. held.no proposes and so is not a free
         // domain, and other.no belongs to another class. The order is that of the rules, not of
         // the alphabet.
         b.policy.rules = {rule(ActionClass::Send, Decision::AllowLogged, "b.no"),
                           rule(ActionClass::Send, Decision::Propose, "held.no"),
                           rule(ActionClass::Internal, Decision::Allow, "other.no"),
                           rule(ActionClass::Send, Decision::Allow, "a.com")};
       },
       [](const SettingsForm& f) { EXPECT_EQ(f.domains.text, "b.no, a.com"); }},
      {"class decisions: the last domain-less rule of the class, else the default",
       [](orbrand_ipc::Bot& b) {
         // Draft has two class-wide rules and the later one wins. The send rule names a domain, so
         // it says nothing about the class as a whole. Finance is not a class the form lets the
         // user decide.
         b.policy.rules = {rule(ActionClass::Draft, Decision::Propose), rule(ActionClass::Draft, Decision::AllowLogged),
                           rule(ActionClass::Send, Decision::Allow, "x.no"),
                           rule(ActionClass::Finance, Decision::Allow)};
       },
       [](const SettingsForm& f) {
         // Read, internal and send have no class-wide rule here and show the defaults: allow,
         // allow and log, and propose.
         EXPECT_EQ(f.decisions.at(ActionClass::Read), Decision::Allow);
         EXPECT_EQ(f.decisions.at(ActionClass::Draft), Decision::AllowLogged);
         EXPECT_EQ(f.decisions.at(ActionClass::Internal), Decision::AllowLogged);
         EXPECT_EQ(f.decisions.at(ActionClass::Send), Decision::Propose);
         // The finance rule adds no entry: the map holds the four classes that have choices on the
         // page.
         EXPECT_EQ(f.decisions.size(), 4u);
       }},
      {"lists joined, flags and agent taken",
       [](orbrand_ipc::Bot& b) {
         // The values differ from the plain bot's, so a field that was not copied would show its
         // default and fail.
         b.browser_domains = {"a.no", "b.com"};
         b.confidential = {"hr@x.no", "salary"};
         b.mail_alias = "me@x.no";
         b.model = "anthropic/sonnet";
         b.delegates = true;
         b.rehearsal = true;
         b.redact_ids = false;
         b.agent = orbrand_ipc::AgentKind::Grok;
       },
       [](const SettingsForm& f) {
         EXPECT_EQ(f.sites.text, "a.no, b.com");
         EXPECT_EQ(f.confidential.text, "hr@x.no, salary");
         EXPECT_EQ(f.alias.text, "me@x.no");
         EXPECT_EQ(f.model.text, "anthropic/sonnet");
         EXPECT_TRUE(f.delegates);
         EXPECT_TRUE(f.rehearsal);
         EXPECT_FALSE(f.redact_ids);
         EXPECT_EQ(f.agent, orbrand_ipc::AgentKind::Grok);
       }},
      {"token inputs empty, in the order github, workspace, vendra", nullptr,
       [](const SettingsForm& f) {
         // The order matters beyond the page's looks: a handler case below reaches the vendra
         // input by index 2. ASSERT ends the test here, since the lines after it index the list.
         ASSERT_EQ(f.tokens.size(), 3u);
         EXPECT_EQ(f.tokens[0].first, "github");
         EXPECT_EQ(f.tokens[1].first, "workspace");
         EXPECT_EQ(f.tokens[2].first, "vendra");
         EXPECT_EQ(f.tokens[0].second.placeholder, "Paste a GitHub token");
         EXPECT_EQ(f.tokens[2].second.placeholder, "Paste the token from Vendra");
         for (const auto& [_, input] : f.tokens) EXPECT_EQ(input.text, "");
         EXPECT_EQ(f.claude_token.text, "");
         // A fresh form carries nothing over from an earlier one: no save in waiting, no message
         // and no half-confirmed delete.
         EXPECT_FALSE(f.pending || f.error || f.token_notice || f.connect_notice || f.confirm_delete);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    orbrand_ipc::Bot b = bot();
    // Calling an empty std::function throws, so the cases without a change to the bot must be
    // skipped here.
    if (c.given) c.given(b);
    c.expect(SettingsForm::fresh(b));
  }
}

using view_member = orbrand::view::TextInput SettingsForm::*;

// What a patch comes to, or its error.
using Outcome = std::variant<std::function<void(const orbrand_ipc::BotPatch&)>, std::string>;

// Each case types into a fresh form and states either a check on the resulting patch or the exact
// error text, never both.
TEST(BotSettingsPatch, ChecksAndValues) {
  struct Case {
    std::string_view name;
    std::function<void(SettingsForm&)> typed;
    Outcome outcome;
  };
  // The patch field has two layers. The outer optional says that the patch carries the field, the
  // inner one holds the value, so "no limit" is a present field with nothing in it and differs
  // from a field left out.
  const auto tokens = [](std::optional<std::uint64_t> want) {
    return [want](const orbrand_ipc::BotPatch& p) {
      EXPECT_EQ(p.run_token_budget, std::optional<std::optional<std::uint64_t>>(want));
    };
  };
  // The same two layers as for the tokens: an emptied budget must be sent as a null to remove the
  // limit.
  const auto amount = [](std::optional<double> want) {
    return [want](const orbrand_ipc::BotPatch& p) {
      EXPECT_EQ(p.daily_budget_usd, std::optional<std::optional<double>>(want));
    };
  };
  // Builds the typing step for one input from a pointer to the form's member. Both arguments are
  // captured by value because the step runs later, in the loop below.
  const auto set = [](view_member member, std::string text) {
    return [member, text](SettingsForm& f) { (f.*member).text = text; };
  };
  // Spaces and underscores are dropped from a token count, and 18446744073709551615 is the largest
  // that fits in 64 bits; one more is refused, not wrapped. In an amount a dollar sign may lead
  // and a comma counts as the decimal point, so "$12,50" is 12.5. The comma is already replaced
  // when an error quotes the text («12.50 kr»), while the dollar sign stays («$nan»). Endless and
  // undefined values are refused although they can be written as doubles.
  const Case cases[] = {
      {"tokens with spaces", set(&SettingsForm::run_tokens, "1 000 000"), tokens(1000000)},
      {"tokens with underscores", set(&SettingsForm::run_tokens, "1_000_000"), tokens(1000000)},
      {"tokens with a plus", set(&SettingsForm::run_tokens, "+5"), tokens(5)},
      {"zero tokens", set(&SettingsForm::run_tokens, " 0 "), tokens(0)},
      {"no tokens is no limit", set(&SettingsForm::run_tokens, "  "), tokens(std::nullopt)},
      {"the largest count", set(&SettingsForm::run_tokens, "18446744073709551615"), tokens(18446744073709551615u)},
      {"above the range", set(&SettingsForm::run_tokens, "18446744073709551616"),
       "«18446744073709551616» is not a number of tokens"},
      {"negative tokens", set(&SettingsForm::run_tokens, "-5"), "«-5» is not a number of tokens"},
      {"a lone plus", set(&SettingsForm::run_tokens, "+"), "«+» is not a number of tokens"},
      {"a lone minus", set(&SettingsForm::run_tokens, "-"), "«-» is not a number of tokens"},
      {"a decimal point", set(&SettingsForm::run_tokens, "1.5"), "«1.5» is not a number of tokens"},
      {"a word", set(&SettingsForm::run_tokens, " many "), "«many» is not a number of tokens"},
      {"budget with a dollar and a comma", set(&SettingsForm::daily_budget, "$12,50"), amount(12.5)},
      {"budget with an exponent", set(&SettingsForm::daily_budget, "1e1"), amount(10.0)},
      {"no budget is no limit", set(&SettingsForm::daily_budget, ""), amount(std::nullopt)},
      {"a currency word", set(&SettingsForm::daily_budget, "12,50 kr"), "«12.50 kr» is not an amount"},
      {"a negative budget", set(&SettingsForm::daily_budget, "-3"), "«-3» is not an amount"},
      {"an endless budget", set(&SettingsForm::daily_budget, "inf"), "«inf» is not an amount"},
      {"not a number", set(&SettingsForm::daily_budget, "$nan"), "«$nan» is not an amount"},
      {"a number too large for a double", set(&SettingsForm::daily_budget, "1e999"), "«1e999» is not an amount"},
      {"domains split and lowered, the at sign dropped", set(&SettingsForm::domains, "Example.com, @b.no\nx.org"),
       [](const orbrand_ipc::BotPatch& p) {
         // A newly typed domain becomes a send rule that allows and logs. Commas, spaces and line
         // breaks all separate, and the rules follow the order typed.
         EXPECT_EQ(p.policy->rules, (std::vector<Rule>{rule(ActionClass::Send, Decision::AllowLogged, "example.com"),
                                                       rule(ActionClass::Send, Decision::AllowLogged, "b.no"),
                                                       rule(ActionClass::Send, Decision::AllowLogged, "x.org")}));
       }},
      {"a host name is not a domain", set(&SettingsForm::domains, "a.no, @intranet"), "«intranet» is not a domain"},
      // A domain no mail can go to would make a rule that never applies.
      {"two dots in a row", set(&SettingsForm::domains, "firma..no"), "«firma..no» is not a domain"},
      {"a hyphen first", set(&SettingsForm::domains, "-firma.no"), "«-firma.no» is not a domain"},
      {"a domain with its sub-domains", set(&SettingsForm::domains, "*.Firma.no"),
       [](const orbrand_ipc::BotPatch& p) {
         // The leading "*." is kept in the rule, and only the letters are lowered.
         EXPECT_EQ(p.policy->rules, (std::vector<Rule>{rule(ActionClass::Send, Decision::AllowLogged, "*.firma.no")}));
       }},
      {"capitals outside ASCII lowered too", set(&SettingsForm::domains, "BLÅBÆR.NO"),
       [](const orbrand_ipc::BotPatch& p) {
         // Lowering must work on characters, not bytes: Å and Æ take two bytes each in UTF-8, and
         // an ASCII-only step would leave them as capitals.
         EXPECT_EQ(p.policy->rules, (std::vector<Rule>{rule(ActionClass::Send, Decision::AllowLogged, "blåbær.no")}));
       }},
      {"only separators make no rule", set(&SettingsForm::domains, ", ,  \n"),
       [](const orbrand_ipc::BotPatch& p) { EXPECT_TRUE(p.policy->rules.empty()); }},
      {"sites through the shared parser", set(&SettingsForm::sites, "https://www.Example.com/x, b.no"),
       [](const orbrand_ipc::BotPatch& p) {
         EXPECT_EQ(p.browser_domains, (std::vector<std::string>{"example.com", "b.no"}));
       }},
      {"the site parser's message unchanged", set(&SettingsForm::sites, "a.com:b.com"),
       orbrand_ipc::parse_sites("a.com:b.com").error().message()},
      {"an address lowered", set(&SettingsForm::alias, " Me@X.no "),
       [](const orbrand_ipc::BotPatch& p) { EXPECT_EQ(p.mail_alias, std::optional(std::optional<std::string>("me@x.no"))); }},
      {"an address with a space", set(&SettingsForm::alias, "a b@x"), "«a b@x» is not an address"},
      {"a word without an at sign", set(&SettingsForm::alias, "AB"), "«ab» is not an address"},
      {"an address no mail can reach", set(&SettingsForm::alias, "a@firma..no"), "«a@firma..no» is not an address"},
      {"an address at a host without a dot", set(&SettingsForm::alias, "a@intranet"),
       "«a@intranet» is not an address"},
      {"confidential entries split, trimmed, case kept", set(&SettingsForm::confidential, "a; B,\nc,,"),
       [](const orbrand_ipc::BotPatch& p) { EXPECT_EQ(p.confidential, (std::vector<std::string>{"a", "B", "c"})); }},
      {"bad tokens and a bad domain: only the token error",
       [](SettingsForm& f) {
         // Two bad inputs at once, to fix which is reported. The form shows one error, and the
         // token count is checked before the domains.
         f.run_tokens.text = "x";
         f.domains.text = "intranet";
       },
       "«x» is not a number of tokens"},
      {"a bad domain before bad sites and address",
       [](SettingsForm& f) {
         // The three bad inputs fix the rest of the order: the domains are reported before the
         // sites and the address.
         f.domains.text = "intranet";
         f.sites.text = "nope";
         f.alias.text = "nope";
       },
       "«intranet» is not a domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A new form for each case, so that what one case typed cannot reach the next.
    SettingsForm form = SettingsForm::fresh(bot());
    c.typed(form);
    // The null says there is no bot whose present values may pass unchecked, so everything typed
    // meets the full check.
    auto made = orbrand::settings::patch(form, nullptr);
    // The outcome's type picks the branch: a text is the expected error, a function is a check on
    // the patch.
    if (const auto* text = std::get_if<std::string>(&c.outcome)) {
      // ASSERT, not EXPECT, because the next line reads the error, which a successful result does
      // not have.
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().message(), *text);
    } else {
      ASSERT_TRUE(made.ok()) << made.error().message();
      // Index 0 is the function alternative; the branch above has ruled out the text.
      std::get<0>(c.outcome)(made.value());
    }
  }
}

// An earlier build took any alias with an at sign and any domain with a dot. A bot holding such
// values can still have its other settings changed; only what is typed anew is checked.
TEST(BotSettingsPatch, ValuesTheBotHoldsAlreadyPassAsTheyStand) {
  orbrand_ipc::Bot held = bot();
  // Both this alias and the domain below would be refused if typed, as the table of cases above
  // shows, so a successful patch can only come from comparing with the held bot.
  held.mail_alias = "bot@intranet";
  // Allow is chosen because a typed domain gets AllowLogged: the comparison below would notice a
  // rule that was rebuilt from the text.
  held.policy.rules = {rule(ActionClass::Send, Decision::Allow, "firma..no")};
  SettingsForm form = SettingsForm::fresh(held);
  form.daily_budget.text = "5";
  // Handing over the held bot is what lets its own values through. With a null here the untouched
  // domain would be refused.
  auto made = orbrand::settings::patch(form, &held);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made.value().mail_alias, std::optional(std::optional<std::string>("bot@intranet")));
  EXPECT_EQ(made.value().policy->rules, held.policy.rules) << "the held rule keeps its decision";

  // The field now reads "firma..no, -firma.no". Each domain is judged by itself: the held one
  // still passes, and the error names the added one.
  form.domains.text += ", -firma.no";
  made = orbrand::settings::patch(form, &held);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "«-firma.no» is not a domain");
  // Seeded anew so that the bad domain typed above is gone; domains are checked before the address
  // and would hide the error wanted here.
  form = SettingsForm::fresh(held);
  // The host is the same as in the held alias. It is refused all the same, because the whole
  // address is compared with the held one.
  form.alias.text = "other@intranet";
  made = orbrand::settings::patch(form, &held);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "«other@intranet» is not an address");
}

// The shared table of mail domains, typed into the domain list and, after "post@", as the mail
// alias: the command line takes and refuses the same ones (orbrandd's command_names_test), and
// what is taken reaches the table's domain however it was written.
TEST(BotSettingsPatch, TakesAndRefusesTheSharedDomainTable) {
  for (const auto& c : testing_support::mail_domain_cases) {
    SCOPED_TRACE(std::string(c.name) + ": «" + std::string(c.typed) + "»");
    const std::string typed(c.typed);
    // The domain that the typed text should come to mean. An empty one marks a row that must be
    // refused.
    const std::string reached(c.reached);
    // A "*." pattern stands for names below a domain, so a concrete host is needed to try it: a
    // row reaching "*.firma.no" would be tried with "post.firma.no".
    const std::string host = reached.starts_with("*.") ? "post." + reached.substr(2) : reached;

    SettingsForm form = SettingsForm::fresh(bot());
    form.domains.text = typed;
    auto made = orbrand::settings::patch(form, nullptr);
    // The row alone decides which way the check goes, so a row added to the shared table is tested
    // here without a change to this loop.
    if (reached.empty()) {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().message(), "«" + typed + "» is not a domain");
    } else {
      ASSERT_TRUE(made.ok()) << made.error().message();
      ASSERT_EQ(made.value().policy->rules.size(), 1u);
      // Tested by whether a mail address matches the rule, not by comparing spellings, since the
      // rule may be stored in another form than the table writes.
      EXPECT_TRUE(orbrand_policy::at_domain("ola@" + host, *made.value().policy->rules[0].recipient_domain));
    }

    // A pattern cannot be the host of a mail address, so these rows are tried in the domain list
    // alone.
    if (typed.starts_with("*.")) continue;
    form = SettingsForm::fresh(bot());
    form.alias.text = "post@" + typed;
    made = orbrand::settings::patch(form, nullptr);
    if (reached.empty()) {
      ASSERT_FALSE(made.ok());
      // The alias is lowered before it is quoted, as «ab» for "AB" above. The comparison therefore
      // holds for refused rows whose typed text has no capitals.
      EXPECT_EQ(made.error().message(), "«post@" + typed + "» is not an address");
    } else {
      ASSERT_TRUE(made.ok()) << made.error().message();
      const auto& alias = made.value().mail_alias;
      // Both layers are checked before the double dereference below: the patch must carry the
      // alias, and the alias must have a value.
      ASSERT_TRUE(alias && *alias);
      EXPECT_TRUE(orbrand_policy::at_domain(**alias, reached)) << **alias;
    }
  }
}

// Runs through save and the request line, not through patch alone, so it also covers how the
// fields are written as JSON.
TEST(BotSettingsPatch, CarriesAllFourteenFieldsWithNullsForEmptyOnes) {
  Page page;
  // The name loses its outer spaces while the instructions keep theirs, along with their line
  // break, because layout can matter in instructions.
  page.form().name.text = "  Renamed  ";
  page.form().instructions.text = "  keep\n  as typed  ";
  orbrand::settings::save(page.view);
  const auto sent = page.requests();
  ASSERT_EQ(methods(sent), "update_bot");
  const json& patch = sent[0].at("params").at("patch");
  // The page sends the full set of fields whatever was changed. A field added to the patch or lost
  // from it shows up in this count.
  EXPECT_EQ(patch.size(), 14u) << patch.dump();
  EXPECT_EQ(patch.at("name"), "Renamed");
  EXPECT_EQ(patch.at("instructions"), "  keep\n  as typed  ");
  // at() throws when a key is missing, so this tells a field sent as null from one that was not
  // sent.
  for (const char* field : {"model", "run_token_budget", "daily_budget_usd", "mail_alias"}) {
    EXPECT_TRUE(patch.at(field).is_null()) << field;
  }
  // No rules is still a policy with an empty list, not a null.
  EXPECT_EQ(patch.at("policy"), json::parse(R"({"rules":[]})"));
  EXPECT_EQ(patch.at("redact_ids"), true);
  EXPECT_EQ(patch.at("agent"), "tavik");
}

// The form can show class decisions for four classes and the domains that may be sent to. Rules
// outside that must come through a save, or changing a name would quietly change what the bot may
// do.
TEST(BotSettingsPatch, RulesTheFormDoesNotShowSurviveARename) {
  orbrand_ipc::Bot b = bot();
  // Finance has no choice on the page, a domain that proposes is not in the domain field, and a
  // domain rule for internal has no field at all. The allow rule for boss.no and the draft rule
  // are the two the form shows.
  b.policy.rules = {rule(ActionClass::Finance, Decision::AllowLogged),
                    rule(ActionClass::Send, Decision::Propose, "boss.no"),
                    rule(ActionClass::Send, Decision::Allow, "boss.no"),
                    rule(ActionClass::Internal, Decision::Allow, "team.no"),
                    rule(ActionClass::Draft, Decision::Propose)};
  Page page(b);
  page.form().name.text = "Renamed";
  orbrand::settings::save(page.view);
  auto sent = page.requests();
  ASSERT_EQ(methods(sent), "update_bot") << "no preview for a rename";
  const json& rules = sent[0].at("params").at("patch").at("policy").at("rules");
  // All five come back in their old order. The form's decisions and domains are as they were
  // seeded, so the policy is sent as held and not put together again.
  ASSERT_EQ(rules.size(), 5u) << rules.dump();
  EXPECT_EQ(rules[0], json::parse(R"({"class":"finance","decision":"allow_logged"})"));
  EXPECT_EQ(rules[1], json::parse(R"({"class":"send","recipient_domain":"boss.no","decision":"propose"})"));
  EXPECT_EQ(rules[2], json::parse(R"({"class":"send","recipient_domain":"boss.no","decision":"allow"})"));
  EXPECT_EQ(rules[3], json::parse(R"({"class":"internal","recipient_domain":"team.no","decision":"allow"})"));
  EXPECT_EQ(rules[4], json::parse(R"({"class":"draft","decision":"propose"})"));

  // A domain still listed keeps its decision when the policy changes; the rules the form does
  // not show follow the form's own.
  Page again(b);
  // Seeding had put "boss.no" in the field, from its allow rule. Adding new.no makes the policy
  // differ, so this save asks for a preview first.
  again.form().domains.text = "boss.no, new.no";
  orbrand::settings::save(again.view);
  sent = again.requests();
  ASSERT_EQ(methods(sent), "preview_rules");
  // The rebuilt list has three parts: the class decisions, then the domains as typed, then the
  // hidden rules in their old order. boss.no keeps "allow", while new.no gets the "allow_logged"
  // of a typed domain. The order of the array counts in this comparison; the layout of the text
  // does not.
  EXPECT_EQ(sent[0].at("params").at("policy").at("rules"), json::parse(R"([
    {"class":"draft","decision":"propose"},
    {"class":"send","recipient_domain":"boss.no","decision":"allow"},
    {"class":"send","recipient_domain":"new.no","decision":"allow_logged"},
    {"class":"finance","decision":"allow_logged"},
    {"class":"send","recipient_domain":"boss.no","decision":"propose"},
    {"class":"internal","recipient_domain":"team.no","decision":"allow"}])"));
}

// A save whose policy is unchanged goes out as update_bot and closes the page. One that changes
// the policy first sends preview_rules and keeps the patch in the form's pending field. The reply
// then either lets the patch go or puts the preview on the page, where finish_preview decides.
TEST(BotSettingsSave, PreviewFlow) {
  // Nothing would go through unasked and nothing would newly wait, so there is nothing to show and
  // the save need not stop.
  const std::string empty_preview = R"({"days":30,"calls":12,"unasked":[],"asked":0})";
  // One unasked call is enough to hold the save back until the user answers.
  const std::string some_preview = R"({"days":30,"calls":12,"unasked":[{"title":"Send mail to Kari",)"
                                   R"("at":"2025-03-01T10:00:00Z","first_recipient":true,"was":null}],"asked":0})";
  // The default for internal is to allow and log, so this is a real change of policy and sets off
  // the preview.
  const auto internal_propose = [](Page& p) { p.form().decisions[ActionClass::Internal] = Decision::Propose; };
  struct Case {
    std::string_view name;
    std::function<void(Page&)> steps;
    // The expected method names in sending order, in the form methods() gives them; an empty
    // string means that nothing was sent.
    std::string methods;
    bool open;  // the page is still open at the end
    std::function<void(Page&, const std::vector<json>&)> expect;
  };
  // In most steps the reply takes its id from the pending save. That read must come after save,
  // which creates the pending save.
  const Case cases[] = {
      {"a name-only change updates and closes",
       [](Page& p) {
         p.form().name.text = "New";
         orbrand::settings::save(p.view);
       },
       "update_bot", false,
       [](Page&, const std::vector<json>& sent) { EXPECT_EQ(sent[0]["params"]["id"], "a"); }},
      {"moving internal to propose asks for a preview and keeps the patch",
       [&](Page& p) {
         internal_propose(p);
         orbrand::settings::save(p.view);
       },
       "preview_rules", true,
       [](Page& p, const std::vector<json>& sent) {
         EXPECT_EQ(sent[0]["params"]["bot"], "a");
         // The three classes left at their defaults add no rule, so the single change is the whole
         // policy.
         EXPECT_EQ(sent[0]["params"]["policy"], json::parse(R"({"rules":[{"class":"internal","decision":"propose"}]})"));
         ASSERT_TRUE(p.form().pending);
         // The id is kept so that the reply can be matched with this save. The case further down
         // with id + 1 shows what a mismatch does.
         EXPECT_EQ(p.form().pending->request, sent[0]["id"].get<std::uint64_t>());
         // The patch is waiting, but the preview itself stays empty until the reply arrives.
         EXPECT_FALSE(p.form().pending->preview);
       }},
      {"an empty preview saves at once",
       [&](Page& p) {
         internal_propose(p);
         orbrand::settings::save(p.view);
         // The reply alone sends the update; there is no further press. The pending save is gone
         // with the page afterwards.
         p.take(reply_line(p.form().pending->request, "rule_preview", empty_preview));
       },
       "preview_rules update_bot", false, nullptr},
      {"a preview with unasked calls is shown",
       [&](Page& p) {
         internal_propose(p);
         orbrand::settings::save(p.view);
         p.take(reply_line(p.form().pending->request, "rule_preview", some_preview));
       },
       "preview_rules", true,
       [](Page& p, const std::vector<json>&) {
         // Both parts are needed before page_text has a box to show: a pending save, and a preview
         // filled in by the reply.
         ASSERT_TRUE(p.form().pending && p.form().pending->preview);
         const auto text = orbrand::settings::page_text(p.form(), p.view.state().bots[0], p.view.state(), En);
         ASSERT_TRUE(text.preview);
         EXPECT_EQ(text.preview->heading, "With these rules, the last 30 days");
       }},
      {"a preview for another request is ignored",
       [&](Page& p) {
         internal_propose(p);
         orbrand::settings::save(p.view);
         // The id belongs to no pending save. Taking this empty preview would send the patch
         // without an answer to the question actually asked.
         p.take(reply_line(p.form().pending->request + 1, "rule_preview", empty_preview));
       },
       "preview_rules", true, [](Page& p, const std::vector<json>&) { EXPECT_TRUE(p.form().pending); }},
      {"save while the preview is awaited sends at once",
       [&](Page& p) {
         internal_propose(p);
         orbrand::settings::save(p.view);
         // Changed between the two presses. The second save sends the form as it is now, so
         // "Later" is in the update, and no second preview is asked for.
         p.form().role.text = "Later";
         orbrand::settings::save(p.view);
       },
       "preview_rules update_bot", false,
       [](Page&, const std::vector<json>& sent) { EXPECT_EQ(sent[1]["params"]["patch"]["role"], "Later"); }},
      {"back drops the pending patch and keeps the inputs",
       [&](Page& p) {
         internal_propose(p);
         p.form().name.text = "Typed";
         orbrand::settings::save(p.view);
         p.take(reply_line(p.form().pending->request, "rule_preview", some_preview));
         // False goes back to the form. The patch is thrown away, but the inputs it was made from
         // stay for further editing.
         orbrand::settings::finish_preview(p.view, false);
       },
       "preview_rules", true,
       [](Page& p, const std::vector<json>&) {
         EXPECT_FALSE(p.form().pending);
         EXPECT_EQ(p.form().name.text, "Typed");
         EXPECT_EQ(p.form().decisions[ActionClass::Internal], Decision::Propose);
       }},
      {"save anyway sends the pending patch, not the inputs as they are now",
       [&](Page& p) {
         internal_propose(p);
         p.form().name.text = "Asked";
         orbrand::settings::save(p.view);
         p.take(reply_line(p.form().pending->request, "rule_preview", some_preview));
         // Typed while the preview is on the page. Sending it would save something the preview did
         // not cover, so the patch kept at the time of the question goes out, with the name
         // "Asked".
         p.form().name.text = "Typed after";
         orbrand::settings::finish_preview(p.view, true);
       },
       "preview_rules update_bot", false,
       [](Page&, const std::vector<json>& sent) { EXPECT_EQ(sent[1]["params"]["patch"]["name"], "Asked"); }},
      {"a bad input shows its error and sends nothing",
       [](Page& p) {
         // The check comes before any request, so a refused input leaves the page open with its
         // error and the connection untouched.
         p.form().run_tokens.text = "many";
         orbrand::settings::save(p.view);
       },
       "", true,
       [](Page& p, const std::vector<json>&) { EXPECT_EQ(p.form().error, "«many» is not a number of tokens"); }},
      {"not connected: save does nothing",
       [](Page& p) {
         // Losing the connection is not the form's fault, so no error is put on the form, and the
         // page stays open with what was typed.
         p.view.connect_failed("gone");
         orbrand::settings::save(p.view);
       },
       "", true, [](Page& p, const std::vector<json>&) { EXPECT_FALSE(p.form().error); }},
      {"a policy the form cannot show is carried, so a rename needs no preview",
       [](Page& p) {
         p.view.state().bots[0].policy.rules = {rule(ActionClass::Finance, Decision::Propose)};
         // Opened again because the rule was put on the bot after the first opening; the form has
         // to be seeded from the changed bot.
         p.view.open_settings();
         // Drops the requests of the second opening, which would otherwise stand in front of
         // update_bot in the method list.
         p.sent();
         p.form().name.text = "x";
         orbrand::settings::save(p.view);
       },
       "update_bot", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Page page;
    c.steps(page);
    const auto sent = page.requests();
    EXPECT_EQ(methods(sent), c.methods);
    // Whether the form exists is the test of an open page; closing the page removes the form.
    EXPECT_EQ(page.view.state().settings_form.has_value(), c.open);
    if (c.expect) c.expect(page, sent);
  }
}

// The page judges a name, instructions and confidential entries by neither length nor characters.
// Fields that must be numbers refuse the same texts.
TEST(BotSettingsSave, AnyTextIsSentAsTypedOrRefused) {
  const std::string long_name(10000, 'n');
  const std::string control = std::string("a\x01\x1b[31mb\t\x7f", 9);
  const std::string right_to_left = "\u202Eשלום\u202C";
  for (const std::string& text : {long_name, control, right_to_left}) {
    Page page;
    page.form().name.text = text;
    page.form().instructions.text = text;
    page.form().confidential.text = text;
    orbrand::settings::save(page.view);
    const auto sent = page.requests();
    // None of the three fields holding the text stopped the save, and with no change of policy
    // there is no preview.
    ASSERT_EQ(methods(sent), "update_bot");
    const json& patch = sent[0]["params"]["patch"];
    // Trimming white space at the ends is the one change made to a name; the characters inside go
    // out as typed. The instructions are not even trimmed.
    EXPECT_EQ(patch["name"], std::string(base::utf8::trim_white_space(text)));
    EXPECT_EQ(patch["instructions"], text);
  }
  // Refused texts quote what was typed and send nothing.
  for (const std::string& text : {long_name, control}) {
    Page page;
    page.form().run_tokens.text = text;
    orbrand::settings::save(page.view);
    EXPECT_TRUE(page.requests().empty());
    // The quote is the trimmed text in full, not shortened even for the 10,000 letters.
    EXPECT_EQ(page.form().error, fmt::format("«{}» is not a number of tokens", base::utf8::trim_white_space(text)));
  }
}

// The daemon is the one check of a name: the page sends what was typed, and when the daemon
// refuses the save the page opens again with the daemon's text and the form as it was sent.
TEST(BotSettingsSave, ARefusedSaveOpensThePageAgainWithTheDaemonsText) {
  const std::string refusal = "«Post␊Faktura» cannot be a name";
  Page page;
  // The line break passes the page without an error, which is what brings the refusal back from
  // the daemon.
  page.form().name.text = "Post\nFaktura";
  // A second changed field, to show that the reopened form holds everything that was sent and not
  // just the refused name.
  page.form().daily_budget.text = "5";
  orbrand::settings::save(page.view);
  auto sent = page.requests();
  ASSERT_EQ(methods(sent), "update_bot");
  EXPECT_FALSE(page.view.state().settings_form) << "the page closes when the save is sent";
  // The error carries the id of the update request; that is how the view knows that it answers the
  // save.
  page.take(app_testing::error_line(sent[0].at("id").get<std::uint64_t>(), refusal));
  ASSERT_TRUE(page.view.state().settings_form);
  // The form comes back with the daemon's words as its error, unchanged, in the place where the
  // page's own checks put theirs.
  EXPECT_EQ(page.form().error, refusal);
  EXPECT_EQ(page.form().name.text, "Post\nFaktura");
  EXPECT_EQ(page.form().daily_budget.text, "5");

  // A save the daemon takes, or a refusal of another request, leaves the page closed.
  page.form().name.text = "Post";
  orbrand::settings::save(page.view);
  sent = page.requests();
  ASSERT_EQ(methods(sent), "update_bot");
  const auto id = sent[0].at("id").get<std::uint64_t>();
  // The accepted save settles the request. The error sent next under the same id must therefore
  // find nothing to reopen.
  page.take(app_testing::reply_line(id, "bot", app_testing::bot_json("a")));
  page.take(app_testing::error_line(id, refusal));
  // An id that belongs to no save, so a refusal of something else cannot bring the page back.
  page.take(app_testing::error_line(id + 1, refusal));
  EXPECT_FALSE(page.view.state().settings_form);
}

// A name stored before the daemon checked names shows its line breaks and turning characters
// visibly where the app names the bot, while the form holds it as it is, so that saving other
// settings sends the name back unchanged.
TEST(BotSettingsPage, ANameStoredWithControlsShowsThemVisibly) {
  orbrand_ipc::Bot held = bot();
  // The name is set before the page opens, so both the form and the title start from the stored
  // text.
  held.name = "Post\nFaktura\u202Egnp.exe";
  Page page(held);
  // The line break appears as ␊ and the turning character as its code in angle brackets. Left raw,
  // U+202E would make the letters after it run backwards and show the ending "gnp.exe" as
  // "exe.png".
  EXPECT_EQ(page.view.title(), "Post␊Faktura<U+202E>gnp.exe");
  const auto shown = orbrand::settings::page_text(page.form(), page.view.state().bots[0], page.view.state(), En);
  EXPECT_EQ(shown.title, "Settings for Post␊Faktura<U+202E>gnp.exe");
  // The form must hold the raw characters. Seeding it with the visible form would write ␊ into the
  // name at the next save.
  EXPECT_EQ(page.form().name.text, held.name);
  page.form().daily_budget.text = "5";
  orbrand::settings::save(page.view);
  const auto sent = page.requests();
  ASSERT_EQ(methods(sent), "update_bot");
  // The controls sit inside the name, so the trimming of its ends does not touch them.
  EXPECT_EQ(sent[0].at("params").at("patch").at("name"), held.name);
}

// Each case presses one callback on a new page and checks three things: the lines sent, whether
// the page is still open, and what changed in the form or the state. An empty list of lines is
// also a claim, namely that the press stays local.
TEST(BotSettingsHandlers, EachSlot) {
  using orbrand::settings::Handlers;
  // Written after the bot had read outside text and not by the user: the kind of memory that is
  // put up for acceptance.
  orbrand_ipc::Memory memory{.id = "m1", .bot = "a", .text = "Kari is the boss", .written_by = "bot",
                             .after_outside_text = true, .updated_at = {}};
  orbrand_ipc::Skill skill;
  skill.id = "s1";
  skill.bot = "a";
  struct Case {
    std::string_view name;
    std::function<void(Page&, const Handlers&)> press;
    std::vector<std::string> sent;  // the request lines, without their ids
    bool open;
    std::function<void(Page&)> expect;
  };
  // The number 20 in these cases is the id of the first request after the page opened. It shows up
  // in the state where a later reply has to be matched with what was asked.
  const Case cases[] = {
      {"save", [](Page& p, const Handlers& h) { p.form().name.text = "N"; h.save(); },
       {R"("update_bot","params":{"id":"a","patch":{"name":"N",)"}, false, nullptr},
      {"export asks for the bot as a recipe and waits for it", [](Page&, const Handlers& h) { h.export_recipe(); },
       {R"("export_bot","params":{"bot":"a"})"}, true, [](Page& p) { EXPECT_TRUE(p.view.state().exporting); }},
      {"finish_preview without a pending save", [](Page&, const Handlers& h) { h.finish_preview(true); }, {}, true, nullptr},
      {"delete, first press", [](Page&, const Handlers& h) { h.remove(false); }, {}, true,
       [](Page& p) { EXPECT_TRUE(p.form().confirm_delete); }},
      {"delete, second press: the page stays until bot_deleted", [](Page&, const Handlers& h) { h.remove(true); },
       {R"("delete_bot","params":{"bot":"a"})"}, true, nullptr},
      {"close", [](Page&, const Handlers& h) { h.close(); }, {}, false, nullptr},
      {"set_decision", [](Page&, const Handlers& h) { h.set_decision(ActionClass::Send, Decision::Allow); }, {}, true,
       [](Page& p) { EXPECT_EQ(p.form().decisions[ActionClass::Send], Decision::Allow); }},
      {"connect", [](Page&, const Handlers& h) { h.connect("gmail", true); },
       {R"("connect","params":{"bot":"a","connector":"gmail"})"}, true, nullptr},
      {"disconnect", [](Page&, const Handlers& h) { h.connect("gmail", false); },
       {R"("disconnect","params":{"bot":"a","connector":"gmail"})"}, true, nullptr},
      {"connect_token sends the trimmed token and empties the field",
       [](Page& p, const Handlers& h) {
         // Index 2 is vendra by the seeding order. The text before the equals sign is sent along;
         // the page removes nothing but the white space around it.
         p.form().tokens[2].second.text = "  VENDRA_TOKEN=x  ";
         h.connect_token("vendra");
       },
       {R"("connect_token","params":{"bot":"a","connector":"vendra","token":"VENDRA_TOKEN=x"})"}, true,
       [](Page& p) {
         // Emptied as soon as it is sent, so the token does not stay on the page.
         EXPECT_EQ(p.form().tokens[2].second.text, "");
         EXPECT_EQ(p.view.state().token_request, 20u);
       }},
      {"connect_token with an empty field gives the hint",
       [](Page&, const Handlers& h) { h.connect_token("workspace"); }, {}, true,
       [](Page& p) { EXPECT_EQ(p.form().connect_notice, orbrand_i18n::lookup(En, "app.connections.workspace_hint")); }},
      {"claude_token takes the typed text before the clipboard",
       [](Page& p, const Handlers& h) {
         // Both sources have a text here, so the sent line shows which one is preferred.
         p.form().claude_token.text = " typed ";
         h.claude_token("copied");
       },
       {R"("claude_token","params":{"token":"typed"})"}, true,
       [](Page& p) {
         EXPECT_EQ(p.form().claude_token.text, "");
         EXPECT_EQ(p.view.state().claude_token_request, 20u);
       }},
      {"claude_token takes the clipboard's text when the field is empty",
       [](Page&, const Handlers& h) { h.claude_token(" copied\n"); }, {R"("claude_token","params":{"token":"copied"})"},
       true, nullptr},
      {"claude_token with nothing anywhere shows the notice",
       [](Page& p, const Handlers& h) {
         // White space alone counts as empty. With no clipboard text either, there is nothing to
         // send, and the user gets a notice.
         p.form().claude_token.text = "   ";
         h.claude_token(std::nullopt);
       },
       {}, true,
       [](Page& p) {
         EXPECT_EQ(p.form().token_notice, "Copy the token claude setup-token printed first.");
         // The blank text is cleared although nothing was sent, unlike the blank memory text
         // further down, which stays.
         EXPECT_EQ(p.form().claude_token.text, "");
       }},
      {"add_memory", [](Page& p, const Handlers& h) { p.form().memory.text = " Remember "; h.add_memory(); },
       {R"("save_memory","params":{"bot":"a","id":null,"text":"Remember"})"}, true,
       [](Page& p) { EXPECT_EQ(p.form().memory.text, ""); }},
      {"add_memory of a blank text sends nothing and keeps it",
       [](Page& p, const Handlers& h) { p.form().memory.text = "  "; h.add_memory(); }, {}, true,
       [](Page& p) { EXPECT_EQ(p.form().memory.text, "  "); }},
      {"accept_memory sends its own text under its own id", [&](Page&, const Handlers& h) { h.accept_memory(memory); },
       {R"("save_memory","params":{"bot":"a","id":"m1","text":"Kari is the boss"})"}, true, nullptr},
      {"delete_memory", [&](Page&, const Handlers& h) { h.delete_memory(memory); },
       {R"("delete_memory","params":{"id":"m1"})"}, true, nullptr},
      {"test_skill keeps the request and clears the notice",
       [&](Page& p, const Handlers& h) {
         // A result left from an earlier test must not stand beside the one now running.
         p.view.state().skill_notice = "old";
         h.test_skill(skill);
       },
       {R"("test_skill","params":{"id":"s1"})"}, true,
       [](Page& p) {
         EXPECT_EQ(p.view.state().skill_test, 20u);
         EXPECT_FALSE(p.view.state().skill_notice);
       }},
      {"delete_skill enters the bot for the list reply", [&](Page&, const Handlers& h) { h.delete_skill(skill); },
       {R"("delete_skill","params":{"id":"s1"})"}, true,
       [](Page& p) { EXPECT_EQ(p.view.state().skills_requests.at(20), "a"); }},
      {"ntfy", [](Page&, const Handlers& h) { h.ntfy(true); }, {R"("ntfy","params":{"enable":true,"server":null})"},
       true, nullptr},
      {"pair_phone", [](Page&, const Handlers& h) { h.pair_phone(); }, {R"("pair_phone")"}, true, nullptr},
      {"remove_phone", [](Page&, const Handlers& h) { h.remove_phone("p1"); }, {R"("remove_phone","params":{"id":"p1"})"},
       true, nullptr},
      {"phone_chat sets the flag at once", [](Page&, const Handlers& h) { h.phone_chat(true); },
       {R"("phone_chat","params":{"on":true})"}, true, [](Page& p) { EXPECT_TRUE(p.view.state().phone_chat); }},
      {"choose_model writes the input", [](Page&, const Handlers& h) { h.choose_model("xai/grok-4"); }, {}, true,
       [](Page& p) { EXPECT_EQ(p.form().model.text, "xai/grok-4"); }},
      {"choose_agent of another agent forgets the models and asks for them",
       [](Page& p, const Handlers& h) {
         // A present but empty list, so that the check below can tell "forgotten" from "empty".
         p.view.state().models.emplace();
         h.choose_agent(orbrand_ipc::AgentKind::Claude);
       },
       {R"("models","params":{"agent":"claude"})"}, true,
       [](Page& p) {
         EXPECT_EQ(p.form().agent, orbrand_ipc::AgentKind::Claude);
         // The list belonged to the agent chosen before. It is gone until the reply to the new
         // request fills it again.
         EXPECT_FALSE(p.view.state().models);
       }},
      {"choose_agent of the same agent sends nothing and keeps the models",
       [](Page& p, const Handlers& h) {
         p.view.state().models.emplace();
         // Tavik is what the plain bot already has, so this choice changes nothing and the list
         // stays valid.
         h.choose_agent(orbrand_ipc::AgentKind::Tavik);
       },
       {}, true, [](Page& p) { EXPECT_TRUE(p.view.state().models); }},
      {"agent_login", [](Page&, const Handlers& h) { h.agent_login(orbrand_ipc::AgentKind::Grok); },
       {R"("agent_login","params":{"agent":"grok"})"}, true, nullptr},
      {"set_chief, set_rehearsal, set_redact change only the form",
       [](Page&, const Handlers& h) {
         // Three flags in one case: they behave alike, writing to the form and waiting for a save
         // to send them.
         h.set_chief(true);
         h.set_rehearsal(true);
         // Off, because redaction is on by default and setting it on would prove nothing.
         h.set_redact(false);
       },
       {}, true,
       [](Page& p) {
         EXPECT_TRUE(p.form().delegates);
         EXPECT_TRUE(p.form().rehearsal);
         EXPECT_FALSE(p.form().redact_ids);
       }},
      {"shadow report closes the page", [](Page&, const Handlers& h) { h.shadow(false); },
       {R"("shadow_report","params":{"bot":"a"})"}, false, nullptr},
      {"shadow adjust closes the page", [](Page&, const Handlers& h) { h.shadow(true); },
       {R"("shadow_adjust","params":{"bot":"a"})"}, false, nullptr},
      {"decide_suggestion routes the reply to the bot's list",
       [](Page&, const Handlers& h) { h.decide_suggestion("send:x.no", true); },
       {R"("decide_rule_suggestion","params":{"bot":"a","key":"send:x.no","accept":true})"}, true,
       [](Page& p) { EXPECT_EQ(p.view.state().rule_suggestions_requests.at(20), "a"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Page page;
    // The handlers get a weak reference to the view, so holding them does not keep a closed view
    // alive.
    const Handlers h = orbrand::settings::handlers(page.view.weak());
    c.press(page, h);
    // Each line from its method on, compared up to the length of the expected text.
    const auto lines = page.sent();
    // ASSERT, because the loop below indexes both lists by the same number.
    ASSERT_EQ(lines.size(), c.sent.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The 9 is the length of "method": with its quotes and colon. Cutting there drops the id, so
      // the expected texts begin at the method's name.
      const std::string tail = lines[i].substr(lines[i].find("\"method\":") + 9);
      EXPECT_EQ(tail.substr(0, std::min(tail.size(), c.sent[i].size())), c.sent[i]) << lines[i];
    }
    EXPECT_EQ(page.view.state().settings_form.has_value(), c.open);
    if (c.expect) c.expect(page);
  }
}

TEST(BotSettingsHandlers, NothingWithoutTheViewOrTheConnection) {
  // Declared outside the block so that the handlers outlive the page they were made for, as a late
  // click could.
  orbrand::settings::Handlers h;
  {
    Page page;
    h = orbrand::settings::handlers(page.view.weak());
  }
  h.save();  // the view is gone: nothing happens, nothing crashes
  h.close();

  // Not connected: what sends does nothing, shadow still closes, phone_chat still sets the flag,
  // choose_agent still changes the form.
  Page page;
  // Done after the page has opened: the form exists and can be changed, but nothing can be sent.
  page.view.connect_failed("gone");
  const auto handlers = orbrand::settings::handlers(page.view.weak());
  page.form().claude_token.text = "secret";
  handlers.claude_token("copied");
  // The field is emptied only when the token is really sent; clearing it here would lose what the
  // user pasted.
  EXPECT_EQ(page.form().claude_token.text, "secret");
  handlers.phone_chat(true);
  EXPECT_TRUE(page.view.state().phone_chat);
  handlers.choose_agent(orbrand_ipc::AgentKind::Grok);
  EXPECT_EQ(page.form().agent, orbrand_ipc::AgentKind::Grok);
  // Comes last because it closes the page; form() has nothing to return after this.
  handlers.shadow(false);
  EXPECT_FALSE(page.view.state().settings_form);
  // Checked once at the end, so it covers the four presses together.
  EXPECT_TRUE(page.sender->take_lines().empty());
}

TEST(BotSettingsOpen, AsksForThePagesListsAndReplacesTheForm) {
  Window w;
  orbrand_ipc::Bot b = bot();
  // Differs from the default agent, so the models request below shows that the bot's own agent is
  // asked about.
  b.agent = orbrand_ipc::AgentKind::Claude;
  w.view.state().bots = {b, bot("b")};
  w.view.state().selected = "a";
  // The notice and the models are leftovers from another page, placed here to see that opening
  // clears them.
  w.view.state().skill_notice = "old";
  w.view.state().models.emplace();
  w.view.open_settings();
  // Every line is compared whole, ids and order included. A request added to the opening or moved
  // within it also shifts the ids 19 and 20 that other tests use.
  const std::vector<std::string> expected = {
      R"({"id":14,"method":"connections","params":{"bot":"a"}})",
      R"({"id":15,"method":"memories","params":{"bot":"a"}})",
      R"({"id":16,"method":"skills","params":{"bot":"a"}})",
      R"({"id":17,"method":"models","params":{"agent":"claude"}})",
      R"({"id":18,"method":"agents"})",
      R"({"id":19,"method":"rule_suggestions","params":{"bot":"a"}})"};
  EXPECT_EQ(w.sent(), expected);
  const auto& s = w.view.state();
  // These maps go from request id to bot. The user may have moved to another bot when a list
  // arrives, and the entry tells whose list it is.
  EXPECT_EQ(s.connections_requests.at(14), "a");
  EXPECT_EQ(s.memories_requests.at(15), "a");
  EXPECT_EQ(s.skills_requests.at(16), "a");
  EXPECT_EQ(s.rule_suggestions_requests.at(19), "a");
  EXPECT_FALSE(s.skill_notice);
  // The old models could be another agent's, so the page has none until the reply to request 17
  // comes.
  EXPECT_FALSE(s.models);
  // Opening a connected page also prepares a routine form for the same bot.
  ASSERT_TRUE(s.routine_form);
  EXPECT_EQ(s.routine_form->bot, "a");
  EXPECT_EQ(w.view.page(), orbrand::view::Page::Settings);

  // Another bot's page replaces the form with its pending save and notices.
  w.view.state().settings_form->token_notice = "x";
  // A save waiting for its preview belongs to the first bot and must not be answered from the
  // second bot's page.
  w.view.state().settings_form->pending.emplace();
  w.view.state().selected = "b";
  w.view.open_settings();
  // The form records its bot, which is how a form for the wrong bot can be told from the right
  // one.
  EXPECT_EQ(w.view.state().settings_form->bot, "b");
  EXPECT_FALSE(w.view.state().settings_form->pending);
  EXPECT_FALSE(w.view.state().settings_form->token_notice);

  // Not connected: the form opens at once, nothing is sent, the routine form stays.
  Window offline(false);
  offline.view.state().bots = {bot()};
  offline.view.state().selected = "a";
  offline.view.open_settings();
  // The form needs nothing but the bot in the state, so the page can be read and edited without a
  // connection.
  EXPECT_TRUE(offline.view.state().settings_form);
  EXPECT_FALSE(offline.view.state().routine_form);
  EXPECT_TRUE(offline.sender->lines().empty());
}

TEST(BotSettingsOpen, AShorterSuggestionListRebuildsTheFormAtTheNextRender) {
  Page page;
  // The text of one suggestion as the daemon sends it; the tests here look at how many there are,
  // not at the class or the count.
  const auto suggestion = [](std::string key) {
    return fmt::format(R"({{"key":"{}","class":"draft","domain":null,"approved":4}})", key);
  };
  // Id 19 is the suggestions request from the opening, so this reply sets the starting list of
  // two.
  page.take(reply_line(19, "rule_suggestions", app_testing::list({suggestion("draft"), suggestion("internal")})));
  // Entered by hand to play the part of a decided suggestion, whose reply is routed to the bot in
  // the same way.
  page.view.state().rule_suggestions_requests[40] = "a";
  // The name, one decision and a pending save are changed so that each can be seen to go back when
  // the form is rebuilt.
  page.form().name.text = "typed";
  page.form().decisions[ActionClass::Read] = Decision::Propose;
  page.form().pending.emplace();
  // The daemon took the suggestion: the bot's rules changed and the list got shorter.
  page.view.state().bots[0].policy.rules = {rule(ActionClass::Draft, Decision::AllowLogged)};
  // The list goes from two to one, which is the sign that a suggestion was decided and that the
  // bot's rules may have changed.
  page.take(reply_line(40, "rule_suggestions", app_testing::list({suggestion("internal")})));
  EXPECT_EQ(page.form().name.text, "Bot a");
  // The pending patch was made from the rules before the change; sending it later would undo the
  // accepted suggestion.
  EXPECT_FALSE(page.form().pending);
  // The new rule shows in the form. An old form saved now would have written the earlier decision
  // back over it.
  EXPECT_EQ(page.form().decisions[ActionClass::Draft], Decision::AllowLogged);
  EXPECT_EQ(page.form().decisions[ActionClass::Read], Decision::Allow);
  // The mark that asks for the rebuild is taken down again once the form is new, so later typing
  // is not thrown away.
  EXPECT_FALSE(page.view.state().reseed_settings);
}

TEST(BotSettingsPage, Texts) {
  using orbrand_ipc::AgentInfo;
  using orbrand_ipc::AgentKind;
  Page page;
  auto& state = page.view.state();
  // Made anew at each call, because the texts are a snapshot of the form and the state at that
  // moment. The steps below change one of them and ask again.
  const auto text = [&] { return orbrand::settings::page_text(page.form(), state.bots[0], state, En); };

  // No agent information: three rows of "…", no sign-in buttons, no token row.
  auto shown = text();
  // The rows are there before the daemon has said anything about the agents, so the agent can be
  // chosen while the status is unknown.
  ASSERT_EQ(shown.agents.size(), 3u);
  for (const auto& row : shown.agents) {
    EXPECT_EQ(row.status, "…");
    EXPECT_FALSE(row.login);
  }
  EXPECT_EQ(shown.agents[0].choose.id, "agent-Tavik");
  // The primary button marks the agent chosen in the form, here the default.
  EXPECT_TRUE(shown.agents[0].choose.primary);
  EXPECT_EQ(shown.agents[2].choose.label, "Grok Build");
  EXPECT_FALSE(shown.token_row);
  EXPECT_FALSE(shown.models);
  EXPECT_EQ(shown.title, "Settings for Bot a");
  EXPECT_EQ(shown.budget_label, "Daily budget in $ (spent today: $0.00)");
  EXPECT_EQ(shown.delete_label, "Delete bot…");
  EXPECT_FALSE(shown.shadow);

  struct AgentCase {
    std::string_view name;
    std::vector<AgentInfo> agents;
    // Whether the page offers a sign-in for each of the two agents, and whether it offers the
    // field for pasting a Claude token.
    bool claude_login, grok_login, token_row;
  };
  // The daemon's own wording for a long-lived token. It is looked up and not written out here,
  // because the page recognises this state by that text.
  const std::string long_lived = orbrand_i18n::lookup(En, "daemon.agent.claude_token");
  // The second and third rows are both installed and signed in; the detail text is the one
  // difference, and it decides the token row. An agent missing from the list, as Grok is in the
  // last three, gets no sign-in button.
  const AgentCase agent_cases[] = {
      {"installed, not signed in",
       {{AgentKind::Tavik, true, false, "ready"}, {AgentKind::Claude, true, false, "not signed in"},
        {AgentKind::Grok, true, false, "not signed in"}},
       true, true, true},
      {"signed in: no Connect, still the token row", {{AgentKind::Claude, true, true, "signed in"}}, false, false, true},
      {"a long-lived token: no token row", {{AgentKind::Claude, true, true, long_lived}}, false, false, false},
      {"not installed: nothing to connect", {{AgentKind::Claude, false, false, "missing"}}, false, false, false},
  };
  for (const auto& c : agent_cases) {
    SCOPED_TRACE(std::string(c.name));
    state.agents = c.agents;
    shown = text();
    EXPECT_FALSE(shown.agents[0].login) << "tavik never offers a sign-in";
    EXPECT_EQ(shown.agents[1].login.has_value(), c.claude_login);
    EXPECT_EQ(shown.agents[2].login.has_value(), c.grok_login);
    EXPECT_EQ(shown.token_row, c.token_row);
    if (c.claude_login) {
      EXPECT_EQ(shown.agents[1].login->id, "login-Claude");
      EXPECT_EQ(shown.agents[1].login->label, "Connect Claude Code");
    }
    // Claude is second in the list of three and alone in the short ones, hence the choice of
    // index.
    EXPECT_EQ(shown.agents[1].status, c.agents.size() > 1 ? c.agents[1].detail : c.agents[0].detail);
  }

  // Models grouped by consecutive provider; a padded full name is the chosen chip.
  state.models = std::vector<orbrand_ipc::ModelChoice>{
      {"anthropic", "opus"}, {"anthropic", "sonnet"}, {"xai", "grok-4"}, {"anthropic", "haiku"}};
  // The padding is deliberate: the typed name is trimmed before it is compared with a chip's
  // provider and model.
  page.form().model.text = "  xai/grok-4 ";
  shown = text();
  ASSERT_TRUE(shown.models);
  // Four models make three groups, since a group ends where the provider changes. The last
  // Anthropic model is not moved up to the first two, so the daemon's order is kept.
  ASSERT_EQ(shown.models->size(), 3u);
  EXPECT_EQ((*shown.models)[0].provider, "Anthropic");
  EXPECT_EQ((*shown.models)[1].provider, "xAI (Grok)");
  EXPECT_EQ((*shown.models)[2].provider, "Anthropic");
  EXPECT_EQ((*shown.models)[1].chips.size(), 1u);
  EXPECT_EQ((*shown.models)[1].chips[0].id, "model-xai/grok-4");
  EXPECT_TRUE((*shown.models)[1].chips[0].primary);
  EXPECT_FALSE((*shown.models)[0].chips[0].primary);

  // Classes: four with three choices each, then finance and destructive without any.
  page.form().decisions[ActionClass::Draft] = Decision::Propose;
  // The spending and the rehearsal are set on the bot and not in the form: they are what the
  // daemon last reported.
  state.bots[0].spent_today_usd = 12.5;
  state.bots[0].rehearsal = true;
  // The state after the first press on delete, which changes both the label and the look of the
  // button.
  page.form().confirm_delete = true;
  shown = text();
  // The order is read, draft, internal, send, finance, destructive. The indexes below depend on
  // it, as they do on the order of the choices: allow, allow and log, propose.
  ASSERT_EQ(shown.classes.size(), 6u);
  EXPECT_EQ(shown.classes[1].choices[2].second.id, "Draft-Propose");
  // The chosen button follows the form, so an unsaved decision is already marked.
  EXPECT_TRUE(shown.classes[1].choices[2].second.primary);
  EXPECT_EQ(shown.classes[2].choices[1].second.id, "Internal-AllowLogged");
  EXPECT_EQ(shown.classes[2].choices[1].second.label, "Allow and log");
  // Shown without buttons, so the user sees that these classes exist but cannot loosen them here.
  EXPECT_TRUE(shown.classes[4].choices.empty());
  EXPECT_EQ(shown.classes[5].label, "Delete and publish");
  EXPECT_TRUE(shown.classes[5].choices.empty());
  EXPECT_EQ(shown.budget_label, "Daily budget in $ (spent today: $12.50)");
  EXPECT_TRUE(shown.shadow) << "shadow follows the bot as reported";
  // The second label names the bot, so that the press that really deletes says what it deletes.
  EXPECT_EQ(shown.delete_label, "Click again to delete «Bot a»");
  EXPECT_TRUE(shown.delete_danger);
  EXPECT_TRUE(shown.earned.empty());

  // Earned rules: worded by domain, else by class.
  state.rule_suggestions["a"] = {{"send:x.no", ActionClass::Internal, "x.no", 7}, {"draft", ActionClass::Draft, {}, 3}};
  shown = text();
  ASSERT_EQ(shown.earned.size(), 2u);
  // This suggestion's class is internal, yet the text speaks of mails to a domain: when a domain
  // is present it decides the wording.
  EXPECT_EQ(shown.earned[0].text, "7 mails to x.no approved without a change");
  EXPECT_EQ(shown.earned[1].text, "«Draft» approved 3 times without a change");
}

TEST(BotSettingsPage, PreviewBox) {
  // The rows show local time, so the zone is fixed to make the expected clock times hold on any
  // machine.
  testing_support::ScopedEnv tz("TZ", "Europe/Oslo");
  // The time is the same for each item, 10:05 UTC, as the cases vary the rest: whether the address
  // is new and what became of the call before.
  const auto item = [](std::string title, bool first, std::optional<std::string> was) {
    return orbrand_ipc::PreviewItem{std::move(title), *base::Instant::parse_rfc3339("2025-03-01T10:05:00Z"), first,
                                    std::move(was)};
  };
  struct Case {
    std::string_view name;
    orbrand_ipc::RulePreview preview;
    std::size_t rows;
    std::optional<std::string> more;
    std::optional<std::string> asked;
  };
  // Parentheses, not braces: this makes nine copies of one item. Nine is one more than the box
  // shows, and eight is exactly its limit.
  std::vector<orbrand_ipc::PreviewItem> nine(9, item("x", false, std::nullopt));
  std::vector<orbrand_ipc::PreviewItem> eight(8, item("x", false, std::nullopt));
  // The four values of a preview are the days, the calls, the unasked items and the number that
  // would newly wait. A zero for the last leaves its sentence out, as the first case shows.
  const Case cases[] = {
      {"nine: eight rows and one more", {30, 40, nine, 0}, 8, "…and 1 more", std::nullopt},
      {"eight: no more line", {30, 40, eight, 2}, 8, std::nullopt,
       "2 that went without asking would have waited for you."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto box = orbrand::settings::preview_box(c.preview, En);
    EXPECT_EQ(box.rows.size(), c.rows);
    EXPECT_EQ(box.more, c.more);
    EXPECT_EQ(box.asked, c.asked);
  }
  // Four items, one for each mix of tags: both, edited, none and new address.
  const orbrand_ipc::RulePreview tagged{
      14, 12,
      {item("Both", true, "rejected"), item("Edited", false, "edited"), item("Other", false, "approved"),
       item("New", true, std::nullopt)},
      0};
  const auto box = orbrand::settings::preview_box(tagged, En);
  EXPECT_EQ(box.heading, "With these rules, the last 14 days");
  // "Both" is counted twice, once among the 2 new addresses (with "New") and once as the 1
  // rejected, so the parts need not add up to 4. The edited call gets a tag in its row but no part
  // in this sentence.
  EXPECT_EQ(box.summary,
            "4 of the bot's 12 calls would have gone without asking you: 2 to an address nothing has been sent to, "
            "and 1 that you rejected.");
  ASSERT_EQ(box.rows.size(), 4u);
  // Oslo is one hour ahead of UTC on 1 March, so 10:05 becomes 11:05.
  EXPECT_EQ(box.rows[0].time, "01.03. 11:05");
  EXPECT_EQ(box.rows[0].tags, "a new address · you rejected it");
  EXPECT_EQ(box.rows[1].tags, "you edited it");
  // A call that was approved as it stood is nothing to warn about and gets no tag.
  EXPECT_EQ(box.rows[2].tags, "");
  EXPECT_EQ(box.rows[3].tags, "a new address");
}

}  // namespace
