// Checking audit records: the messages in their order, strictness, and the comparison with a
// real store's hash-chained audit log.

#include <gtest/gtest.h>

#include <random>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "orbrand_engine/proof.hpp"
#include "orbrand_store/store.hpp"
#include "orbrand_vault/vault.hpp"
#include "proof_fixtures.hpp"
#include "testing/must.hpp"
#include "testing/ed25519_points.hpp"
#include "testing/support.hpp"

namespace {

namespace proof = orbrand_engine::proof;

// A signed file with its parts, for editing.
struct Signed {
  std::string text;
  proof::ProofFile file;
};

// Signs with the vault's key, then reads the written text back, so the parts that tests edit are
// those a reader of the file would get.
Signed sign(const proof::ProofContent& content, orbrand_vault::Vault& vault) {
  Signed s;
  s.text = MUST(proof::signed_file(content, vault));
  s.file = MUST(proof::read_file(s.text));
  return s;
}

std::string base64_of(std::string_view bytes) { return base::base64::encode(bytes); }

// The same record under another key and signature, payload kept.
std::string with_signature(proof::ProofFile file, std::string key, std::string sig) {
  // Only the key and signature are swapped. The payload stays byte for byte as it was signed, so a
  // refusal comes from the new pair.
  file.signature = {std::move(key), std::move(sig)};
  return proof::file_text(file);
}

// Re-signs an edited payload with the vault's key.
std::string resigned(std::string payload, orbrand_vault::Vault& vault) {
  // Signs the given bytes as they are, without checking that they are JSON. That lets a test reach
  // the errors which come after a signature that holds.
  const auto key = MUST(proof::signing_key(vault));
  const auto sig = key.sign(payload);
  return proof::file_text({1, std::move(payload),
                           {proof::hex(key.public_key()),
                            base64_of(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()))}});
}

// A success gets a text of its own, so a record wrongly accepted fails the prefix checks with a
// readable message.
std::string error_of(const base::Result<proof::Verified>& result) {
  return result.ok() ? "(verified)" : result.error().to_string();
}

