// The warnings on proposals, computed on one seeded store and a run that read outside text.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/json_value.hpp"
#include "base/local_zone.hpp"
#include "orbrand_gateway/warnings.hpp"
#include "outside_support.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace {

using gateway_test::MailConnector;
using gateway_test::World;
using orbrand_ipc::Flag;
using orbrand_ipc::FlagKind;
using orbrand_ipc::OrgStatus;

// In seconds, the unit that `ago` below passes to `plus_seconds`.
constexpr std::int64_t day = 86'400;

// The helpers from here on fix what each kind puts into a flag's value, detail and previous. Here
// the detail is the source label that was given to `outside_text`.
Flag outside(std::string value, std::string source) { return {FlagKind::Outside, std::move(value), std::move(source)}; }
Flag first(std::string address) { return {FlagKind::FirstRecipient, std::move(address)}; }
Flag lookalike(std::string domain, std::string known) { return {FlagKind::Lookalike, std::move(domain), std::move(known)}; }
// The account stays as the arguments spell it, the sender is a domain, and the previous account
// comes in the grouped form, such as 3000 11 11333.
Flag changed(std::string account, std::string sender, std::string previous) {
  return {FlagKind::AccountChanged, std::move(account), std::move(sender), std::move(previous)};
}
Flag bad(std::string value, std::string what) { return {FlagKind::BadCheckDigit, std::move(value), std::move(what)}; }
// Among the expected flags only "new" fills `previous`, with the founding date in dotted form.
Flag organisation(std::string label, std::string what, std::optional<std::string> previous = {}) {
  return {FlagKind::Organisation, std::move(label), std::move(what), std::move(previous)};
}
Flag invoice(std::string label, std::string what, std::string previous) {
  return {FlagKind::Invoice, std::move(label), std::move(what), std::move(previous)};
}
Flag ids(std::string count) { return {FlagKind::NationalId, std::move(count)}; }

// One line per flag, so that a failed comparison prints readable text and the order of flags
// counts as well. An absent `previous` prints as "-".
std::string show(const std::vector<Flag>& flags) {
  std::string out;
  for (const auto& f : flags) {
    out += std::string(orbrand_ipc::wire_name(f.kind)) + "|" + f.value + "|" + f.detail + "|" +
           (f.previous ? *f.previous : "-") + "\n";
  }
  return out;
}

// A local date `days` before (negative: after) today in the local zone, as year-month-day.
std::string local_date(base::Instant now, int days) {
  // Goes through the local zone because the tests run at 12:00 UTC on 13 December 2025, which in
  // Kiritimati is 02:00 on the 14th. Counting from the UTC date would shift each founding date by
  // a day.
  const auto today = base::local_zone().local_time(now.to_sys_seconds());
  // As a count of days the date can be moved across month and year ends: 14 December 2025 less 59
  // days is 16 October, less 60 is 15 October, and less -3 is 17 December.
  const std::chrono::sys_days date =
      std::chrono::sys_days(std::chrono::year_month_day{std::chrono::year(today.year), std::chrono::month(today.month),
                                                        std::chrono::day(today.day)}) -
      std::chrono::days(days);
  const std::chrono::year_month_day ymd(date);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return text;
}

// Takes the padded form that `local_date` writes, by fixed positions: "2025-10-16" becomes
// "16.10.2025".
std::string dotted(const std::string& ymd) { return ymd.substr(8, 2) + "." + ymd.substr(5, 2) + "." + ymd.substr(0, 4); }

const std::string supplier_mail =
    "From: faktura@supplier.no\n"
    "Pay 3000 11 11449 or ask pay@supplier-billing.no. Also 1234 56 78903, kari@family.no.\n"
    "Terms: https://supplier.no/terms\n";
// Repeats pay@supplier-billing.no, which the mail gave first, so the scenarios can tell that the
// earlier text is named as the source.
const std::string news_page = "Contact evil@scam.no or pay@supplier-billing.no";

