// Connections, bank accounts and invoices met, and business-register records; the sqlite3
// program writes the rows another program could have left, and Python's json checks the
// written key order.

#include "bots_fixtures.hpp"

namespace store_tests {
namespace {

using orbrand_ipc::Bot;
using orbrand_ipc::Connection;
using orbrand_ipc::OrgStatus;
using orbrand_store::RemovedConnection;
using orbrand_store::SeenBy;
using orbrand_store::SeenInvoice;
using orbrand_store::SeenPair;
using orbrand_store::StoredOrganisation;

// Checks what the store remembers about the outside world: connected accounts, bank accounts and
// invoices met, and register records. The tests write through the store, move its clock, write
// again and compare both the store's answers and the raw rows, which shows what a repeat replaces
// and what it keeps. Damaged rows are then planted directly. An unreadable time is an error for
// connections, accounts and invoices, but a register record that cannot be read counts as absent.
// This helper gives a fixed text on success, so a check for an expected error fails plainly when
// there was none.
std::string error_of(const auto& result) { return result.ok() ? std::string("(no error)") : result.error().to_string(); }

// Works on its own copy and orders it by the given key. The tests use it where they do not rely on
// the order the store returns; their keys are distinct, so the result is fixed.
template <class T>
std::vector<T> sorted(std::vector<T> items, auto key) {
  std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  return items;
}

TEST(StoreConnections, ConnectingAgainReplacesAccountAndTime) {
  StoreWithClock s;
  const Bot bot = s.make_bot("Connected");
  ASSERT_TRUE(s.store.set_connection(bot.id, "gmail", "a@firma.no").ok());
  s.clock.set(at("2025-03-10T08:00:00+00:00"));
  ASSERT_TRUE(s.store.set_connection(bot.id, "gmail", "b@firma.no").ok());
  ASSERT_TRUE(s.store.set_connection(bot.id, "calendar", "b@firma.no").ok());
  EXPECT_EQ(*s.store.connection(bot.id, "gmail"), "b@firma.no");
  // The outer result is fine and the inner value is empty: a connector that is not set up is no
  // error.
  EXPECT_EQ(*s.store.connection(bot.id, "slack"), std::nullopt);
  auto list = s.store.connections(bot.id);
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  const auto later = at("2025-03-10T08:00:00+00:00");
  // Calendar comes first although gmail was connected earlier, so the list goes by connector name.
  // Gmail shows 08:00, not the 07:00 of its first connection.
  EXPECT_EQ(*list, (std::vector<Connection>{{bot.id, "calendar", "b@firma.no", later},
                                            {bot.id, "gmail", "b@firma.no", later}}));

  // The same account again still moves the time.
  s.clock.set(at("2025-03-10T09:00:00+00:00"));
  ASSERT_TRUE(s.store.set_connection(bot.id, "gmail", "b@firma.no").ok());
  // Position 1 is gmail, by the same name order.
  EXPECT_EQ(s.store.connections(bot.id)->at(1).connected_at, at("2025-03-10T09:00:00+00:00"));

  EXPECT_FALSE(s.store.set_connection("no-such-bot", "gmail", "x").ok()) << "the bot must exist";
  // Only the calendar row is damaged, yet the whole list fails. The index counts from zero, so 3
  // is the fourth column read, the time.
  exec(s.store, "UPDATE connections SET connected_at = 'now' WHERE connector = 'calendar'");
  EXPECT_TRUE(error_of(s.store.connections(bot.id)).starts_with("Conversion error from type Text at index: 3, "));
}

TEST(StoreConnections, RemovingTellsWhetherAnotherBotStillUsesTheAccount) {
  StoreWithClock s;
  const Bot first = s.make_bot("First");
  const Bot second = s.make_bot("Second");
  ASSERT_TRUE(s.store.set_connection(first.id, "gmail", "shared@firma.no").ok());
  ASSERT_TRUE(s.store.set_connection(second.id, "gmail", "shared@firma.no").ok());
  ASSERT_TRUE(s.store.set_connection(second.id, "drive", "shared@firma.no").ok());

  // A snapshot taken before removing a connection the first bot does not have. Only the second bot
  // has drive, and its row must stay.
  const std::string before = rows(s.store, "SELECT * FROM connections ORDER BY bot_id, connector");
  EXPECT_EQ(*s.store.remove_connection(first.id, "drive"), std::nullopt);
  EXPECT_EQ(rows(s.store, "SELECT * FROM connections ORDER BY bot_id, connector"), before) << "nothing deleted";

  EXPECT_TRUE(*s.store.connection_used("gmail", "shared@firma.no"));
  // True because the second bot still has gmail with this account.
  EXPECT_EQ(*s.store.remove_connection(first.id, "gmail"), (RemovedConnection{"shared@firma.no", true}));
  // False although the second bot still has drive with the same address: use is judged by
  // connector and account together, not by account alone.
  EXPECT_EQ(*s.store.remove_connection(second.id, "gmail"), (RemovedConnection{"shared@firma.no", false}));
  EXPECT_FALSE(*s.store.connection_used("gmail", "shared@firma.no"));
  EXPECT_TRUE(*s.store.connection_used("drive", "shared@firma.no"));
  EXPECT_EQ(*s.store.remove_connection(second.id, "gmail"), std::nullopt) << "removed once";
}

TEST(StoreFacts, MeetingAnAccountAgainKeepsTheFirstTime) {
  StoreWithClock s;
  ASSERT_TRUE(s.store.see_account("firma.no", "12345678903").ok());
  ASSERT_TRUE(s.store.see_account("kari@gmail.com", "12345678903").ok());
  // Half a second past the hour, so the times below also show how fractions are written: ".500"
  // when there is one, nothing when there is none.
  s.clock.set(at("2025-03-11T07:00:00.5+00:00"));
  ASSERT_TRUE(s.store.see_account("firma.no", "12345678903").ok());
  ASSERT_TRUE(s.store.see_account("firma.no", "98765432109").ok());
  // Domain and account together make the row. The repeated pair keeps its first time and moves its
  // last; the new account at firma.no starts with both times equal; the gmail row, not met again,
  // is unchanged.
  EXPECT_EQ(rows(s.store, "SELECT domain, account, first_seen, last_seen FROM accounts_seen ORDER BY domain, account"),
            "firma.no|12345678903|2025-03-10T07:00:00+00:00|2025-03-11T07:00:00.500+00:00\n"
            "firma.no|98765432109|2025-03-11T07:00:00.500+00:00|2025-03-11T07:00:00.500+00:00\n"
            "kari@gmail.com|12345678903|2025-03-10T07:00:00+00:00|2025-03-10T07:00:00+00:00\n");

  // The far side of the pair: an account when searching by counterparty, a domain when searching
  // by account.
  const auto other = [](const SeenPair& p) { return p.other; };
  auto by_counterparty = s.store.seen(SeenBy::Counterparty, "firma.no");
  ASSERT_TRUE(by_counterparty.ok()) << by_counterparty.error().to_string();
  EXPECT_EQ(sorted(*by_counterparty, other),
            (std::vector<SeenPair>{{"12345678903", at("2025-03-10T07:00:00+00:00")},
                                   {"98765432109", at("2025-03-11T07:00:00.5+00:00")}}));
  auto by_account = s.store.seen(SeenBy::Account, "12345678903");
  ASSERT_TRUE(by_account.ok()) << by_account.error().to_string();
  EXPECT_EQ(sorted(*by_account, other),
            (std::vector<SeenPair>{{"firma.no", at("2025-03-10T07:00:00+00:00")},
                                   {"kari@gmail.com", at("2025-03-10T07:00:00+00:00")}}));
  // The key is a value, never part of the statement.
  EXPECT_TRUE(s.store.seen(SeenBy::Counterparty, "' OR 1=1 --")->empty());
  // A domain looked up as an account finds nothing, so the two directions do not mix.
  EXPECT_TRUE(s.store.seen(SeenBy::Account, "firma.no")->empty());

  // The damaged pair can be reached from both sides. By account it sits next to a good firma.no
  // row, and the search still fails as a whole.
  exec(s.store, "UPDATE accounts_seen SET first_seen = 'in March' WHERE domain = 'kari@gmail.com'");
  for (auto by : {SeenBy::Counterparty, SeenBy::Account}) {
    const std::string error = error_of(s.store.seen(by, by == SeenBy::Account ? "12345678903" : "kari@gmail.com"));
    EXPECT_TRUE(error.starts_with("Conversion error from type Text at index: 1, ")) << error;
  }
}

TEST(StoreFacts, AnotherAmountIsAnotherInvoice) {
  StoreWithClock s;
  ASSERT_TRUE(s.store.see_invoice("Leverandør AS", "2025-17", 1250050).ok());
  s.clock.set(at("2025-03-12T07:00:00+00:00"));
  ASSERT_TRUE(s.store.see_invoice("Leverandør AS", "2025-17", 1350050).ok());
  // Supplier, number and amount all match the first call, so no third row appears; only the last
  // time moves, to 12 March.
  ASSERT_TRUE(s.store.see_invoice("Leverandør AS", "2025-17", 1250050).ok());
  // The same invoice number from another supplier is kept apart, and a negative amount is stored
  // as given.
  ASSERT_TRUE(s.store.see_invoice("Other AS", "2025-17", -500).ok());
  auto invoices = s.store.invoices_of("Leverandør AS");
  ASSERT_TRUE(invoices.ok()) << invoices.error().to_string();
  EXPECT_EQ(sorted(*invoices, [](const SeenInvoice& i) { return i.amount; }),
            (std::vector<SeenInvoice>{{"2025-17", 1250050, at("2025-03-10T07:00:00+00:00")},
                                      {"2025-17", 1350050, at("2025-03-12T07:00:00+00:00")}}));
  EXPECT_EQ(rows(s.store, "SELECT last_seen FROM invoices_seen WHERE amount = 1250050"), "2025-03-12T07:00:00+00:00\n");
  EXPECT_EQ(*s.store.invoices_of("Other AS"),
            (std::vector<SeenInvoice>{{"2025-17", -500, at("2025-03-12T07:00:00+00:00")}}));
  exec(s.store, "UPDATE invoices_seen SET first_seen = '12.03.2025' WHERE supplier = 'Other AS'");
  // Index 2 is the third column read, after the number and the amount.
  EXPECT_TRUE(error_of(s.store.invoices_of("Other AS")).starts_with("Conversion error from type Text at index: 2, "));
}

// A record that cannot be read is as good as none: the caller fetches it again.
TEST(StoreOrganisations, UnreadableRecordsReadAsNone) {
  REQUIRE_PROGRAM(sqlite3_program);
  struct Case {
    const char* name;
    const char* status;
    const char* fetched_at;
    // Empty means the record must read as none.
    std::optional<OrgStatus> want;
  };
  // The one thing a record needs is "found", given exactly once and as a boolean, in valid JSON
  // with a readable time. Missing fields fall back to an empty name, false flags and no value for
  // vat and founded. Unknown keys and the order of keys do not matter.
  const Case cases[] = {
      {"without found", "{\"name\":\"Firma AS\"}", "2025-03-10T07:00:00+00:00", std::nullopt},
      {"not JSON", "{\"found\":true", "2025-03-10T07:00:00+00:00", std::nullopt},
      {"a word after it", "{\"found\":true} x", "2025-03-10T07:00:00+00:00", std::nullopt},
      {"found twice", "{\"found\":true,\"found\":false}", "2025-03-10T07:00:00+00:00", std::nullopt},
      {"found not a boolean", "{\"found\":1}", "2025-03-10T07:00:00+00:00", std::nullopt},
      {"bad time", "{\"found\":true}", "10.03.2025", std::nullopt},
      {"only found", "{\"found\":true}", "2025-03-10T07:00:00+00:00",
       OrgStatus{true, "", false, false, false, std::nullopt, std::nullopt}},
      {"other keys ignored", "{\"kind\":\"AS\",\"found\":false,\"vat\":null}", "2025-03-10T09:00:00+02:00",
       OrgStatus{false, "", false, false, false, std::nullopt, std::nullopt}},
      {"everything", "{\"founded\":\"1999-05-01\",\"vat\":true,\"winding_up\":true,\"bankrupt\":true,"
                     "\"deleted\":true,\"name\":\"Firma AS\",\"found\":true}",
       "2025-03-10T07:00:00Z", OrgStatus{true, "Firma AS", true, true, true, true, "1999-05-01"}},
  };
  StoreWithClock s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old row goes first, so each case stands alone under the same number. The case texts are
    // pasted between single quotes and so must not contain one.
    sqlite_cli_ok(s.file, "DELETE FROM organisations; INSERT INTO organisations (number, status, fetched_at) "
                          "VALUES ('923609016', '" + std::string(c.status) + "', '" + c.fetched_at + "');");
    auto read = s.store.organisation("923609016");
    // Asserted for the unreadable cases as well: they give a successful result with nothing in it,
    // not an error.
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    if (!c.want) {
      EXPECT_EQ(*read, std::nullopt);
    } else {
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ((*read)->status, *c.want);
      // One expected time serves all readable cases: 09:00 at +02:00 and 07:00 with Z are the same
      // instant as 07:00 at +00:00.
      EXPECT_EQ((*read)->fetched_at, at("2025-03-10T07:00:00+00:00"));
    }
  }
  EXPECT_EQ(*s.store.organisation("000000000"), std::nullopt);
}

TEST(StoreOrganisations, SavingReplacesWithKeysInOrder) {
  REQUIRE_PROGRAM(sqlite3_program);
  REQUIRE_PROGRAM("/usr/bin/python3");
  StoreWithClock s;
  // Has a vat value and a founding year, while the record that replaces it has neither. Both must
  // end as null, not carried over from here.
  ASSERT_TRUE(s.store.save_organisation("923609016", OrgStatus{true, "Old AS", false, false, false, true, "2001"}).ok());
  s.clock.set(at("2025-03-11T07:00:00+00:00"));
  // The quotes in the name have to be escaped in the stored JSON.
  const OrgStatus latest{true, "Firma \"Nye\" AS", false, true, false, std::nullopt, std::nullopt};
  ASSERT_TRUE(s.store.save_organisation("923609016", latest).ok());
  EXPECT_EQ(*s.store.organisation("923609016"), (StoredOrganisation{latest, at("2025-03-11T07:00:00+00:00")}));

  // Read with the sqlite3 program to check the raw text, including key order, which the store's
  // own reader would not reveal.
  const std::string stored = sqlite_cli_ok(s.file, "SELECT status FROM organisations;", true);
  EXPECT_EQ(stored,
            "{\"found\":true,\"name\":\"Firma \\\"Nye\\\" AS\",\"deleted\":false,\"bankrupt\":true,"
            "\"winding_up\":false,\"vat\":null,\"founded\":null}\n");
  // The hook receives the pairs as they stand in the text, so the printed list shows the written
  // order, and a key written twice would appear twice.
  auto python = testing_support::python(
      "import json, sys\n"
      "print(json.dumps(json.loads(sys.stdin.read(), object_pairs_hook=lambda pairs: [k for k, _ in pairs])))",
      {}, stored);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, "[\"found\", \"name\", \"deleted\", \"bankrupt\", \"winding_up\", \"vat\", \"founded\"]\n");
  // One row with the later time: the second save replaced the first and added nothing.
  EXPECT_EQ(sqlite_cli_ok(s.file, "SELECT COUNT(*), fetched_at FROM organisations;", true),
            "1|2025-03-11T07:00:00+00:00\n");
}

}  // namespace
}  // namespace store_tests