// Each row starts from one good record, or from plain text, and verifies it without store or
// vault, so the outcome depends on the text alone. Where a row could fail in more than one way,
// the expected message shows which check comes first.
TEST(ProofVerify, MessagesInTheirOrder) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  orbrand_vault::Memory vault;
  const Signed good = sign(proof_fixtures::rich_content(), vault);
  const auto& key = good.file.signature.key;
  const auto& sig = good.file.signature.sig;

  // A y below the prime with no x, found by RFC 8032's recovery in python3.
  const auto no_point = testing_support::python(
      "p = 2**255 - 19\n"
      "d = -121665 * pow(121666, p - 2, p) % p\n"
      "for y in range(2, 1000):\n"
      "    x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p\n"
      "    x = pow(x2, (p + 3) // 8, p)\n"
      "    if (x * x - x2) % p != 0: x = x * pow(2, (p - 1) // 4, p) % p\n"
      "    if x2 != 0 and (x * x - x2) % p != 0:\n"
      "        print(y.to_bytes(32, 'little').hex(), end=''); break\n");
  // 32 bytes make 64 hex digits. The script prints nothing if its loop finds no such y, and this
  // stops the test before an empty key is used in the table.
  ASSERT_EQ(no_point.out.size(), 64u) << no_point.err;

  std::string payload_changed = good.file.payload;
  // "Inbox" becomes "Jnbox", a change of one byte with the length kept. The fixture must contain
  // the word, since the result of find is used as an index unchecked.
  payload_changed[payload_changed.find("Inbox")] = 'I' + 1;
  std::string space_changed = good.file.payload;
  // A raw line feed cannot stand inside a JSON string, so this space falls between tokens and the
  // JSON means the same. The record must still be refused, because the signature covers the
  // payload's bytes and not its meaning.
  space_changed.insert(space_changed.find("\n"), " ");
  std::string version_two = good.text;
  // The 18 characters replaced are the quoted name, the colon, the space and the digit. The
  // payload is untouched, so the signature still holds and the version alone must cause the
  // refusal.
  version_two.replace(version_two.find("\"orbrand_proof\": 1"), 18, "\"orbrand_proof\": 2");
  std::string big_version = good.text;
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds. It is expected to fail as
  // unreadable input, not as an unknown version.
  big_version.replace(big_version.find("\"orbrand_proof\": 1"), 18, "\"orbrand_proof\": 4294967296");
  const std::string sig_bytes = *base::base64::decode(sig);
  std::string stray = sig;  // "…X==" with the low bits of X set: the same bytes written otherwise
  // 64 bytes encode to 88 characters, the last two being "==", so index 85 is the last one with
  // data. It carries two bits of the signature and four zero bits, which makes it A, Q, g or w.
  // The next letter, such as R for Q, sets only a spare bit.
  stray[85] = base::base64::encode(sig_bytes).at(85) == 'A' ? 'B' : static_cast<char>(stray[85] + 1);

  struct Row {
    const char* name;
    std::string text;
    std::string message;  // "": verified; a prefix otherwise
  };
  const Row rows[] = {
      {"as made", good.text, ""},
      {"not JSON", "{\"orbrand_proof\": 1,", "not an audit record: EOF while parsing"},
      {"not an object", "[]", "not an audit record: "},
      {"a member missing", "{\"orbrand_proof\":1,\"payload\":\"\"}", "not an audit record: missing field `signature`"},
      {"version 2, signature holding", version_two, "an audit record of a version this Orbrand does not know"},
      {"version beyond 32 bits", big_version, "not an audit record: "},
      {"key of 63 digits", with_signature(good.file, key.substr(0, 63), sig), "the record's key is not a key"},
      {"key of 66 digits", with_signature(good.file, key + "00", sig), "the record's key is not a key"},
      {"key not hexadecimal", with_signature(good.file, "x" + key.substr(1), sig), "the record's key is not a key"},
      {"key that is no point", with_signature(good.file, no_point.out, sig), "the record's key is not a key"},
      {"key in upper case", with_signature(good.file, [&] {
         // Hex digits may be in either case: the upper-case key stands for the same 32 bytes and
         // the record must verify.
         std::string k = key;
         for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return k;
       }(), sig), ""},
      {"signature without padding", with_signature(good.file, key, sig.substr(0, 86)),
       "the record's signature is not a signature"},
      {"signature with stray bits", with_signature(good.file, key, stray), "the record's signature is not a signature"},
      {"signature of 63 bytes", with_signature(good.file, key, base64_of(sig_bytes.substr(0, 63))),
       "the record's signature is not a signature"},
      {"signature of 65 bytes", with_signature(good.file, key, base64_of(sig_bytes + "x")),
       "the record's signature is not a signature"},
      {"signature in URL-safe base64", with_signature(good.file, key, base::base64::encode_url(sig_bytes)),
       "the record's signature is not a signature"},
      {"signature with white space around", with_signature(good.file, key, " " + sig + "\n"), ""},
      {"one character of the payload", proof::file_text({1, payload_changed, good.file.signature}),
       "the signature does not match: the record has been changed"},
      {"white space in the payload", proof::file_text({1, space_changed, good.file.signature}),
       "the signature does not match: the record has been changed"},
      {"a final line feed on the payload", proof::file_text({1, good.file.payload + "\n", good.file.signature}),
       "the signature does not match: the record has been changed"},
      {"another signature", with_signature(good.file, key, base64_of(std::string(64, '\x01'))),
       "the signature does not match: the record has been changed"},
      {"the outer file reindented and reordered",
       "{\"signature\":{\"sig\":\"" + sig + "\",\n\t\"key\":\"" + key + "\"},\"payload\":" +
           [&] {
             // Skips the 11 characters of the name, colon and space, and takes the payload still
             // quoted and escaped, up to the signature member. The decoded payload is therefore
             // the signed one, though the layout around it is new.
             const auto at = good.text.find("\"payload\": ") + 11;
             return good.text.substr(at, good.text.find(",\n  \"signature\"") - at);
           }() +
           ",   \"orbrand_proof\":1}",
       ""},
      {"a signed payload that is no content", resigned("{\"made_at\": 5}", vault), "invalid type: integer `5`"},
      {"a signed payload that is no JSON", resigned("made at noon", vault), "expected value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // With null for both store and vault, only the record itself is checked.
    const auto result = proof::verify(row.text, nullptr, nullptr);
    // Success needs a branch of its own: every string starts with the empty prefix, so the check
    // below would pass on any error.
    if (row.message.empty()) {
      EXPECT_TRUE(result.ok()) << error_of(result);
    } else {
      EXPECT_TRUE(error_of(result).starts_with(row.message)) << error_of(result);
      if (row.message.starts_with("not an audit record: ")) {
        // Errors from reading the outer file must also say where reading stopped.
        EXPECT_NE(error_of(result).find(" at line "), std::string::npos);
      }
    }
  }
}

