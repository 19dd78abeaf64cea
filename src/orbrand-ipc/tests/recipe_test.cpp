// Recipes: the reader's three messages in their order, what it accepts and ignores, writing and
// reading back, and the asks with their sentences in both languages.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "orbrand_ipc/recipe.hpp"
#include "testing/must.hpp"

namespace {

using orbrand_i18n::Lang;
using orbrand_ipc::recipe::Ask;
using orbrand_ipc::recipe::describe_ask;
using orbrand_ipc::recipe::Recipe;

// The error is compared as a whole, line and column included, so a reader that finds the same
// fault at another place fails the test too.
struct Case {
  std::string name;
  std::string text;
  std::string error;  // empty: it reads
};

TEST(RecipeParse, MessagesInOrder) {
  const std::string not_a_recipe = "not a bot recipe: ";
  // The shape of the JSON is judged first, then the version, then the blank name: version 2 with a
  // name of spaces reports the version. Columns count from 1 and point at the character where the
  // fault became known. A missing field is reported at the closing brace of its object, so
  // {"orbrand_recipe":1} gives column 20. A repeated key is reported at its own closing quote, and
  // this holds for unknown keys too, though they are otherwise ignored.
  const Case cases[] = {
      {"the smallest recipe", R"({"orbrand_recipe":1,"name":"Post"})", ""},
      {"a trailing line feed", "{\"orbrand_recipe\":1,\"name\":\"Post\"}\n", ""},
      {"white space around", " \r\n\t{\"orbrand_recipe\":1,\"name\":\"Post\"} \r\n\t", ""},
      {"unknown keys are ignored", R"({"orbrand_recipe":1,"name":"Post","colour":"red","extra":{"a":[1]}})", ""},
      {"version before name", R"({"orbrand_recipe":2,"name":"Post"})",
       "a recipe of version 2; this Orbrand reads version 1"},
      {"version before a blank name", R"({"orbrand_recipe":2,"name":"   "})",
       "a recipe of version 2; this Orbrand reads version 1"},
      {"version 0", R"({"orbrand_recipe":0,"name":"Post"})", "a recipe of version 0; this Orbrand reads version 1"},
      {"a name of spaces", R"({"orbrand_recipe":1,"name":"   "})", "the recipe's bot has no name"},
      {"an empty name", R"({"orbrand_recipe":1,"name":""})", "the recipe's bot has no name"},
      {"a name of Unicode white space", R"({"orbrand_recipe":1,"name":"\u3000\u2003\n"})",
       "the recipe's bot has no name"},
      {"a missing name", R"({"orbrand_recipe":1})", not_a_recipe + "missing field `name` at line 1 column 20"},
      {"a misspelled name reads as missing", R"({"orbrand_recipe":1,"Name":"Post"})",
       not_a_recipe + "missing field `name` at line 1 column 34"},
      {"a missing version", R"({"name":"Post"})", not_a_recipe + "missing field `orbrand_recipe` at line 1 column 15"},
      {"a negative version", R"({"orbrand_recipe":-1,"name":"Post"})",
       not_a_recipe + "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"not an object", R"("Post")", not_a_recipe + "invalid type: string \"Post\", expected struct Recipe at line 1 column 6"},
      {"an array", R"([1,"Post"])", not_a_recipe + "invalid type: sequence, expected struct Recipe at line 1 column 1"},
      {"a routine that is no object", R"({"orbrand_recipe":1,"name":"Post","routines":[1]})",
       not_a_recipe + "invalid type: integer `1`, expected struct RecipeRoutine at line 1 column 47"},
      {"a routine without a prompt",
       R"({"orbrand_recipe":1,"name":"Post","routines":[{"name":"r","schedule":{"kind":"interval","minutes":5}}]})",
       not_a_recipe + "missing field `prompt` at line 1 column 101"},
      {"a repeated key", R"({"orbrand_recipe":1,"name":"Post","name":"Mail"})",
       not_a_recipe + "duplicate field `name` at line 1 column 40"},
      {"a repeated unknown key", R"({"orbrand_recipe":1,"name":"Post","x":1,"x":2})",
       not_a_recipe + "duplicate field `x` at line 1 column 43"},
      {"a repeated key in a routine",
       R"({"orbrand_recipe":1,"name":"Post","routines":[{"name":"r","prompt":"p","prompt":"q",)"
       R"("schedule":{"kind":"interval","minutes":5}}]})",
       not_a_recipe + "duplicate field `prompt` at line 1 column 79"},
      {"null routines", R"({"orbrand_recipe":1,"name":"Post","routines":null})",
       not_a_recipe + "invalid type: null, expected a sequence at line 1 column 49"},
      {"a null role", R"({"orbrand_recipe":1,"name":"Post","role":null})",
       not_a_recipe + "invalid type: null, expected a string at line 1 column 45"},
      {"text after the object", R"({"orbrand_recipe":1,"name":"Post"} x)",
       not_a_recipe + "trailing characters at line 1 column 36"},
      {"a second object", R"({"orbrand_recipe":1,"name":"Post"}{})", not_a_recipe + "trailing characters at line 1 column 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = Recipe::parse(c.text);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // recipe that read well.
      EXPECT_TRUE(read.ok()) << read.error().to_string();
    } else {
      // This guards the error() call below. Being fatal, it also ends the loop: if a faulty text
      // is accepted, the cases after it do not run.
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().to_string(), c.error);
    }
  }
}

