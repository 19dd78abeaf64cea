// note_seen on a real store: accounts under the sender key, invoices by (supplier, number,
// amount), and store failures swallowed.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/instant.hpp"
#include "orbrand_gateway/ehf_summary.hpp"
#include "orbrand_gateway/note_seen.hpp"
#include "orbrand_store/store.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using orbrand_gateway::note_seen;
using orbrand_store::SeenBy;
namespace ehf = orbrand_gateway::flags::ehf_summary;

class NoteSeen : public ::testing::Test {
 protected:
  // The store's clock reads now_ through the fixture, so a test moves time by assigning to it.
  // home_ and now_ are declared before store_ because opening the store relies on them.
  NoteSeen()
      : store_(MUST(orbrand_store::Store::open(home_.path() / "orbrand.db",
                                               {.clock = [this] { return now_; }}))) {}

  // Sorted so that the expected lists do not depend on the order the store returns.
  std::vector<std::string> accounts_of(std::string_view key) {
    std::vector<std::string> accounts;
    for (const auto& pair : MUST(store_.seen(SeenBy::Counterparty, key))) accounts.push_back(pair.other);
    std::sort(accounts.begin(), accounts.end());
    return accounts;
  }

  testing_support::TempHome home_;
  base::Instant now_ = *base::Instant::from_unix(1'741'600'000);
  std::mutex lock_;
  orbrand_store::Store store_;
};

// One account appears in two spellings, a second appears once, and an IBAN holds the first
// account's digits.
const std::string invoice_mail =
    "From: Leverandør AS <faktura@leverandor.no>\n"
    "Betal til 8601 11 17947 (også skrevet 8601.11.17947) eller 1234 56 78903, IBAN NO9386011117947.\n"
    "Fakturanummer: 10234\n"
    "Å betale: kr 1 250,00\n";

TEST_F(NoteSeen, RecordsAccountsOnceEachUnderTheSenderAndTheInvoice) {
  note_seen(lock_, store_, invoice_mail);
  // The two spellings collapse to the same eleven digits and count once. The IBAN is kept as an
  // entry of its own, in lower case, even though it contains the same account.
  const std::vector<std::string> accounts = {"12345678903", "86011117947", "no9386011117947"};
  EXPECT_EQ(accounts_of("leverandor.no"), accounts);
  const auto by_account = MUST(store_.seen(SeenBy::Account, "86011117947"));
  ASSERT_EQ(by_account.size(), 1u);
  EXPECT_EQ(by_account[0].other, "leverandor.no");
  EXPECT_EQ(by_account[0].first_seen, now_);

  const auto invoices = MUST(store_.invoices_of("leverandor.no"));
  ASSERT_EQ(invoices.size(), 1u);
  // Amounts are whole hundredths: "1 250,00" becomes 125000.
  EXPECT_EQ(invoices[0], (orbrand_store::SeenInvoice{"10234", 125000, now_}));

  // Read again later: nothing new, and the first meeting stays first.
  const base::Instant first = now_;
  // Moves the clock on, so a second write that replaced the first would show up as a later
  // first_seen.
  now_ = *base::Instant::from_unix(1'741'700'000);
  note_seen(lock_, store_, invoice_mail);
  EXPECT_EQ(accounts_of("leverandor.no"), accounts);
  EXPECT_EQ(MUST(store_.seen(SeenBy::Account, "86011117947"))[0].first_seen, first);
  EXPECT_EQ(MUST(store_.invoices_of("leverandor.no")).size(), 1u);
}

TEST_F(NoteSeen, EhfSummaryRecordsUnderTheOrganisationNumber) {
  const std::string summary = std::string(ehf::invoice_line) + "77, issued 2024-05-02\n" + std::string(ehf::supplier_line) +
                              "Leverandør AS, " + std::string(ehf::organisation_label) + "974 760 673\n" +
                              std::string(ehf::amounts_line) + std::string(ehf::to_pay_label) + "990.50 NOK\n" +
                              "Payment: account 8601 11 17947\n";
  note_seen(lock_, store_, summary);
  // The organisation number is the key with its spaces removed, just as the account loses its own.
  EXPECT_EQ(accounts_of("974760673"), std::vector<std::string>{"86011117947"});
  const auto invoices = MUST(store_.invoices_of("974760673"));
  ASSERT_EQ(invoices.size(), 1u);
  EXPECT_EQ(invoices[0].number, "77");
  // A point as decimal mark reads the same way: 990.50 gives 99050.
  EXPECT_EQ(invoices[0].amount, 99050);
}

TEST_F(NoteSeen, NoSenderNoAccountsAndNoInvoice) {
  // The account, number and amount would all read, but there is no From line and no organisation
  // number. Without a sender there is no key, so nothing is stored, not even under an empty one.
  note_seen(lock_, store_, "Betal til 8601 11 17947.\nFakturanummer: 10234\nÅ betale: kr 1 250,00\n");
  EXPECT_TRUE(MUST(store_.seen(SeenBy::Account, "86011117947")).empty());
  EXPECT_TRUE(MUST(store_.invoices_of("")).empty());
}

TEST_F(NoteSeen, AnotherAmountIsAnotherInvoice) {
  note_seen(lock_, store_, invoice_mail);
  std::string changed = invoice_mail;
  // Only the amount differs; supplier and number stay the same, so the amount alone must keep the
  // two apart.
  changed.replace(changed.find("1 250,00"), 8, "1 350,00");
  note_seen(lock_, store_, changed);
  auto invoices = MUST(store_.invoices_of("leverandor.no"));
  std::sort(invoices.begin(), invoices.end(), [](const auto& a, const auto& b) { return a.amount < b.amount; });
  ASSERT_EQ(invoices.size(), 2u);
  EXPECT_EQ(invoices[0].amount, 125000);
  EXPECT_EQ(invoices[1].amount, 135000);
}

TEST_F(NoteSeen, StoreErrorsAreDropped) {
  // Opens the same database file that store_ holds, so the writable store can show afterwards that
  // nothing was recorded.
  auto readonly = MUST(orbrand_store::Store::open_readonly(home_.path() / "orbrand.db"));
  note_seen(lock_, readonly, invoice_mail);  // every write fails; nothing escapes
  EXPECT_TRUE(accounts_of("leverandor.no").empty());
  EXPECT_TRUE(MUST(store_.invoices_of("leverandor.no")).empty());
}

}  // namespace