// python3-nacl's refusals, through the whole check: each reaches the signature step.
TEST(ProofVerify, SmallOrderKeysAndPointsAreRefusedAtTheSignature) {
  const auto& small_order = testing_support::ed25519_small_order_points;
  // The forged signature relies on the first point in the list being the identity.
  const std::string identity(small_order[0]);
  orbrand_vault::Memory vault;
  const Signed good = sign(proof_fixtures::bare_content(), vault);
  const std::string good_sig = *base::base64::decode(good.file.signature.sig);
  for (const std::string_view view : small_order) {
    const std::string point(view);
    SCOPED_TRACE(point);
    // R = the identity, S = 0: what a lenient verifier accepts for a small-order key.
    const auto forged = with_signature(good.file, point, base64_of(*base::hex::decode(identity + std::string(64, '0'))));
    EXPECT_EQ(error_of(proof::verify(forged, nullptr, nullptr)), "the signature does not match: the record has been changed");
    // The first 32 bytes of a signature are R and the last 32 are S. Here the key and S are the
    // good ones and only R is replaced.
    const auto small_r = with_signature(good.file, good.file.signature.key,
                                        base64_of(*base::hex::decode(point) + good_sig.substr(32)));
    EXPECT_EQ(error_of(proof::verify(small_r, nullptr, nullptr)),
              "the signature does not match: the record has been changed");
  }
}

// Any bytes end in one of the messages, never a crash.
TEST(ProofVerify, AnyBytesEndInAMessage) {
  orbrand_vault::Memory vault;
  const Signed good = sign(proof_fixtures::rich_content(), vault);
  // The seed is fixed, so the generator gives the same sequence in each run.
  std::mt19937 random(32);
  // The errors for a signed payload that cannot be read are left out on purpose. An edited payload
  // must fail at the signature first, so seeing one of them here would mean the payload was parsed
  // too early.
  const std::string known[] = {"not an audit record: ",
                               "an audit record of a version this Orbrand does not know",
                               "the record's key is not a key",
                               "the record's signature is not a signature",
                               "the signature does not match: the record has been changed"};
  for (int round = 0; round < 3000; ++round) {
    std::string text = good.text;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text[at] = static_cast<char>(random() & 0xff); break;
        case 1: text.erase(at, 1 + random() % 8); break;
        // The literal has 13 characters and its closing zero byte, so the 14 choices include
        // inserting a NUL.
        default: text.insert(at, 1, "{}[]\",:\\0-e9 "[random() % 14]); break;
      }
      // An erase can take the last bytes, and the next edit computes a remainder by the text's
      // size, which must not be zero.
      if (text.empty()) text = "x";
    }
    const auto result = proof::verify(text, nullptr, nullptr);
    if (result.ok()) continue;  // an edit of white space outside the payload
    const auto message = result.error().to_string();
    bool named = false;
    for (const auto& k : known) named = named || message.starts_with(k);
    EXPECT_TRUE(named) << message;
  }
  EXPECT_TRUE(error_of(proof::verify("", nullptr, nullptr)).starts_with("not an audit record: "));
  // Nesting this deep would exhaust the stack of a parser that recursed without a limit. It must
  // end in an ordinary error.
  EXPECT_TRUE(error_of(proof::verify(std::string(100000, '['), nullptr, nullptr)).starts_with("not an audit record: "));
}

// --- against this machine's store and vault ---

class ProofAgainstStore : public ::testing::Test {
 protected:
  // Gives the log entries with ids 1 to 6, so id n has the detail "entry n-1". Tests name entries
  // by these ids, and entry 6 is the head.
  void SetUp() override {
    path_ = home_.path() / "orbrand.db";
    auto store = MUST(orbrand_store::Store::open(path_));
    for (int i = 0; i < 6; ++i) {
      orbrand_store::AuditEntry entry;
      entry.kind = i % 2 == 0 ? "tool_call" : "proposal";
      entry.bot_id = "bot-1";
      entry.run_id = "run-1";
      entry.tool = "mail_send";
      entry.detail = "entry " + std::to_string(i);
      entry.ok = true;
      MUST(store.audit(entry));
    }
  }