TEST(RecipeParse, DefaultsAndNullConditions) {
  // The version and the name are the two keys a recipe must have; the checks below go through what
  // the others become when absent. The spaces around the name matter for the blank check alone.
  const auto smallest = MUST(Recipe::parse(R"({"orbrand_recipe":1,"name":" Post "})"));
  EXPECT_EQ(smallest.name, " Post ");  // never trimmed
  EXPECT_EQ(smallest.role, "");
  EXPECT_EQ(smallest.instructions, "");
  EXPECT_EQ(smallest.agent, std::nullopt);
  EXPECT_EQ(smallest.model, std::nullopt);
  EXPECT_TRUE(smallest.policy.rules.empty());
  EXPECT_EQ(smallest.run_token_budget, std::nullopt);
  EXPECT_EQ(smallest.daily_budget_usd, std::nullopt);
  EXPECT_TRUE(smallest.browser_domains.empty());
  EXPECT_FALSE(smallest.delegates);
  EXPECT_TRUE(smallest.routines.empty());
  // The budget is absent here, yet nothing is asked, because there are no routines that could
  // spend it.
  EXPECT_TRUE(smallest.asks(Lang::En).empty());

  // The two texts differ in nothing but the null condition. A condition may be null or absent,
  // unlike routines and role, where null is refused in the table above.
  const auto with_null = MUST(Recipe::parse(
      R"({"orbrand_recipe":1,"name":"P","routines":[{"name":"r","prompt":"p","schedule":{"kind":"interval","minutes":5},"condition":null}]})"));
  const auto without = MUST(Recipe::parse(
      R"({"orbrand_recipe":1,"name":"P","routines":[{"name":"r","prompt":"p","schedule":{"kind":"interval","minutes":5}}]})"));
  // Comparing whole recipes also shows that the null leaves no trace elsewhere. The check after it
  // pins down which of the two meanings they share: no condition.
  EXPECT_EQ(with_null, without);
  EXPECT_EQ(with_null.routines.at(0).condition, std::nullopt);
}

// This text is already in the writer's exact form: compact, its keys in the writer's order,
// numbers in their shortest form. It also shows two habits: a routine's missing condition is
// written as null, while a rule without a recipient_domain leaves that key out. The token budget
// is the largest 64-bit number, so reading it through a double would change it. Later tests use it
// for its asks as well.
constexpr const char* full_recipe =
    R"({"orbrand_recipe":1,"name":"Regnskap","role":"Keeps the books","instructions":"Be exact.\nAlways.",)"
    R"("agent":"claude","model":"opus","policy":{"rules":[{"class":"send","recipient_domain":"revisor.no","decision":"allow_logged"},)"
    R"({"class":"internal","decision":"allow"}]},"run_token_budget":18446744073709551615,"daily_budget_usd":0.1,)"
    R"("browser_domains":["altinn.no","skatteetaten.no"],"delegates":true,"routines":[)"
    R"({"name":"Morning","prompt":"Read the mail","schedule":{"kind":"daily","time":"07:30","tz":"Europe/Oslo"},"condition":null},)"
    R"({"name":"After","prompt":"Check","schedule":{"kind":"interval","minutes":30},"condition":{"kind":"run_finished","bot":"Post"}}]})";

