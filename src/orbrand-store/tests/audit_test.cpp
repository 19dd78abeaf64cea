// The audit log: the hash, the chain as appended, walks over tampered copies, the checkpoint,
// a second process appending, and an independent verifier in Python.

#include <functional>

#include "fixtures.hpp"
#include "orbrand_store/audit.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace store_tests {
namespace {

namespace fs = std::filesystem;
using orbrand_store::AuditEntry;
using orbrand_store::AuditPoint;
using orbrand_store::AuditRecord;
using orbrand_store::OpenOptions;
using orbrand_store::Store;

// The previous hash the first row of a chain carries, and in the checkpoint test a well-formed
// hash that cannot be the stored one.
const std::string zeros(64, '0');

// The values vary with `i` so that rows differ where tests need it: only even numbers have a run,
// named by the remainder of 3 (2 gives "r2", 4 gives "r1", 6 gives "r0"), multiples of 4 are not
// ok, and the detail carries the number itself.
AuditEntry numbered_entry(int i) {
  return AuditEntry{.kind = "tool_call",
                    .bot_id = "b1",
                    .run_id = i % 2 == 0 ? std::optional<std::string>("r" + std::to_string(i % 3)) : std::nullopt,
                    .tool = "mail_send",
                    .klass = "send",
                    .decision = "propose",
                    .detail = "detail " + std::to_string(i),
                    .ok = i % 4 != 0};
}

// A store at `file` with `count` rows appended, the clock moving 1.5 ms between them.
void append_rows(Store& store, TestClock& clock, int count) {
  // Counting from 1 keeps the number in a row's detail equal to its id in a fresh log, which the
  // tampering statements rely on.
  for (int i = 1; i <= count; ++i) {
    clock.set(*clock.now().plus(std::chrono::microseconds(1500)));
    // A fatal assertion leaves only this function, not the test that called it: after a failure
    // the caller goes on with fewer rows.
    ASSERT_TRUE(store.audit(numbered_entry(i)).ok());
  }
}

// A log of `count` rows written at `file` and closed again, for walks over copies of it.
void write_log(const fs::path& file, int count) {
  // Clock and store are locals, so the store is closed on return, before a caller copies the file.
  TestClock clock(at("2025-01-01T00:00:00Z"));
  Store store = MUST(orbrand_store::Store::open(file, OpenOptions{.clock = clock.clock()}));
  append_rows(store, clock, count);
}

// Filled by position, in the order `AuditEntry` declares its fields. Several neighbours share a
// type, so reordering that struct would swap values here without a compile error. The id, time and
// both hashes are left out: the hash function takes the time and the previous hash as arguments of
// their own.
AuditEntry entry_of(const AuditRecord& r) {
  return AuditEntry{r.kind, r.bot, r.run, r.tool, r.klass, r.decision, r.detail, r.ok};
}

// Run once per database file before changing rows from outside the store. The statements have no
// IF EXISTS, so a second run on the same file would fail; later changes to that file go without
// it.
const char* const drop_triggers = "DROP TRIGGER audit_log_no_update; DROP TRIGGER audit_log_no_delete;";

TEST(AuditHash, WorkedExampleAndFieldBoundaries) {
  const AuditEntry example{.kind = "tool_call",
                           .bot_id = "b1",
                           .run_id = std::nullopt,
                           .tool = "mail_send",
                           .klass = "send",
                           .decision = "propose",
                           .detail = "abc",
                           .ok = true};
  // A digest written out in full pins the hash's input format. The chain tests could not notice a
  // change of format, since appending and checking would change together, but logs already written
  // would stop checking out.
  EXPECT_EQ(orbrand_store::audit_hash(zeros, "2025-01-01T00:00:00+00:00", example),
            "afe186826287a599da814dc4e0335c61ac9dc9b9b23133106d60556f4ec3b327");

  // A missing value and an empty one hash alike, so the hash cannot tell a null bot from an empty
  // one.
  AuditEntry absent = example;
  absent.bot_id = std::nullopt;
  AuditEntry empty = example;
  empty.bot_id = "";
  EXPECT_EQ(orbrand_store::audit_hash(zeros, "t", absent), orbrand_store::audit_hash(zeros, "t", empty));

  // Both entries join to "abc" when kind and detail are put end to end; the hashes differ only if
  // the input marks where each field ends.
  const AuditEntry ab_c{.kind = "ab", .detail = "c", .ok = true};
  const AuditEntry a_bc{.kind = "a", .detail = "bc", .ok = true};
  EXPECT_NE(orbrand_store::audit_hash(zeros, "t", ab_c), orbrand_store::audit_hash(zeros, "t", a_bc));
}

TEST(AuditLog, EmptyLog) {
  testing_support::TempHome home;
  Store store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {}));
  // The fallbacks in these tests are chosen to differ from the expected value, so that a failed
  // call fails the check: 99 here, and below a present point where none is expected.
  EXPECT_EQ(store.verify_audit().value_or(99), 0u);
  EXPECT_EQ(store.audit_head().value_or(AuditPoint{}), std::nullopt);
  EXPECT_TRUE(store.audit_intact());
  EXPECT_EQ(store.audit_checkpoint(), std::nullopt);
}