  orbrand_store::Store writable() { return MUST(orbrand_store::Store::open(path_)); }
  orbrand_store::Store readonly() { return MUST(orbrand_store::Store::open_readonly(path_)); }

  // A record of one proposal quoting the log's entries with these ids, and the log's head.
  proof::ProofContent record_of(std::vector<std::int64_t> ids) {
    auto store = readonly();
    auto content = proof_fixtures::rich_content();
    // The fixture's own entries are not in this store's log and would count as differing.
    content.actions[0].audit.clear();
    // MUST unwraps the result and the star the optional record, so each id has to exist in the
    // log.
    for (auto id : ids) content.actions[0].audit.push_back(*MUST(store.audit_record(id)));
    const auto head = MUST(store.audit_head());
    content.audit_head = proof::AuditHead{head->id, head->hash};
    return content;
  }

  testing_support::TempHome home_;
  std::filesystem::path path_;
};

TEST_F(ProofAgainstStore, MadeAtOnceThenTheLogGrows) {
  orbrand_vault::Memory vault;
  const auto text = MUST(proof::signed_file(record_of({1, 2, 3}), vault));
  {
    auto store = readonly();
    const auto v = MUST(proof::verify(text, &store, &vault));
    EXPECT_EQ(v.this_mac, std::optional<bool>(true));
    EXPECT_TRUE(v.hash_mismatches.empty());
    // An empty list means compared and all equal. It is not the same as no value, which means
    // there was no store to compare with.
    EXPECT_EQ(v.differs, std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{}));
    EXPECT_TRUE(v.log_intact);
    EXPECT_EQ(v.content.actions[0].audit.size(), 3u);
  }
  MUST(writable().audit({"tool_call", "bot-1", "run-2", "mail_read", "read", "allow", "later", true}));
  auto store = readonly();
  const auto v = MUST(proof::verify(text, &store, &vault));
  // The head is now entry 7 while the record names 6. Nothing differs, because the recorded head
  // is looked up under its own id and not held against the newest entry.
  EXPECT_EQ(v.differs, std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{}));
  EXPECT_TRUE(v.log_intact);
}

TEST_F(ProofAgainstStore, ARecordFromAnotherMachine) {
  orbrand_vault::Memory here, elsewhere;
  // This vault needs a key of its own. Without one, this_mac would have no value instead of false.
  MUST(proof::signing_key(here));
  // The other machine's log holds other entries under ids 2 and 5, and another head.
  auto content = record_of({1, 2});
  // The hash is left as it was, so entry 2 both disagrees with its own hash and differs from the
  // store's entry.
  content.actions[0].audit[1].detail = "another machine's entry";
  content.actions[0].audit.push_back(proof_fixtures::entry(5, content.actions[0].audit[1].hash, "tool_call", "x"));
  content.audit_head = proof::AuditHead{5, std::string(64, 'b')};
  const auto text = MUST(proof::signed_file(content, elsewhere));
  auto store = readonly();
  const auto v = MUST(proof::verify(text, &store, &here));
  EXPECT_EQ(v.this_mac, std::optional<bool>(false));
  // Entry 1 matches. Then come the quoted 2 and 5, and 5 once more for the head, whose hash is not
  // this log's: ids are listed per finding, without removing duplicates.
  EXPECT_EQ(v.differs, std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{2, 5, 5}));
  // Entry 2 was changed after its hash was made.
  EXPECT_EQ(v.hash_mismatches, std::vector<std::int64_t>{2});
  EXPECT_EQ(v.key, MUST(proof::public_key(elsewhere)).value());
}