TEST(RecipeWrite, AllTwelveKeysAndBackAgain) {
  const auto recipe = MUST(Recipe::parse(full_recipe));
  // The text is compared here, not the parsed recipe, so a change in key order or spacing is
  // caught.
  EXPECT_EQ(orbrand_ipc::recipe::write(recipe), full_recipe);
  // The indented form need not match the constant, so it is read back and compared as a recipe.
  EXPECT_EQ(MUST(Recipe::parse(orbrand_ipc::recipe::write_pretty(recipe))), recipe);

  const auto smallest = MUST(Recipe::parse(R"({"orbrand_recipe":1,"name":"Post"})"));
  // Defaults are written out in full: two keys come in and all twelve go out. An absent text is
  // written as "", an absent limit as null and an absent list as [].
  EXPECT_EQ(orbrand_ipc::recipe::write(smallest),
            R"({"orbrand_recipe":1,"name":"Post","role":"","instructions":"","agent":null,"model":null,)"
            R"("policy":{"rules":[]},"run_token_budget":null,"daily_budget_usd":null,"browser_domains":[],)"
            R"("delegates":false,"routines":[]})");
  // The indent is two spaces, empty lists stay on one line as [], and no line feed follows the
  // last brace.
  EXPECT_EQ(orbrand_ipc::recipe::write_pretty(smallest),
            "{\n  \"orbrand_recipe\": 1,\n  \"name\": \"Post\",\n  \"role\": \"\",\n  \"instructions\": \"\",\n"
            "  \"agent\": null,\n  \"model\": null,\n  \"policy\": {\n    \"rules\": []\n  },\n"
            "  \"run_token_budget\": null,\n  \"daily_budget_usd\": null,\n  \"browser_domains\": [],\n"
            "  \"delegates\": false,\n  \"routines\": []\n}");

  // A budget that is no finite number is written as null and so comes back absent; a finite one
  // comes back as the same double.
  for (const double budget : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(), 0.1 + 0.2, 1e300, 5e-324, -0.0}) {
    SCOPED_TRACE(budget);
    // Each value goes into a fresh copy, so one budget cannot affect the next round or the recipe
    // itself.
    auto changed = recipe;
    changed.daily_budget_usd = budget;
    const auto back = MUST(Recipe::parse(orbrand_ipc::recipe::write(changed)));
    if (std::isfinite(budget)) {
      ASSERT_TRUE(back.daily_budget_usd.has_value());
      // Equality is exact: 0.1 + 0.2 must come back as 0.30000000000000004 and not as 0.3. The
      // values 1e300 and 5e-324 do the same for very large and very small exponents.
      EXPECT_EQ(*back.daily_budget_usd, budget);
    } else {
      EXPECT_EQ(back.daily_budget_usd, std::nullopt);
      // The recipe that was written still holds the infinity or NaN. Once that is cleared, the two
      // must agree in all other fields, which shows that the null budget disturbed nothing else.
      changed.daily_budget_usd.reset();
      EXPECT_EQ(back, changed);
    }
  }
}

// The language is needed twice. asks() uses it to put a schedule into words inside the ask, and
// describe_ask() uses it for the sentence around those words. Passing two different languages
// would mix them in one sentence.
std::vector<std::string> ask_texts(const Recipe& recipe, Lang lang) {
  std::vector<std::string> out;
  for (const auto& ask : recipe.asks(lang)) out.push_back(describe_ask(lang, ask));
  return out;
}

// The rules are JSON text placed between the brackets as they are, so several would need commas
// between them. The recipe has no sites, delegation or routines, which leaves the rules as the one
// source of asks.
Recipe with_rules(const std::string& rules) {
  return MUST(Recipe::parse(R"({"orbrand_recipe":1,"name":"P","policy":{"rules":[)" + rules + "]}}"));
}