TEST(AuditLog, RowsChainFromTheStartValueAndCarryTheClocksTime) {
  testing_support::TempHome home;
  TestClock clock(at("2025-01-01T00:00:00Z"));
  Store store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db", OpenOptions{.clock = clock.clock()}));
  // Whole seconds, milliseconds and microseconds, so the stored text is compared at each
  // precision.
  const char* times[] = {"2025-06-01T10:00:00Z", "2025-06-01T10:00:00.250Z", "2025-06-01T10:00:01.000005Z"};
  for (const char* t : times) {
    clock.set(at(t));
    ASSERT_TRUE(store.audit({.kind = "connection", .detail = "mail connected", .ok = true}).ok());
  }
  // Follows the chain by hand: each row must name the hash of the row before it, and the first the
  // start value.
  std::string previous = zeros;
  for (std::int64_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    auto record = store.audit_record(id);
    ASSERT_TRUE(record.ok() && record->has_value());
    // The first dereference opens the result, the second the optional record; both were asserted
    // just above.
    const AuditRecord& r = **record;
    EXPECT_EQ(r.prev_hash, previous);
    EXPECT_EQ(r.at, orbrand_store::time_text(at(times[id - 1])));
    EXPECT_EQ(r.bot, std::nullopt);
    EXPECT_TRUE(r.hash_checks_out());
    previous = r.hash;
  }
  EXPECT_EQ(store.audit_head().value_or(std::nullopt), (AuditPoint{3, previous}));
  // An id past the end is a successful read of nothing, not an error.
  EXPECT_EQ(store.audit_record(4).value_or(AuditRecord{}), std::nullopt);
  EXPECT_EQ(store.verify_audit().value_or(0), 3u);
}

TEST(AuditLog, RecordsOfARunInIdOrder) {
  testing_support::TempHome home;
  TestClock clock(at("2025-01-01T00:00:00Z"));
  Store store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db", OpenOptions{.clock = clock.clock()}));
  append_rows(store, clock, 12);
  // Of rows 1 to 12, those with remainder 1 are 1, 4, 7 and 10; 1 and 7 are odd and have no run,
  // which leaves 4 and 10.
  auto records = store.audit_records("r1");
  ASSERT_TRUE(records.ok()) << records.error().to_string();
  std::vector<std::int64_t> ids;
  for (const auto& r : *records) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 10}));
  // The fallback holds one record, so an error would read as size 1 and not pass for an empty
  // list.
  EXPECT_EQ(store.audit_records("nothing").value_or(std::vector<AuditRecord>{AuditRecord{}}).size(), 0u);
}