TEST_F(ProofAgainstStore, AQuotedEntryChangedInTheRecord) {
  orbrand_vault::Memory vault;
  auto content = record_of({1, 2, 3});
  content.actions.push_back(content.actions[0]);  // quoted twice: counted twice
  content.actions[0].audit[2].detail = "changed";
  content.actions[1].audit[2].detail = "changed";
  // Signing comes after the edits, so the signature holds and the changes show only in the hashes
  // and in the comparison with the store.
  const auto text = MUST(proof::signed_file(content, vault));
  auto store = readonly();
  const auto v = MUST(proof::verify(text, &store, &vault));
  EXPECT_EQ(v.hash_mismatches, (std::vector<std::int64_t>{3, 3}));
  EXPECT_EQ(v.differs, std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{3, 3}));
  EXPECT_EQ(v.this_mac, std::optional<bool>(true));
  EXPECT_TRUE(v.log_intact);
}

TEST_F(ProofAgainstStore, TheLogChangedBehindTheStore) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  orbrand_vault::Memory vault;
  const auto text = MUST(proof::signed_file(record_of({1, 2}), vault));
  // Entry 4 is neither quoted by the record nor its head, so only a check of the whole chain can
  // notice the change. The trigger on updates is dropped first so that the UPDATE can run.
  const auto changed = testing_support::run(
      {"/usr/bin/sqlite3", path_.string(),
       "DROP TRIGGER audit_log_no_update; UPDATE audit_log SET detail = 'rewritten' WHERE id = 4;"});
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  auto store = readonly();
  const auto v = MUST(proof::verify(text, &store, &vault));
  EXPECT_FALSE(v.log_intact);
  // Entries 1 and 2 and the head, 6, are as recorded. A broken log and a differing record are
  // separate findings.
  EXPECT_EQ(v.differs, std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{}));

  const auto dropped = testing_support::run({"/usr/bin/sqlite3", path_.string(), "DROP TABLE audit_log;"});
  ASSERT_EQ(dropped.exit_code, 0) << dropped.err;
  auto broken = readonly();
  const auto failed = proof::verify(text, &broken, &vault);
  // A log that cannot be read makes the whole call fail, rather than being reported as a log that
  // is not intact.
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find("audit_log"), std::string::npos) << failed.error().to_string();
}

TEST_F(ProofAgainstStore, WithoutStoreOrVaultOrKey) {
  orbrand_vault::Memory signer, empty;
  const auto text = MUST(proof::signed_file(record_of({1}), signer));
  const auto bare = MUST(proof::verify(text, nullptr, nullptr));
  EXPECT_EQ(bare.differs, std::nullopt);
  // False is also the value when no store was given, so it must be read together with differs.
  EXPECT_FALSE(bare.log_intact);
  EXPECT_EQ(bare.this_mac, std::nullopt);
  // The hashes are recomputed from the record alone, so this check needs neither store nor vault.
  EXPECT_TRUE(bare.hash_mismatches.empty());

  const auto keyless = MUST(proof::verify(text, nullptr, &empty));
  EXPECT_EQ(keyless.this_mac, std::nullopt);
  // Verifying must only read the vault. A key made on the way would turn "no key here" into
  // "signed elsewhere" on the next call.
  EXPECT_EQ(MUST(empty.get(proof::key_service, proof::key_account)), std::nullopt) << "verify made a key";

  EXPECT_EQ(keyless.key_unreadable, std::nullopt);

  // A key that cannot be read is told, and the record is checked all the same.
  orbrand_vault::Memory damaged;
  MUST(damaged.set(proof::key_service, proof::key_account, "not a key"));
  const auto unread = MUST(proof::verify(text, nullptr, &damaged));
  EXPECT_EQ(unread.this_mac, std::nullopt);
  EXPECT_EQ(unread.key_unreadable, std::optional<std::string>("the audit record key in the keyring is damaged"));
  EXPECT_TRUE(unread.hash_mismatches.empty());
}

TEST(ProofVerifyEmpty, NoProposalsAndNoHead) {
  orbrand_vault::Memory vault;
  // Declared before the store, so the directory outlives the open database.
  testing_support::TempHome home;
  auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
  const auto v = MUST(proof::verify(MUST(proof::signed_file(proof_fixtures::bare_content(), vault)), &store, &vault));
  EXPECT_TRUE(v.hash_mismatches.empty());
  EXPECT_EQ(v.differs, std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{}));
  // A log without entries counts as intact, and with no head recorded there is nothing that could
  // differ.
  EXPECT_TRUE(v.log_intact);
  EXPECT_TRUE(v.content.actions.empty());
}

}  // namespace