TEST(RecipeAsks, FromRules) {
  // An empty want means the rule gives the user nothing to agree to.
  struct Row {
    std::string name;
    std::string rule;
    std::vector<Ask> want;
  };
  using orbrand_policy::ActionClass;
  // The flag in an ask tells whether the action is logged, so allow_logged gives true and allow
  // gives false. A send rule with a domain becomes Sends{"x.no", ...}; without one it covers
  // sending as a whole and becomes a Class ask. For internal changes only the unlogged allow is
  // asked about, and a proposed action is not asked about at all.
  std::vector<Row> rows = {
      {"send with a domain, logged", R"({"class":"send","recipient_domain":"x.no","decision":"allow_logged"})",
       {Ask::Sends{"x.no", true}}},
      {"send with a domain", R"({"class":"send","recipient_domain":"x.no","decision":"allow"})",
       {Ask::Sends{"x.no", false}}},
      {"send without a domain, logged", R"({"class":"send","decision":"allow_logged"})",
       {Ask::Class{ActionClass::Send, true}}},
      {"send without a domain", R"({"class":"send","decision":"allow"})", {Ask::Class{ActionClass::Send, false}}},
      {"send proposed", R"({"class":"send","recipient_domain":"x.no","decision":"propose"})", {}},
      {"internal let go", R"({"class":"internal","decision":"allow"})", {Ask::Class{ActionClass::Internal, false}}},
      {"internal logged", R"({"class":"internal","decision":"allow_logged"})", {}},
      {"internal proposed", R"({"class":"internal","decision":"propose"})", {}},
  };
  // Four classes times three decisions add twelve rows to the eight above. None of them gives an
  // ask, not even an unlogged allow for finance or destructive.
  for (const char* klass : {"read", "draft", "finance", "destructive"})
    for (const char* decision : {"allow", "allow_logged", "propose"})
      rows.push_back({std::string(klass) + " " + decision,
                      std::string(R"({"class":")") + klass + R"(","decision":")" + decision + R"("})", {}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(with_rules(row.rule).asks(Lang::En), row.want);
  }

  // The rules in their order, then the sites, delegation and routines.
  const auto recipe = MUST(Recipe::parse(full_recipe));
  // Two rules, one line for both sites, delegation and two routines make six sentences. The daily
  // budget of 0.1 keeps the spending line away, and the run_finished condition on «After» adds
  // none of its own.
  EXPECT_EQ(ask_texts(recipe, Lang::En),
            (std::vector<std::string>{
                "Sends mail to revisor.no without asking you (logged)",
                "Does «Change internally» without asking you, and without logging it",
                "Opens these sites in its own browser: altinn.no, skatteetaten.no",
                "Gives your other bots tasks",
                "Runs «Morning» by itself, every day at 07:30",
                "Runs «After» by itself, every 30 minutes",
            }));
}

TEST(RecipeAsks, FromRoutinesAndBudget) {
  // This is a fragment, not a whole object, so that the same two routines can be tried with and
  // without a daily budget. It has to follow a comma and be closed by a brace.
  const std::string routines =
      R"("routines":[{"name":"Hook","prompt":"p","schedule":{"kind":"interval","minutes":60},"condition":{"kind":"webhook","token":""}},)"
      R"({"name":"Inbox","prompt":"p","schedule":{"kind":"weekdays","time":"08:00","tz":"Europe/Oslo"},)"
      R"("condition":{"kind":"new_files","folder":"Bilag"}}])";
  const auto unlimited = MUST(Recipe::parse(R"({"orbrand_recipe":1,"name":"P",)" + routines + "}"));
  // Each routine's run comes first and then what its condition adds, before the next routine
  // starts. The missing budget is asked about once at the end, however many routines there are.
  // Sixty minutes are worded as "every hour".
  EXPECT_EQ(unlimited.asks(Lang::En),
            (std::vector<Ask>{Ask::Runs{"Hook", "every hour"}, Ask::Webhook{"Hook"},
                              Ask::Runs{"Inbox", "every weekday at 08:00"}, Ask::Folder{"Bilag"}, Ask::NoDailyLimit{}}));
  // The language puts the schedules into words.
  EXPECT_EQ(unlimited.asks(Lang::Nb).at(2), (Ask{Ask::Runs{"Inbox", "hver ukedag kl. 08:00"}}));

  const auto limited = MUST(Recipe::parse(R"({"orbrand_recipe":1,"name":"P","daily_budget_usd":0,)" + routines + "}"));
  // A budget of 0 is a limit and not the same as none, so NoDailyLimit disappears and four of the
  // five asks remain.
  EXPECT_EQ(limited.asks(Lang::En).size(), 4u);
  // Without routines, no budget asks nothing.
  EXPECT_TRUE(MUST(Recipe::parse(R"({"orbrand_recipe":1,"name":"P","daily_budget_usd":null})")).asks(Lang::En).empty());
  // Other conditions add nothing beyond the run.
  const auto mail = MUST(Recipe::parse(
      R"({"orbrand_recipe":1,"name":"P","daily_budget_usd":1,"routines":[{"name":"M","prompt":"p",)"
      R"("schedule":{"kind":"interval","minutes":5},"condition":{"kind":"new_mail"}}]})"));
  // The budget of 1 rules out the spending ask, so the single entry shows that new_mail
  // contributes nothing. Five minutes keep their number in the wording, unlike the sixty above.
  EXPECT_EQ(mail.asks(Lang::En), (std::vector<Ask>{Ask::Runs{"M", "every 5 minutes"}}));
}

TEST(RecipeAsks, SentencesInBothLanguages) {
  using orbrand_policy::ActionClass;
  struct Row {
    Ask ask;
    std::string en;
    std::string nb;
  };
  // The asks are built by hand, so the sentences are tested apart from asks(). The Runs row shows
  // what follows from that: its schedule text is inserted as it stands, and an English "every
  // hour" stays English in the Norwegian sentence. Class names, on the other hand, are translated
  // by describe_ask: «Send» becomes «Sende».
  const Row rows[] = {
      {Ask::Sends{"x.no", true}, "Sends mail to x.no without asking you (logged)",
       "Sender e-post til x.no uten å spørre deg (logget)"},
      {Ask::Sends{"x.no", false}, "Sends mail to x.no without asking you, and without logging it",
       "Sender e-post til x.no uten å spørre deg, og uten å logge det"},
      {Ask::Class{ActionClass::Send, true}, "Does «Send» without asking you (logged)",
       "Gjør «Sende» uten å spørre deg (logget)"},
      {Ask::Class{ActionClass::Internal, false}, "Does «Change internally» without asking you, and without logging it",
       "Gjør «Endre internt» uten å spørre deg, og uten å logge det"},
      {Ask::Browser{{"a.no", "b.no"}}, "Opens these sites in its own browser: a.no, b.no",
       "Åpner disse nettstedene i sin egen nettleser: a.no, b.no"},
      {Ask::Delegates{}, "Gives your other bots tasks", "Gir de andre botene dine oppgaver"},
      {Ask::Runs{"Morning", "every hour"}, "Runs «Morning» by itself, every hour",
       "Kjører «Morning» av seg selv, every hour"},
      {Ask::Webhook{"Hook"}, "Can be started from this computer through «Hook»'s webhook",
       "Kan startes fra denne maskinen gjennom webhooken til «Hook»"},
      {Ask::Folder{"Bilag"}, "Reads the files you put in ~/Orbrand/Bilag", "Leser filene du legger i ~/Orbrand/Bilag"},
      {Ask::NoDailyLimit{}, "No limit on what its routines spend in a day",
       "Ingen grense for hva rutinene bruker på en dag"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.en);
    // Both languages are checked without a fatal assertion, so one wrong sentence hides neither
    // its counterpart nor the rows that follow.
    EXPECT_EQ(describe_ask(Lang::En, row.ask), row.en);
    EXPECT_EQ(describe_ask(Lang::Nb, row.ask), row.nb);
  }
}

}  // namespace