TEST(AuditLog, HashChecksOutOnlyWhileEveryHashedValueStands) {
  testing_support::TempHome home;
  Store store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {}));
  // Entry 2 is even, so it has a run and every optional field is set; clearing the run below is
  // then a real change.
  ASSERT_TRUE(store.audit(numbered_entry(2)).ok());
  const AuditRecord original = store.audit_record(1).value_or(std::nullopt).value_or(AuditRecord{});
  ASSERT_TRUE(original.hash_checks_out());

  // One hashed or stored value and the edit that changes it in place.
  struct Case {
    const char* name;
    std::function<void(AuditRecord&)> change;
  };
  const Case cases[] = {
      {"prev_hash", [](AuditRecord& r) { r.prev_hash[0] = '1'; }},
      {"at", [](AuditRecord& r) { r.at = "2025-01-01T00:00:00Z"; }},
      {"kind", [](AuditRecord& r) { r.kind = "tool_calls"; }},
      {"bot", [](AuditRecord& r) { r.bot = "b2"; }},
      {"run", [](AuditRecord& r) { r.run = std::nullopt; }},
      {"tool", [](AuditRecord& r) { r.tool = "mail_draft"; }},
      {"class", [](AuditRecord& r) { r.klass = "draft"; }},
      {"decision", [](AuditRecord& r) { r.decision = "allow"; }},
      {"detail", [](AuditRecord& r) { r.detail += "."; }},
      {"ok", [](AuditRecord& r) { r.ok = !r.ok; }},
      {"hash", [](AuditRecord& r) { r.hash[63] = r.hash[63] == 'a' ? 'b' : 'a'; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the untouched record, so a mismatch is due to its one change and not
    // to one left from an earlier case.
    AuditRecord changed = original;
    c.change(changed);
    EXPECT_FALSE(changed.hash_checks_out());
  }
  AuditRecord id_changed = original;
  id_changed.id = 77;
  EXPECT_TRUE(id_changed.hash_checks_out()) << "the id is not hashed; the chain orders rows";
}

TEST(AuditLog, WalksOverTamperedCopies) {
  REQUIRE_PROGRAM(sqlite3_program);
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  write_log(file, 10);
  // Each tampering gets a file of its own, so the log written once stays whole for the next.
  auto copy = [&](const char* name) {
    const fs::path target = home.path() / name;
    fs::copy_file(file, target);
    return target;
  };

  const fs::path changed = copy("changed.db");
  // Only the detail changes and the stored hash stays, so row 5 no longer matches its own content.
  sqlite_cli_ok(changed, std::string(drop_triggers) + "UPDATE audit_log SET detail = 'Detail 5' WHERE id = 5;");
  {
    Store store = MUST(orbrand_store::Store::open(changed, {}));
    auto walked = store.verify_audit();
    ASSERT_FALSE(walked.ok());
    EXPECT_EQ(walked.error().to_string(), "the audit log is broken at entry 5");
    EXPECT_EQ(store.audit_checkpoint(), std::nullopt);
    EXPECT_FALSE(store.audit_intact());

    // Row 5's hash made to match its new content: row 6 no longer links.
    const AuditRecord five = store.audit_record(5).value_or(std::nullopt).value_or(AuditRecord{});
    // Computed from the row as it now stands, with its stored time and previous hash, so row 5
    // passes by itself and only the link from row 6 can give the change away.
    const std::string fixed = orbrand_store::audit_hash(five.prev_hash, five.at, entry_of(five));
    sqlite_cli_ok(changed, "UPDATE audit_log SET hash = '" + fixed + "' WHERE id = 5;");
    walked = store.verify_audit();
    ASSERT_FALSE(walked.ok());
    EXPECT_EQ(walked.error().to_string(), "the audit log is broken at entry 6");
  }

  const fs::path cut = copy("cut.db");
  // Rows 1 to 7 still hash and link as before, so both walks accept the shorter log; the count, 7
  // in place of 10, is what shows that its end is gone.
  sqlite_cli_ok(cut, std::string(drop_triggers) + "DELETE FROM audit_log WHERE id > 7;");
  {
    Store store = MUST(orbrand_store::Store::open(cut, {}));
    EXPECT_EQ(store.verify_audit().value_or(0), 7u);
    EXPECT_TRUE(store.audit_intact());
  }
}

// A stored value of the wrong storage class fails the walk with the reader's message naming the
// column, whether the walk is still on its first rows or hashing beside its reading (row 290 of
// 300), and leaves the checkpoint as it was.
TEST(AuditLog, ValueOfTheWrongStorageClassFailsTheWalk) {
  REQUIRE_PROGRAM(sqlite3_program);
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  // Long enough that row 290 lies well past the first rows a walk reads, while rows 299 and 300
  // remain after it.
  write_log(file, 300);
  // The SET and WHERE of the update that spoils a row, and the whole error expected from the walk.
  struct Case {
    const char* change;
    const char* message;
  };
  // The text columns turn numbers into text, so only blobs keep another class there.
  const Case cases[] = {
      {"detail = X'35' WHERE id = 3", "Invalid column type Blob at index: 8, name: detail"},
      {"bot_id = X'01' WHERE id = 290", "Invalid column type Blob at index: 3, name: bot_id"},
      {"ok = 'yes' WHERE id = 290", "Invalid column type Text at index: 9, name: ok"},
      {"hash = X'00' WHERE id = 290", "Invalid column type Blob at index: 11, name: hash"},
      // Two at once: the first in the order the hash takes the values.
      {"kind = X'07', prev_hash = X'08' WHERE id = 3", "Invalid column type Blob at index: 10, name: prev_hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const fs::path copy = home.path() / "copy.db";
    // The name is used again for each case, and copying onto an existing file is an error by
    // default.
    fs::remove(copy);
    fs::copy_file(file, copy);
    sqlite_cli_ok(copy, std::string(drop_triggers) + "UPDATE audit_log SET " + c.change + ";");
    Store store = MUST(orbrand_store::Store::open_readonly(copy, {}));
    // Starts at row 299, past the spoiled rows 3 and 290, so it succeeds in every case. Whatever
    // checkpoint the handle has after it is what the failing walk must leave alone.
    ASSERT_TRUE(store.verify_audit_from(299, store.audit_record(299).value_or(std::nullopt)->hash).ok());
    const auto checkpoint = store.audit_checkpoint();
    auto walked = store.verify_audit();
    ASSERT_FALSE(walked.ok());
    // The index in the message counts the record's columns from 0: bot_id is 3, detail 8, ok 9,
    // prev_hash 10 and hash 11.
    EXPECT_EQ(walked.error().to_string(), c.message);
    EXPECT_EQ(store.audit_checkpoint(), checkpoint);
  }
}

TEST(AuditLog, CheckpointWalksOnlyTheNewRows) {
  REQUIRE_PROGRAM(sqlite3_program);
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  TestClock clock(at("2025-01-01T00:00:00Z"));
  Store store = MUST(orbrand_store::Store::open(file, OpenOptions{.clock = clock.clock()}));
  append_rows(store, clock, 10);
  const std::string hash9 = store.audit_record(9).value_or(std::nullopt).value_or(AuditRecord{}).hash;

  EXPECT_TRUE(store.audit_intact());
  // The checkpoint is the row before the last: after ten rows it is row 9, and the next walk
  // begins with row 10.
  EXPECT_EQ(store.audit_checkpoint(), (AuditPoint{9, hash9}));

  // Another connection breaks row 3 behind the checkpoint; row 11 is appended.
  sqlite_cli_ok(file, std::string(drop_triggers) + "UPDATE audit_log SET detail = 'Detail 3' WHERE id = 3;");
  ASSERT_TRUE(store.audit(numbered_entry(11)).ok());
  EXPECT_TRUE(store.audit_intact()) << "only rows 10 and 11 are walked";
  const std::string hash10 = store.audit_record(10).value_or(std::nullopt).value_or(AuditRecord{}).hash;
  // One row further on, as the log is one row longer. Row 3 lies behind the checkpoint and is not
  // read.
  EXPECT_EQ(store.audit_checkpoint(), (AuditPoint{10, hash10}));

  // The full walk begins at the first row whatever the checkpoint says, so it finds row 3.
  auto walked = store.verify_audit();
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error().to_string(), "the audit log is broken at entry 3");
  // A broken chain found by the full walk drops the checkpoint, so the call below cannot start
  // behind row 3 again and fails too.
  EXPECT_EQ(store.audit_checkpoint(), std::nullopt);
  EXPECT_FALSE(store.audit_intact());
}

TEST(AuditLog, ChangedHashAtTheCheckpointRowReadsAsBroken) {
  REQUIRE_PROGRAM(sqlite3_program);
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  TestClock clock(at("2025-01-01T00:00:00Z"));
  Store store = MUST(orbrand_store::Store::open(file, OpenOptions{.clock = clock.clock()}));
  append_rows(store, clock, 10);
  ASSERT_TRUE(store.audit_intact());
  const auto checkpoint = store.audit_checkpoint();
  ASSERT_TRUE(checkpoint.has_value());

  // Row 9 is the checkpoint row, so the hash remembered for it no longer equals the stored one.
  sqlite_cli_ok(file, std::string(drop_triggers) + "UPDATE audit_log SET hash = '" + zeros + "' WHERE id = 9;");
  EXPECT_FALSE(store.audit_intact());
  // Unlike the full walk that finds a break, this failed check keeps the checkpoint, so asking
  // again gives the same answer.
  EXPECT_EQ(store.audit_checkpoint(), checkpoint);
}

TEST(AuditLog, FailedAppendLeavesNoRowAndNoOpenTransaction) {
  REQUIRE_PROGRAM(sqlite3_program);
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  Store store = MUST(orbrand_store::Store::open(file, {}));
  ASSERT_TRUE(store.audit(numbered_entry(1)).ok());
  // Made from another connection while the store is open, so the store's next append meets a
  // trigger it did not have when it was opened.
  sqlite_cli_ok(file,
                "CREATE TRIGGER refuse BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'refused here'); END;");
  auto refused = store.audit(numbered_entry(2));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "refused here");
  // Read through the store's own handle, which would also see a row left uncommitted.
  EXPECT_EQ(rows(store, "SELECT count(*) FROM audit_log"), "1\n");

  // Dropping the trigger needs the write lock, so this would fail if the refused append had left a
  // write transaction open.
  sqlite_cli_ok(file, "DROP TRIGGER refuse;");
  ASSERT_TRUE(store.audit(numbered_entry(3)).ok());
  // The new row links to row 1, as the refused entry never became part of the chain.
  EXPECT_EQ(store.verify_audit().value_or(0), 2u);
  // Counted from another connection, which sees committed rows only.
  EXPECT_EQ(sqlite_cli_ok(file, "SELECT count(*) FROM audit_log;", true), "2\n");
}