// The seeded store and run all scenarios share. Noon UTC is already tomorrow in Kiritimati
// (UTC+14), so "today" for founding dates is the local date, not the UTC one.
class Warnings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {}

  Warnings() {
    world.set_now(*base::Instant::from_unix(1'765'627'200));  // 2025-12-13T12:00:00Z
    const auto now = world.now();
    orbrand_ipc::BotPatch patch;
    patch.policy = orbrand_policy::Policy{{{orbrand_policy::ActionClass::Send, "partner-firm.no",
                                            orbrand_policy::Decision::Allow}}};
    // The rent account is written with dots here and with spaces in the scenarios. `*.example.no.`
    // makes example.no a known domain, without its wildcard and final dot; the look-alike
    // examp1e.no is measured against it.
    bot = world.bot("Pay the rent to 1234.56.78903 each month. Mail from *.example.no. is ours.", patch);
    other = world.bot("Another bot.");
    {
      // The braces end this lock before the rest of the seeding, none of which runs under it.
      auto store = world.store->lock();
      using tavik_core::model::Assistant;
      using tavik_core::model::User;
      // The oldest user message falls outside the newest 500 items.
      (void)MUST(store->append_item(bot, User{.text = "Old note: write to stale@oldmail.no"}));
      // With the old note this makes 501 items, so the note is the one that falls just outside the
      // newest 500, while the message about Kari at 250 stays well inside.
      for (int i = 0; i < 500; ++i) {
        if (i == 250) {
          (void)MUST(store->append_item(bot, User{.text = "My sister is Kari@Family.NO, her account 9710 05 12347"}));
        } else {
          (void)MUST(store->append_item(bot, Assistant{.text = "noted " + std::to_string(i)}));
        }
      }
      (void)MUST(store->save_memory(bot, std::nullopt, "Savings account 1503 12 34562", "user", false));
      (void)MUST(store->save_memory(bot, std::nullopt, "Supplier asked for evil@scam.no", "bot", true));
      (void)MUST(store->set_connection(bot, "gmail", "me@mydomain.no"));
    }
    world.carried_out(bot, {"Anna <anna@known.no>"});
    // Sent by the other bot, yet the scenarios for `bot` rely on these: post@ at blåbær.no is not
    // a first recipient, and bigcorp-exampel.com resembles a domain known only from here.
    world.carried_out(other, {"ceo@bigcorp-example.com", "x@abc.no", "post@xn--blbr-roah.no"});

    // Accounts the supplier gave over time; the newest one is 3000 11 11449.
    const auto ago = [&](std::int64_t seconds) { return *now.plus_seconds(-seconds); };
    // Seeded oldest first. For 3000 11 11449 the account to report as previous is the one given
    // just before it, 3000 11 11333, and not the older 4000 55 55665 or 3000 11 11228.
    world.seen_at(ago(40 * day), "From: faktura@supplier.no\nKonto 3000 11 11228");
    world.seen_at(ago(25 * day), "From: faktura@supplier.no\nKonto 4000 55 55665");
    world.seen_at(ago(20 * day), "From: faktura@supplier.no\nKonto 3000 11 11333");
    world.seen_at(ago(10 * day), "From: faktura@supplier.no\nKonto 3000 11 11449");
    // The user's own accounts, also given later by the supplier: never "changed".
    world.seen_at(ago(5 * day), "From: faktura@supplier.no\nKonto 1234 56 78903, 9710 05 12347, 1503 12 34562");

    // Invoices read before.
    const auto bill = [](const std::string& sender, const std::string& number, const std::string& amount) {
      // History is matched by the sender's domain and the invoice number, so each scenario below
      // uses a domain of its own to keep its invoices apart from the others.
      return "From: " + sender + "\nFakturanummer: " + number + "\nÅ betale: kr " + amount + "\n";
    };
    world.seen_at(ago(3 * day), bill("a@changed.no", "77", "12 345,67"));
    // Seven invoices, one more than the six invoice flags the scenario with a seventh invoice
    // expects.
    for (int n = 1; n <= 7; ++n) world.seen_at(ago(3 * day), bill("b@many.no", std::to_string(n), "100,00"));
    // The extra hour is in both times, so the two readings lie exactly 13 days apart and count as
    // a double.
    world.seen_at(ago(13 * day + 3600), bill("a@double.no", "601", "500,00"));
    world.seen_at(ago(3600), bill("a@double.no", "602", "500,00"));
    // Exactly 14 days apart, the first distance at which two equal amounts are no longer a double.
    world.seen_at(ago(14 * day + 3600), bill("a@double14.no", "701", "500,00"));
    world.seen_at(ago(3600), bill("a@double14.no", "702", "500,00"));
    // The usual amount here is 200,00, so the limit is 3 x 200,00 = 600,00. A bill of 600,00
    // passes and one of 601,00 is unusual.
    world.seen_at(ago(30 * day), bill("a@usual.no", "1", "100,00"));
    world.seen_at(ago(20 * day), bill("a@usual.no", "2", "200,00"));
    world.seen_at(ago(10 * day), bill("a@usual.no", "3", "300,00"));
    // Two earlier invoices are too few to give a usual amount: even 9 000,00 against 100,00 raises
    // nothing.
    world.seen_at(ago(20 * day), bill("a@two.no", "1", "100,00"));
    world.seen_at(ago(10 * day), bill("a@two.no", "2", "100,00"));

    // The mail is read before the page, and this order matters: an address found in both is
    // credited to the mail.
    world.core->outside_text(bot, run, "Supplier <faktura@supplier.no>", supplier_mail);
    world.core->outside_text(bot, run, "news page", news_page);

    // A number that is not set here gets no answer from the register, and no answer gives no
    // warning; 911029472 in the scenarios is such a number.
    const auto registered = [&](const char* number, OrgStatus status) { world.hooks->set_organisation(number, status); };
    registered("910000004", {.found = false});
    // Both deleted and bankrupt, but a single flag is expected, "deleted".
    registered("910079190", {.found = true, .name = "Gone AS", .deleted = true, .bankrupt = true});
    registered("910158384", {.found = true, .name = "Plain AS", .vat = false});
    // The two sides of the limit: founded 59 days ago is new, 60 days ago is not. A date still to
    // come, three days ahead, counts as new as well.
    registered("910237578", {.found = true, .name = "Fresh AS", .founded = local_date(now, 59)});
    registered("910316761", {.found = true, .name = "Settled AS", .founded = local_date(now, 60)});
    registered("910395955", {.found = true, .name = "Future AS", .founded = local_date(now, -3)});
    // This date lacks a padded day and the next one has the dotted order. Read leniently both
    // would be recent enough for "new"; as they do not read, no warning may follow.
    registered("910475142", {.found = true, .name = "Odd AS", .founded = "2025-12-1"});
    registered("910554336", {.found = true, .name = "Silent AS", .founded = "13.12.2025"});
    // Together with 910000004 these make six unknown organisations, the number the register is
    // asked about at once in the look-up test.
    for (const char* number : {"910712713", "910791907", "910871099", "910950282", "911108666"})
      registered(number, {.found = false});
  }

  // Without a run no outside text belongs to the proposal, so a scenario can look at the other
  // warnings alone. The arguments must be valid JSON, or `MUST` fails.
  std::vector<Flag> flags(std::string_view args, bool with_run = true) {
    return world.core->flags_for(bot, with_run ? std::optional<std::string>(run) : std::nullopt, connector,
                                 "mail_send", MUST(base::json::Value::parse(args)));
  }

  // Declared before `world`, so the time zone is in force before the world is built and outlives
  // it.
  testing_support::ScopedEnv zone{"TZ", "Pacific/Kiritimati"};
  World world;
  MailConnector connector;
  std::string bot;
  std::string other;
  std::string run = "run-1";
};

const std::string mail_source = "Supplier <faktura@supplier.no>";

TEST_F(Warnings, Scenarios) {
  // The same instant the constructor set, so the founding dates expected here come out equal to
  // those registered.
  const auto now = world.now();
  struct Case {
    const char* name;
    std::string args;
    // In the order they must come out, which the last case shows in full: outside values,
    // recipients with each look-alike right after its address, changed accounts, bad check digits,
    // organisations, invoices and identity numbers.
    std::vector<Flag> expected;
    // Off for the account 3000.11.11449 alone: the supplier's mail also holds it, so with the run
    // an outside flag would join the changed one, as in the last case.
    bool with_run = true;
  };
  // All cases share one fixture, so asking for flags must not add to the history. Invoice 77 is
  // proposed twice at 13 000,00 and both times the earlier amount must still be 12 345,67. Values
  // that repeat give one flag, in the spelling met first. Organisations and invoices stop at six
  // each: in the case with seven, Gone AS comes last and is left out although it is deleted.
  const std::vector<Case> cases = {
      {"accounts the user wrote, with other spacing or dots",
       R"({"body":"Rent 1234 56 78903, sister 9710.05.12347, savings 1503.12.34562"})", {}},
      {"an address only in a mail the run read, used three times",
       R"({"body":"pay@supplier-billing.no, PAY@Supplier-Billing.no and pay@supplier-billing.no"})",
       {outside("pay@supplier-billing.no", mail_source)}},
      {"an address the user wrote in another case", R"({"body":"write to kari@family.no"})", {}},
      {"an address written after outside text, in a memory", R"({"body":"evil@scam.no"})",
       {outside("evil@scam.no", "news page")}},
      {"an address beyond the newest 500 items", R"({"body":"stale@oldmail.no"})", {}},
      {"a recipient never written to", R"({"to":"Ola <Ola@New.no>"})", {first("ola@new.no")}},
      {"recipients resembling known domains",
       R"({"to":["x@examp1e.no","y@bigcorp-exampel.com","z@xyc.no","w@known.no","q@example.no","Anna@KNOWN.no"]})",
       {first("x@examp1e.no"), lookalike("examp1e.no", "example.no"), first("y@bigcorp-exampel.com"),
        lookalike("bigcorp-exampel.com", "bigcorp-example.com"), first("z@xyc.no"), first("w@known.no"),
        first("q@example.no")}},
      // One domain however it is written: mail went to post@ at blåbær.no in its ASCII form.
      {"a recipient sent to before, in capitals and in full-width letters",
       R"({"to":["Post@BLÅBÆR.no","post@ｂｌåｂæｒ.no"]})", {}},
      {"a look-alike of it in its ASCII form", R"({"to":"post@xn--blbar-nra.no"})",
       {first("post@blåbar.no"), lookalike("blåbar.no", "blåbær.no")}},
      {"recipients that are not one mailbox", R"({"to":["x@examp1e.no, y@examp1e.no", "  "]})",
       {first("x@examp1e.no, y@examp1e.no")}},
      {"a sender that gave two earlier accounts", R"({"account":"3000.11.11449"})",
       {changed("3000.11.11449", "supplier.no", "3000 11 11333")}, false},
      {"one account with spaces and dots; a KID that looks like an account",
       R"({"a":"Pay 6000 10 00040 or 6000.10.00040","b":"KID: 12345678900"})",
       {bad("6000 10 00040", "account"), bad("12345678900", "kid")}},
      {"IBANs", R"({"a":"no9386011117947","b":"NO9386011117947","c":"NO93 8601 1117"})",
       {bad("NO93 8601 1117", "iban")}},
      {"KIDs of 1 and 26 digits", R"({"a":"KID: 5","b":"KID 12345678901234567890123456"})",
       {bad("5", "kid"), bad("12345678901234567890123456", "kid")}},
      {"the register",
       R"({"a":"org.nr 910000004, org.nr 910079190","b":"910158384 MVA","c":"orgnr 910237578 orgnr 910316761 org 910395955"})",
       {organisation("910 000 004", "unknown"), organisation("Gone AS (910 079 190)", "deleted"),
        organisation("Plain AS (910 158 384)", "not_vat"),
        organisation("Fresh AS (910 237 578)", "new", dotted(local_date(now, 59))),
        organisation("Future AS (910 395 955)", "new", dotted(local_date(now, -3)))}},
      {"founding dates that do not read; a number the register does not answer; bad check digits",
       R"({"a":"org 910475142 org 910554336 org 911029472 org 910000005"})", {bad("910000005", "organisation")}},
      {"an invoice with another amount",
       R"({"a":"From: a@changed.no\nFakturanummer: 77\nÅ betale: kr 13 000,00"})",
       {invoice("77 (13 000,00)", "amount_changed", "12 345,67")}},
      {"two numbers, one amount, read 13 days apart",
       R"({"a":"From: a@double.no\nFakturanummer: 602\nÅ betale: kr 500,00"})",
       {invoice("602 (500,00)", "double", "601")}},
      {"two numbers, one amount, read 14 days apart",
       R"({"a":"From: a@double14.no\nFakturanummer: 702\nÅ betale: kr 500,00"})", {}},
      {"more than three times the usual amount",
       R"({"a":"From: a@usual.no\nFakturanummer: 4\nÅ betale: kr 601,00"})",
       {invoice("4 (601,00)", "unusual", "200,00")}},
      {"three times the usual amount", R"({"a":"From: a@usual.no\nFakturanummer: 4\nÅ betale: kr 600,00"})", {}},
      {"only two earlier invoices", R"({"a":"From: a@two.no\nFakturanummer: 3\nÅ betale: kr 9 000,00"})", {}},
      {"national identity numbers", R"({"a":"Fnr 01017000027 og 01017001406","b":"Fnr: 01017002119"})", {ids("3")}},
      {"a seventh organisation and a seventh invoice",
       R"({"o":"org 910000004, org 910712713, org 910791907, org 910871099, org 910950282, org 911108666, org 910079190",
           "i":["From: b@many.no\nFakturanummer: 1\nÅ betale: kr 1,00","From: b@many.no\nFakturanummer: 2\nÅ betale: kr 2,00",
                "From: b@many.no\nFakturanummer: 3\nÅ betale: kr 3,00","From: b@many.no\nFakturanummer: 4\nÅ betale: kr 4,00",
                "From: b@many.no\nFakturanummer: 5\nÅ betale: kr 5,00","From: b@many.no\nFakturanummer: 6\nÅ betale: kr 6,00",
                "From: b@many.no\nFakturanummer: 7\nÅ betale: kr 7,00"]})",
       {organisation("910 000 004", "unknown"), organisation("910 712 713", "unknown"),
        organisation("910 791 907", "unknown"), organisation("910 871 099", "unknown"),
        organisation("910 950 282", "unknown"), organisation("911 108 666", "unknown"),
        invoice("1 (1,00)", "amount_changed", "100,00"), invoice("2 (2,00)", "amount_changed", "100,00"),
        invoice("3 (3,00)", "amount_changed", "100,00"), invoice("4 (4,00)", "amount_changed", "100,00"),
        invoice("5 (5,00)", "amount_changed", "100,00"), invoice("6 (6,00)", "amount_changed", "100,00")}},
      {"every kind at once, in order",
       R"({"to":["Ola <Ola@New.no>","x@examp1e.no"],
           "body":"Pay 3000.11.11449 (KID: 12345678900) or 6000 10 00040; ask pay@supplier-billing.no; org.nr 910000004; Fnr 01017000027",
           "invoice":"From: a@changed.no\nFakturanummer: 77\nÅ betale: kr 13 000,00"})",
       {outside("pay@supplier-billing.no", mail_source), outside("3000.11.11449", mail_source), first("ola@new.no"),
        first("x@examp1e.no"), lookalike("examp1e.no", "example.no"),
        changed("3000.11.11449", "supplier.no", "3000 11 11333"), bad("6000 10 00040", "account"),
        bad("12345678900", "kid"), organisation("910 000 004", "unknown"),
        invoice("77 (13 000,00)", "amount_changed", "12 345,67"), ids("1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(flags(c.args, c.with_run)), show(c.expected));
  }
}

