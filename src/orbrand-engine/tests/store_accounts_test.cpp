// Safe file-name parts, and the connectors' view of a bot from a real store: its account for one
// connector, its mail alias and its folder, none for an unknown bot or a store that fails.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orbrand_engine/documents.hpp"
#include "orbrand_engine/store_accounts.hpp"
#include "orbrand_store/shared_store.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using orbrand_engine::StoreAccounts;
using orbrand_engine::documents::plain;
namespace fs = std::filesystem;

TEST(Documents, PlainMakesOneSafeNamePart) {
  struct Case {
    std::string in, out;
  };
  // Separators turn into dashes first and leading dots go afterwards: "../../etc/passwd" becomes
  // "..-..-etc-passwd" and then "-..-etc-passwd", where the inner dots may stay because no
  // separator is left. A text of only dots or blanks gives an empty result, so a caller needs a
  // name of its own for that case. The NUL case passes its length, 8, since a plain literal would
  // end at the NUL.
  const Case cases[] = {
      {"Utlegg oktober.xlsx", "Utlegg oktober.xlsx"},
      {"  Post\u00a0\t", "Post"},  // Unicode white space at both ends
      {"a/b:c\\d", "a-b-c-d"},
      {std::string("nul\0here", 8), "nul-here"},
      {"../../etc/passwd", "-..-etc-passwd"},
      {"...hidden", "hidden"},
      {". . x", ". x"},  // only the leading run of dots goes, then the space it left
      {"..", ""},
      {"   ", ""},
      {"Bjørn's bot", "Bjørn's bot"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(c.in), c.out) << c.in;
}

// A real store with two bots. The order of the members matters: the folder path and the
// environment variable are in place before the constructor body opens the store, and on the way
// out the store goes before the temporary directory.
struct Accounts {
  testing_support::TempHome home;
  fs::path folders = home.path() / "folders";
  // Points the bots' folders into the temporary directory, so the expected paths are known and do
  // not depend on the machine's own setting.
  testing_support::ScopedEnv folders_env{"ORBRAND_FOLDERS", folders.c_str()};
  fs::path file = home.path() / "orbrand.db";
  std::shared_ptr<orbrand_store::SharedStore> store;
  std::string bot, other;
  Accounts() {
    store = std::make_shared<orbrand_store::SharedStore>(MUST(orbrand_store::Store::open(file)));
    // The slash in the name is there for folder_for, which has to make a single directory name of
    // it.
    bot = MUST(store->lock()->create_bot({.name = "Reise/kvitteringer"})).id;
    other = MUST(store->lock()->create_bot({.name = "Andre"})).id;
  }
};

TEST(StoreAccounts, AnswersFromTheStore) {
  Accounts a;
  // The lock is a temporary that lasts for this one statement, so it is free again before the
  // readers below use the same store.
  MUST(a.store->lock()->set_connection(a.bot, "gmail", "kari@example.no"));
  MUST(a.store->lock()->set_connection(a.other, "outlook", "kari@firma.no"));
  MUST(a.store->lock()->update_bot(a.bot, {.mail_alias = std::optional<std::string>("kvittering@example.no")}));
  // Two views of one shared store that differ only in their connector. The connector decides what
  // account_for gives; the alias and the folder belong to the bot.
  const StoreAccounts gmail(a.store, "gmail");
  const StoreAccounts outlook(a.store, "outlook");

  EXPECT_EQ(gmail.account_for(a.bot), std::optional<std::string>("kari@example.no"));
  EXPECT_EQ(outlook.account_for(a.bot), std::nullopt) << "the account of the instance's connector only";
  EXPECT_EQ(outlook.account_for(a.other), std::optional<std::string>("kari@firma.no"));
  EXPECT_EQ(gmail.alias_for(a.bot), std::optional<std::string>("kvittering@example.no"));
  EXPECT_EQ(gmail.alias_for(a.other), std::nullopt);
  // The slash became a dash, so the bot gets one folder directly under the root, not a folder
  // inside another.
  EXPECT_EQ(gmail.folder_for(a.bot), std::optional<fs::path>(a.folders / "Reise-kvitteringer"));
  EXPECT_EQ(outlook.folder_for(a.other), std::optional<fs::path>(a.folders / "Andre"));

  // An empty id is treated like an unknown one. In particular folder_for gives none, not the root
  // that holds the bots' folders.
  for (const char* unknown : {"no-such-bot", ""}) {
    EXPECT_EQ(gmail.account_for(unknown), std::nullopt);
    EXPECT_EQ(gmail.alias_for(unknown), std::nullopt);
    EXPECT_EQ(gmail.folder_for(unknown), std::nullopt);
  }
}

TEST(StoreAccounts, AStoreErrorIsNone) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  Accounts a;
  // The bot has an account and a name before the tables break, so the missing account and folder
  // below come from the failed reads and not from missing data.
  MUST(a.store->lock()->set_connection(a.bot, "gmail", "kari@example.no"));
  const StoreAccounts gmail(a.store, "gmail");
  // Tables another program broke under the daemon: every read fails.
  const auto run = testing_support::run({"/usr/bin/sqlite3", a.file.string()},
                                        "ALTER TABLE connections RENAME TO c2; ALTER TABLE bots RENAME TO b2;");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(gmail.account_for(a.bot), std::nullopt);
  EXPECT_EQ(gmail.alias_for(a.bot), std::nullopt);
  EXPECT_EQ(gmail.folder_for(a.bot), std::nullopt);
}

}  // namespace