// A second process appends while this one walks the chain on a read-only handle: every walk
// sees a whole chain of committed rows, and the counts never fall.
TEST(AuditLog, WalksStayWholeWhileAnotherProcessAppends) {
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  { Store store = MUST(orbrand_store::Store::open(file, {})); }
  // The file and its tables were created by the block above; a read-only handle cannot create
  // them.
  auto reader = Store::open_readonly(file);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();

  constexpr int appends = 3000;
  Child writer({ORBRAND_STORE_TEST_PEER, "append", file.string(), std::to_string(appends)});
  ASSERT_TRUE(writer.started());
  std::uint64_t last = 0;
  int walks = 0;
  // Ends when the writer has exited; the limit bounds the number of walks if it never does.
  for (; walks < 100000 && !writer.try_wait(); ++walks) {
    auto count = reader->verify_audit();
    ASSERT_TRUE(count.ok()) << count.error().to_string();
    ASSERT_GE(*count, last);
    last = *count;
    // Alternates the checkpointed walk with the full one, so both run against a growing log.
    ASSERT_TRUE(reader->audit_intact());
  }
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_EQ(writer.read_line(), std::optional<std::string>("done"));
  // The exact total shows that no append was lost or counted twice.
  EXPECT_EQ(reader->verify_audit().value_or(0), static_cast<std::uint64_t>(appends));
  // With one walk or none the writer was done before the two could overlap, and the checks above
  // would have shown nothing.
  EXPECT_GT(walks, 1) << "the walks should have overlapped the appends";
}