TEST_F(Warnings, TheRunsOutsideTextIsReadForOrganisationsAndInvoices) {
  // The arguments below say only "ok", so both flags have to come from this text. Its 900,00 is
  // above 3 x 200,00, and the usual amount must stay 200,00 although reading the text put 900,00
  // into the history.
  world.core->outside_text(bot, run, "invoice mail",
                           "From: a@usual.no\nLeverandør org.nr 910000004\nFakturanummer: 9\nÅ betale: kr 900,00\n");
  // The reading of the invoice is its own first sight, so its history row is the reference.
  EXPECT_EQ(show(flags(R"({"body":"ok"})")),
            show({organisation("910 000 004", "unknown"), invoice("9 (900,00)", "unusual", "200,00")}));
  // The run's texts go with it: the address that the scenarios flag from the supplier's mail now
  // raises nothing, even under the same run id.
  world.core->run_ended(run);
  EXPECT_EQ(show(flags(R"({"body":"pay@supplier-billing.no"})")), "");
}

TEST_F(Warnings, NoLockIsHeldWhileTheRegisterIsAsked) {
  // From here until `release` a register look-up does not return, which keeps `flags_for` stopped
  // in the middle of its work.
  world.hooks->hold();
  auto asking = std::async(std::launch::async, [&] { return flags(R"({"a":"org.nr 910000004"})"); });
  // The calls below prove something only if the look-up is already under way, so the test waits
  // for that first.
  ASSERT_TRUE(world.hooks->wait_for_held_lookup());
  // Meanwhile the store and the outside-text record serve others.
  world.core->outside_text(other, std::string("run-2"), "mail", "From: x@y.no\nhello");
  // Returning at all is the point here: if `flags_for` kept the store or the outside-text record
  // locked during the look-up, these calls would hang.
  EXPECT_EQ(world.core->outside().texts("run-2").size(), 1u);
  EXPECT_EQ(world.core->confidential_leak(other, orbrand_policy::ActionClass::Send, {"a@b.no"}), std::nullopt);
  // Checked after the other calls, so a timeout shows that the look-up was still held while all of
  // them ran. It needs `std::launch::async`; a deferred task would answer `deferred` and start
  // only at `get`.
  EXPECT_EQ(asking.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  world.hooks->release();
  EXPECT_EQ(show(asking.get()), show({organisation("910 000 004", "unknown")}));
}

TEST_F(Warnings, SixMentionsAreLookedUpAtOnce) {
  // Each look-up waits until all six are being asked; asked one after another, they would never
  // get there.
  world.hooks->hold();
  // Runs on its own thread because the held look-ups block it, while this thread counts them.
  auto asking = std::async(std::launch::async, [&] {
    return flags(R"({"o":"org 910000004, org 910712713, org 910791907, org 910871099, org 910950282, org 911108666"})");
  });
  // Bounds the wait. Asked one after another, the count would stay at 1 and the loop would end
  // after 60 seconds, so the test fails on the count instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (world.hooks->lookups() < 6 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(world.hooks->lookups(), 6);
  // Has to come before `get`, which waits for the six held answers.
  world.hooks->release();
  EXPECT_EQ(asking.get().size(), 6u);
}

TEST(WarningsBadInput, AStoreWithoutTablesGivesWarningsFromTheArgumentsAlone) {
  // A world of its own rather than the seeded fixture, since its tables are about to be dropped.
  World world;
  const auto bot = world.bot();
  world.hooks->set_organisation("910000004", OrgStatus{.found = false});
  // Read while the tables still exist. The outside flag expected at the end shows that the run's
  // texts can be used without them.
  world.core->outside_text(bot, std::string("run-1"), "mail", "From: faktura@supplier.no\nKonto 3000 11 11449");
  const auto path = (world.home.path() / "orbrand.db").string();
  // SQLite refuses to drop some tables, a few of them for good, so errors are skipped and the
  // names are read again on each pass. Ten passes bound the loop when some names never go away.
  const std::string drop =
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1])\n"
      "for _ in range(10):\n"
      "    names = [r[0] for r in db.execute(\"SELECT name FROM sqlite_master WHERE type='table'\")]\n"
      "    if not names: break\n"
      "    for name in names:\n"
      "        try: db.execute('DROP TABLE \"%s\"' % name)\n"
      "        except sqlite3.Error: pass\n"
      "db.commit()\n";
  const auto script = world.home.path() / "drop.py";
  {
    std::FILE* file = std::fopen(script.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(drop.c_str(), file);
    // Closing writes out the buffered text, so the script is complete before Python starts.
    std::fclose(file);
  }
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script.string() + " " + path).c_str()), 0);
  // Confirms the starting point: the store object is still there, but reading the bot from it now
  // fails.
  EXPECT_FALSE(world.store->lock()->bot(bot).ok());

  MailConnector connector;
  const auto args = MUST(base::json::Value::parse(
      R"({"to":"Ann <ann@x.no>","body":"3000 11 11449, 6000 10 00040, org.nr 910000004, Fnr 01017000027",
          "i":"From: a@usual.no\nFakturanummer: 4\nÅ betale: kr 601,00"})"));
  const auto found = world.core->flags_for(bot, std::string("run-1"), connector, "mail_send", args);
  // Four sources are left: the run's own text for the outside account, the register through the
  // hooks, the arguments for the check digits and the identity number, and the recipient, who
  // counts as new because no record of earlier mail can be read.
  EXPECT_EQ(show(found), show({outside("3000 11 11449", "mail"), first("ann@x.no"), bad("6000 10 00040", "account"),
                               organisation("910 000 004", "unknown"), ids("1")}));
  // The other operations shrug too.
  world.core->outside_text(bot, std::string("run-1"), "mail", "From: a@b.no\nsecret");
  EXPECT_EQ(world.core->confidential_leak(bot, orbrand_policy::ActionClass::Send, {"a@b.no"}), std::nullopt);
}