TEST(AuditLog, RecordsAsJsonHaveTwelveKeysInOrderWithNulls) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  testing_support::TempHome home;
  Store store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {}));
  ASSERT_TRUE(store.audit(numbered_entry(2)).ok());
  // Gives no bot, run, tool, class or decision, which must come out as nulls and not be left out;
  // the quotes in the detail need escaping.
  ASSERT_TRUE(store.audit({.kind = "connection", .detail = "mail \"work\" connected", .ok = false}).ok());
  std::string input;
  for (std::int64_t id : {1, 2}) {
    const AuditRecord record = store.audit_record(id).value_or(std::nullopt).value_or(AuditRecord{});
    const std::string text = base::json::write(record);
    EXPECT_EQ(base::json::read<AuditRecord>(text).value_or(AuditRecord{}), record) << text;
    // One record a line: the script splits its input on line breaks, so a record's JSON must
    // contain none.
    input += text + "\n";
  }
  // The pairs hook keeps the keys as a list in the order written, where a plain dict would hide a
  // repeated key.
  const auto out = testing_support::python(
      "import sys, json\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    pairs = json.loads(line, object_pairs_hook=lambda p: p)\n"
      "    print([k for k, _ in pairs])\n"
      "    print([type(v).__name__ for _, v in pairs])\n",
      {}, input);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // The class is written under "class", though the C++ field is `klass`.
  const std::string keys =
      "['id', 'at', 'kind', 'bot', 'run', 'tool', 'class', 'decision', 'detail', 'ok', 'prev_hash', 'hash']\n";
  EXPECT_EQ(out.out, keys + "['int', 'str', 'str', 'str', 'str', 'str', 'str', 'str', 'str', 'bool', 'str', 'str']\n" +
                         keys +
                         "['int', 'str', 'str', 'NoneType', 'NoneType', 'NoneType', 'NoneType', 'NoneType', 'str', "
                         "'bool', 'str', 'str']\n");
}

TEST(AuditLog, PythonVerifierAgrees) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM(sqlite3_program);
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  constexpr int count = 3000;
  {
    TestClock clock(at("2025-01-01T00:00:00Z"));
    Store store = MUST(orbrand_store::Store::open(file, OpenOptions{.clock = clock.clock()}));
    // Two-, three- and four-byte UTF-8 characters and an empty text, so the two programs must
    // agree on the bytes hashed and not just on ASCII.
    const char* details[] = {"plain", "Æble og blåbær", "日本語のテキスト", "emoji 🎉 here", ""};
    for (int i = 0; i < count; ++i) {
      // Steps run from 0 to 4,000,000,028 ns, past the range of a 32-bit int, hence the LL. Every
      // fifth step is 0, so neighbouring rows can share a time, and the odd 7 ns gives times finer
      // than a microsecond.
      clock.set(*clock.now().plus(std::chrono::nanoseconds(1'000'000'007LL * (i % 5))));
      AuditEntry entry = numbered_entry(i);
      entry.detail = std::string(details[i % 5]) + " " + std::to_string(i);
      // The periods 3, 7 and 11 share no factor, so absent and empty fields come in every
      // combination over the 3000 rows.
      if (i % 3 == 0) entry.bot_id = std::nullopt;
      if (i % 7 == 0) entry.tool = std::nullopt;
      if (i % 11 == 0) entry.klass = "";
      ASSERT_TRUE(store.audit(entry).ok());
    }
    EXPECT_EQ(store.verify_audit().value_or(0), static_cast<std::uint64_t>(count));
  }
  const std::string verifier = (testing_support::source_dir() / "src/orbrand-store/tests/verify_audit.py").string();
  auto whole = testing_support::run({"/usr/bin/python3", verifier, file.string()});
  EXPECT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(whole.out, std::to_string(count) + "\n");

  const fs::path tampered = home.path() / "tampered.db";
  fs::copy_file(file, tampered);
  // Ids start at 1 and `i` at 0, so row 1237 was made with i = 1236; 1236 % 5 is 1, which picks
  // the detail containing the word replaced.
  sqlite_cli_ok(tampered, std::string(drop_triggers) +
                              "UPDATE audit_log SET detail = replace(detail, 'blåbær', 'blabær') WHERE id = 1237;");
  auto broken = testing_support::run({"/usr/bin/python3", verifier, tampered.string()});
  EXPECT_EQ(broken.out, "broken at entry 1237\n");
  Store store = MUST(orbrand_store::Store::open(tampered, {}));
  auto walked = store.verify_audit();
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error().to_string(), "the audit log is broken at entry 1237");

  // A walk this long hashes its rows beside its reading, batch by batch: a break in a later
  // batch, a changed row before a broken link, and a missing row are each found where the
  // verifier finds them.
  const char* tamperings[] = {
      "UPDATE audit_log SET detail = 'changed' WHERE id = 2500;",
      "UPDATE audit_log SET prev_hash = 'f' || substr(prev_hash, 2) WHERE id = 2900;"
      "UPDATE audit_log SET ok = 1 - ok WHERE id = 2700;",
      "DELETE FROM audit_log WHERE id = 2100;",
  };
  // The expected entry comes from the Python verifier and not from a number written here, so the
  // two walks are compared on which row they blame.
  for (const char* tampering : tamperings) {
    SCOPED_TRACE(tampering);
    const fs::path copy = home.path() / "copy.db";
    fs::remove(copy);
    fs::copy_file(file, copy);
    sqlite_cli_ok(copy, std::string(drop_triggers) + tampering);
    const auto expected = testing_support::run({"/usr/bin/python3", verifier, copy.string()});
    // Makes sure the verifier reported a break, and did not merely stop with no output.
    ASSERT_TRUE(expected.out.starts_with("broken at entry ")) << expected.out;
    Store reader = MUST(orbrand_store::Store::open_readonly(copy, {}));
    auto found = reader.verify_audit();
    ASSERT_FALSE(found.ok());
    // The script's line ends in a line break and the store's message does not, so one is added
    // before comparing.
    EXPECT_EQ(found.error().to_string() + "\n", "the audit log is " + expected.out);
  }
}

}  // namespace
}  // namespace store_tests