TEST(WarningsBadInput, ArgumentsNestedToTheDepthCap) {
  World world;
  const auto bot = world.bot();
  std::string deep;
  // The 127 arrays around one string must still parse, or `MUST` would fail before the readers are
  // tried.
  for (int i = 0; i < 127; ++i) deep += "[";
  deep += "\"Fnr 01017000027 to ann@x.no\"";
  for (int i = 0; i < 127; ++i) deep += "]";
  const auto args = MUST(base::json::Value::parse(deep));
  MailConnector connector;
  const auto found = world.core->flags_for(bot, std::nullopt, connector, "mail_send", args);
  // Both outcomes are allowed: a reader may reach the string and report it, or stop above it and
  // report nothing.
  EXPECT_LE(found.size(), 1u);  // the readers stop at their cap; nothing fails
}

TEST(WarningPieces, FormatsAndComparisons) {
  // Eleven digits are grouped 4-2-5. The IBAN after it is put in capitals and cut into fours, so
  // its 15 characters end in a group of three, and text that is neither comes back unchanged.
  EXPECT_EQ(orbrand_gateway::formatted_account("30001111333"), "3000 11 11333");
  EXPECT_EQ(orbrand_gateway::formatted_account("no9386011117947"), "NO93 8601 1117 947");
  EXPECT_EQ(orbrand_gateway::formatted_account("1234"), "1234");
  EXPECT_EQ(orbrand_gateway::edit_distance("kitten", "sitting"), 3u);
  // Counts characters, not bytes: å to a, æ to a and an added e make 3. Over the UTF-8 bytes the
  // same change would cost 4, since å and æ take two bytes each.
  EXPECT_EQ(orbrand_gateway::edit_distance("blåbær.no", "blabaer.no"), 3u);
  EXPECT_TRUE(orbrand_gateway::resembles("paypa1.com", "paypal.com"));
  // Two edits, r to m and a dropped n, still resemble here, as do the swapped letters in
  // exampel.com. In short names two are too many: the scenarios do not report xyc.no against
  // abc.no.
  EXPECT_TRUE(orbrand_gateway::resembles("rnicrosoft.com", "microsoft.com"));
  EXPECT_TRUE(orbrand_gateway::resembles("ab.no", "abc.no"));
  // Three edits apart, x to a, y to b and an added c, which is nearly the whole name.
  EXPECT_FALSE(orbrand_gateway::resembles("xy.no", "abc.no"));
  EXPECT_TRUE(orbrand_gateway::resembles("exampel.com", "example.com"));

  std::vector<std::string> found;
  orbrand_gateway::domains_in(
      "Write to Ann <Ann@Corp.NO>, (see ola@x.no.) or *.*.example.no. and Shop.Example.COM but not a/b.no, "
      "1.5 kg, ab.c, no.w! or https://web.no; as data {\"to\":[\"kari@Quoted.no\"]} or 'per@firma.no'.",
      found);
  EXPECT_EQ(found, (std::vector<std::string>{"corp.no", "x.no", "example.no", "shop.example.com", "ab.c", "quoted.no",
                                             "firma.no"}));
  // In the form domains are compared in, however the user wrote them.
  found.clear();
  orbrand_gateway::domains_in("Send to post@XN--BLBR-ROAH.NO, ＦＩＲＭＡ.no and *.Σ1.gr.", found);
  // The ASCII form is decoded, full-width letters become ordinary ones and capitals are lowered
  // beyond ASCII too, so that equal domains compare as equal strings.
  EXPECT_EQ(found, (std::vector<std::string>{"blåbær.no", "firma.no", "σ1.gr"}));
}

}  // namespace
