// The paired phone against node's Web Crypto as the phone: the replies read, the pairing link
// checked against node's URLSearchParams, pairings refused and completed under a clock the test
// moves, the paired list kept in the real store, and signed replies checked.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "orbrand_connectors/form.hpp"
#include "orbrand_engine/phone.hpp"
#include "orbrand_ipc/url.hpp"
#include "shared_support.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace phone = orbrand_engine::phone;
using shared_test::engine_log;

// Tests that run node name this path in REQUIRE_PROGRAM first.
constexpr std::string_view node = "/usr/bin/node";
const std::string id20 = "0190a5c3-0000-7000-8";  // 20 bytes

// The engine's newest line of the phone's own (or of a test's marker): a push to the phone runs
// on a thread of the notifier's and may log after the phone's line.
std::string last_line() {
  // Goes from the newest line backwards and passes over lines of other kinds. A test that logs a
  // "-- " marker first can thus tell that the phone logged nothing since: the marker itself comes
  // back. With no such line the result is empty.
  const auto lines = engine_log().lines();
  for (auto at = lines.rbegin(); at != lines.rend(); ++at) {
    std::string line = *at;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.starts_with("phone: ") || line.starts_with("-- ")) return line;
  }
  return {};
}

std::string fixture() { return (testing_support::source_dir() / "src/orbrand-engine/tests/fixtures/phone.mjs").string(); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Text after the last newline is dropped: "a\nb" gives just "a".
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The phone of the fixture, printing instead of publishing.
struct NodePhone {
  // The path handed to the fixture both for pairing and for signing; the two runs must get the
  // same one for the signature to come from the phone that was paired.
  std::string state;
  std::string id;
  std::string key;

  // The "pair" message for the link; the phone's id and key are kept.
  std::string pair(const std::string& link, const std::string& name) {
    const auto ran = testing_support::run({std::string(node), fixture(), "pair", link, name, state, "--print"});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    const auto lines = lines_of(ran.out);
    // Two lines are expected, the message and then the phone's id. With any other number the id
    // and key stay unset and the message is empty.
    if (lines.size() != 2) return {};
    id = lines[1];
    // "pair " is 5 characters, so the key starts at index 5 and ends before the next space: in
    // "pair KEY MAC name" that space is at 8, which gives 3 characters, "KEY".
    key = lines[0].substr(5, lines[0].find(' ', 5) - 5);
    return lines[0];
  }
  // "signed <id> <signature> <payload>"
  std::string sign(const std::string& payload) {
    const auto ran = testing_support::run({std::string(node), fixture(), "sign", state, payload, "--print"});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    // Takes off the last character alone, the newline, and does not trim, because spaces at the
    // end of a payload are part of what was signed.
    return ran.out.empty() ? ran.out : ran.out.substr(0, ran.out.size() - 1);
  }
};

struct Phones {
  // Members are built in the order they are declared. made() and the start time further down both
  // read the world, so it has to stay first.
  shared_test::World world;
  testing_support::ScopedEnv page{"ORBRAND_PHONE_PAGE", "https://phone.test/orbrand/phone?x=1#old"};
  // Replaced in the middle of a test to play a restart: a new state over the same store.
  std::shared_ptr<phone::PhoneState> state = made();

  // Pairing is refused while notifications are off, so every test starts with settings in place.
  Phones() { world.notifier->set_ntfy(orbrand_engine::NtfySettings{"http://127.0.0.1:9", "orbrand-topic", std::nullopt}); }

  std::shared_ptr<phone::PhoneState> made() {
    // The clock is read anew at each call, so at() moves time for states that already exist. The
    // lambda holds the clock itself and not this fixture.
    return std::make_shared<phone::PhoneState>(world.shared, [clock = world.clock] {
      return *base::Instant::from_unix(clock->load());
    });
  }
  // A new path at each call, so that two phones in one test do not share their state.
  std::string fresh_phone_state() { return (world.home.path() / ("phone" + std::to_string(++phones) + ".json")).string(); }
  // Counted from the start and not from the last move, so a test can also turn time back, as from
  // 601 to 599.
  void at(std::int64_t seconds_after_start) { world.clock->store(start + seconds_after_start); }

  // Hands a message to the state as the listener would.
  void hand(const std::string& message) {
    // Just a pairing is passed on; another kind of reply that reads well is dropped here. The
    // ASSERT leaves this function but not the test that called it.
    const auto reply = phone::read_reply(message);
    ASSERT_TRUE(reply) << message;
    if (const auto* pair = std::get_if<phone::Pair>(&*reply))
      state->paired(pair->key, pair->mac, pair->name);
  }
  std::optional<phone::Signed> check(const std::string& message) {
    const auto reply = phone::read_reply(message);
    // Points into reply, which lives until the function returns.
    const auto* signed_reply = reply ? std::get_if<phone::SignedReply>(&*reply) : nullptr;
    if (!signed_reply) {
      // Needed because many cases expect nullopt: without a failure here, a message of the wrong
      // kind would pass as a refused one.
      ADD_FAILURE() << "not a signed reply: " << message;
      return std::nullopt;
    }
    return state->check_signed(signed_reply->id, signed_reply->signature, signed_reply->payload);
  }
  // A paired node phone.
  NodePhone paired_phone(const std::string& name = "Pixel") {
    // Goes the whole way of a real pairing: a link is asked for, node answers it, and the answer
    // is handed to the state. The pairing runs on the test's clock, at whatever time that shows.
    NodePhone made{fresh_phone_state(), {}, {}};
    const auto link = MUST(state->pair()).url;
    hand(made.pair(link, name));
    return made;
  }
  std::string stored(const std::string& key) {
    // A setting that is not there reads as "<absent>", which keeps it apart from one stored as an
    // empty string.
    return MUST(world.store->lock()->setting(key)).value_or("<absent>");
  }

  // The clock's value when the fixture was built, the zero that at() counts from.
  const std::int64_t start = world.clock->load();
  int phones = 0;
};

std::string secret_of(const std::string& link) {
  const auto url = orbrand_ipc::url::parse(link);
  // The secret travels in the part after "#", as the form field p in base64url. A link without
  // that field gives an empty string.
  const auto pairs = orbrand_connectors::form::decode(url->fragment.value_or(""));
  return base::base64::decode_url(orbrand_connectors::form::first(pairs, "p").value_or("")).value_or("");
}

TEST(PhoneReplies, EachTextReadsAsItsReplyOrAsNothing) {
  using phone::PhoneReply;
  // One byte short of an id, to test the length from below.
  const std::string id19 = id20.substr(0, 19);
  struct Case {
    std::string text;
    std::optional<PhoneReply> want;
  };
  // The first word claims a text even when the rest does not fit: "approve" with a 19-byte id, or
  // with a capital A, reads as nothing and is not passed on as chat. "pairing is fun" is chat
  // because its first word is not "pair". Spaces around a name or a chat text are trimmed, and a
  // pairing whose name is blank is nothing.
  const Case cases[] = {
      {"approve " + id20, phone::Approve{id20}},
      {"  reject\t" + id20 + "\n", phone::Reject{id20}},
      {"approve " + id19, std::nullopt},
      {"Approve " + id20, std::nullopt},
      {"approve " + id20 + " now", std::nullopt},
      {"REJECT", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"pair KEY MAC  Kari's Pixel ", phone::Pair{"KEY", "MAC", "Kari's Pixel"}},
      {"pair KEY MAC", std::nullopt},
      {"pair KEY MAC  ", std::nullopt},
      {"signed ID SIG decide approve x 1 n", phone::SignedReply{"ID", "SIG", "decide approve x 1 n"}},
      {"signed ID SIG", std::nullopt},
      {" inbox manager: what is waiting? ", phone::Chat{"inbox manager: what is waiting?"}},
      {"pairing is fun", phone::Chat{"pairing is fun"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(phone::read_reply(c.text), c.want);
  }
  // parse_reply turns down a pairing message that read_reply, used above, takes.
  EXPECT_EQ(phone::parse_reply("pair KEY MAC name"), std::nullopt);
}

TEST(PhoneReplies, SignedPayloadsReadOnlyInTheirTwoForms) {
  struct Case {
    std::string payload;
    std::optional<phone::Payload> want;
  };
  // The forms are "decide approve|reject ID SECONDS NONCE" and "say SECONDS NONCE TEXT". A sign
  // before the seconds is read, but a letter after them is not, and 99999999999999999999 is
  // refused because it is above 9223372036854775807, the most 64 signed bits hold. One word too
  // many refuses a decision, so a nonce cannot hold a space.
  const Case cases[] = {
      {"decide approve " + id20 + " 1765000000 n1", phone::Payload{phone::Decide{id20, true}, 1765000000, "n1"}},
      {"decide reject " + id20 + " +5 n1", phone::Payload{phone::Decide{id20, false}, 5, "n1"}},
      {"decide reject " + id20 + " -5 n1", phone::Payload{phone::Decide{id20, false}, -5, "n1"}},
      {"say 7 n2  hello there ", phone::Payload{phone::Say{"hello there"}, 7, "n2"}},
      {"decide approve " + id20.substr(1) + " 1 n", std::nullopt},
      {"decide approve " + id20 + " 1 n m", std::nullopt},
      {"decide approve " + id20 + " 1", std::nullopt},
      {"decide maybe " + id20 + " 1 n", std::nullopt},
      {"decide approve " + id20 + " 1x n", std::nullopt},
      {"decide approve " + id20 + " 99999999999999999999 n", std::nullopt},
      {"say 7 n2    ", std::nullopt},
      {"say x n2 hi", std::nullopt},
      {"tell 7 n2 hi", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(phone::read_payload(c.payload), c.want);
  }
}

TEST(PhonePairing, TheLinkCarriesTheSettingsAsNodeFormEncodesThem) {
  REQUIRE_PROGRAM(std::string(node));
  Phones phones;
  // Chosen for characters that form encoding must change: a space, "&", "+", "#" and a letter
  // outside ASCII.
  const std::vector<std::string> servers = {"http://127.0.0.1:9", "https://ntfy.example.no/a b&c+d", "https://é.test/#x"};
  for (const auto& server : servers) {
    for (const bool token : {false, true}) {
      SCOPED_TRACE(server + (token ? " with a token" : ""));
      phones.world.notifier->set_ntfy(orbrand_engine::NtfySettings{
          server, "orbrand-Top1c", token ? std::optional<std::string>("tk_a+b c") : std::nullopt});
      const auto pairing = MUST(phones.state->pair());
      // The link holds for 600 s from the moment it was asked for.
      EXPECT_EQ(pairing.until, *base::Instant::from_unix(phones.start + 600));
      // The page's own "?x=1" is kept, while its "#old" gives way to the fields of the link.
      const std::string prefix = "https://phone.test/orbrand/phone?x=1#";
      ASSERT_TRUE(pairing.url.starts_with(prefix)) << pairing.url;
      const std::string fragment = pairing.url.substr(prefix.size());
      // Taken from the link itself, so that node encodes the same secret and the two fragments can
      // be equal.
      const std::string p = base::base64::encode_url(secret_of(pairing.url));
      // 32 bytes are 256 bits, and at 6 bits a character without padding that makes 43 characters.
      EXPECT_EQ(p.size(), 43u);
      // Sets the order of the fields to s, t, p and then k. An empty fourth argument counts as
      // false in JavaScript, so without a token there is no k at all.
      std::string script = "const pairs=[['s',process.argv[1]],['t',process.argv[2]],['p',process.argv[3]]];"
                           "if(process.argv[4])pairs.push(['k',process.argv[4]]);"
                           "process.stdout.write(new URLSearchParams(pairs).toString())";
      const auto oracle = testing_support::run(
          {std::string(node), "-e", script, server, "orbrand-Top1c", p, token ? "tk_a+b c" : ""});
      EXPECT_EQ(fragment, oracle.out);
    }
  }
  // With notifications off pair() gives an error that tells the user what to do, and no link.
  phones.world.notifier->set_ntfy(std::nullopt);
  const auto off = phones.state->pair();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().to_string(), "Turn phone notifications on first: pairing goes through them.");
}

TEST(PhonePairing, RefusedPairingsLeaveThePairingOpenForACorrectOne) {
  REQUIRE_PROGRAM(std::string(node));
  const auto key_of = [](std::string bytes) { return base::base64::encode_url(bytes); };
  // An uncompressed P-256 point is the byte 4 followed by two coordinates of 32 bytes, 65 bytes
  // together. The cases below each break one part of that form.
  std::string point(65, '\x07');
  point[0] = 4;
  std::string not_four = point;
  not_four[0] = 5;
  struct Case {
    std::string name;
    std::int64_t late;  // seconds after the request at which the bad message comes
    // Builds the bad message from the newest link, the answer to the older link and the good
    // answer, and uses whichever of them the case needs.
    std::function<std::string(const std::string& link, const std::string& older, const std::string& good)> bad;
    std::string log;
  };
  // The MAC is worked out with the link's real secret over the bad key, so it holds and the
  // refusal can come only from the check of the key.
  const auto with_key = [](const std::string& key) {
    return [key](const std::string& link, const std::string&, const std::string&) {
      return "pair " + key + " " + base::base64::encode_url(phone::pairing_mac(secret_of(link), key, "Pixel")) +
             " Pixel";
    };
  };
  const std::vector<Case> cases = {
      {"601 s late", 601, [](auto&, auto&, const std::string& good) { return good; },
       "phone: a pairing that does not hold was refused"},
      {"the older link's secret", 0, [](auto&, const std::string& older, auto&) { return older; },
       "phone: a pairing that does not hold was refused"},
      {"a MAC that is not base64url", 0,
       [](auto&, auto&, const std::string& good) {
         // Finds the spaces around the third word and swaps the MAC between them for text with "+"
         // and "/", which base64url does not use.
         auto parts = good;
         const auto first = parts.find(' ', 5);
         const auto second = parts.find(' ', first + 1);
         return parts.replace(first + 1, second - first - 1, "not+base64/");
       },
       "phone: a pairing that does not hold was refused"},
      {"a 64-byte key", 0, with_key(key_of(point.substr(0, 64))), "phone: the pairing's key is not an uncompressed P-256 key"},
      {"a 66-byte key", 0, with_key(key_of(point + "x")), "phone: the pairing's key is not an uncompressed P-256 key"},
      {"a compressed key", 0, with_key(key_of("\x02" + point.substr(1, 32))),
       "phone: the pairing's key is not an uncompressed P-256 key"},
      {"65 bytes not starting with 4", 0, with_key(key_of(not_four)),
       "phone: the pairing's key is not an uncompressed P-256 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phones phones;
    NodePhone older_phone{phones.fresh_phone_state(), {}, {}};
    // Asked for before the newest link, whose secret takes its place; an answer to this one is
    // what the second case sends.
    const std::string older = older_phone.pair(MUST(phones.state->pair()).url, "Pixel");
    const std::string link = MUST(phones.state->pair()).url;
    NodePhone good_phone{phones.fresh_phone_state(), {}, {}};
    const std::string good = good_phone.pair(link, "Pixel");
    phones.at(c.late);
    phones.hand(c.bad(link, older, good));
    EXPECT_EQ(last_line(), c.log);
    // A refused pairing must leave nothing in the store.
    EXPECT_EQ(phones.stored("phone_keys"), "<absent>");
    // One second inside the 600. For the late case this turns the clock back, which shows that the
    // late answer was refused without closing the pairing.
    phones.at(599);
    phones.hand(good);
    EXPECT_EQ(last_line(), "phone: paired «Pixel»");
    EXPECT_EQ(phones.state->phones().size(), 1u);
  }
}

TEST(PhonePairing, APairingIsKeptOnceAndAnnouncedAndPushed) {
  REQUIRE_PROGRAM(std::string(node));
  Phones phones;
  // Subscribed before anything happens, so that the count of events below covers the refused
  // pairing as well.
  auto events = phones.world.shared->channels().events.subscribe();

  // No link has been asked for yet, so this is turned away before its made-up key and MAC could
  // matter.
  phones.state->paired("k", "m", "Pixel");
  EXPECT_TRUE(engine_log().logged("phone: a pairing came, but none was asked for"));

  NodePhone first{phones.fresh_phone_state(), {}, {}};
  const std::string link = MUST(phones.state->pair()).url;
  const std::string message = first.pair(link, "Pixel");
  // Moves the clock so that paired_at can be told from the time the link was asked for.
  phones.at(10);
  phones.hand(message);
  EXPECT_TRUE(phones.world.notifier->paired().load());
  const auto kept = MUST(base::json::read<std::vector<phone::PhoneKey>>(phones.stored("phone_keys")));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, first.id);
  EXPECT_EQ(kept[0].key, first.key);
  EXPECT_EQ(kept[0].paired_at, *base::Instant::from_unix(phones.start + 10));
  EXPECT_EQ(phones.world.sent().back(),
            (orbrand_engine::Notification{"Orbrand",
                                          "«Pixel» is paired: decisions from the phone are signed from now on. Press "
                                          "Open in a notification to decide.",
                                          std::nullopt}));
  const auto announced = shared_test::drain(events);
  // One event in all: the refused pairing above announced nothing.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], orbrand_ipc::Event(orbrand_ipc::Event::Phones{phone::phones_of(kept)}));

  // The same good message again: nothing is pending any more.
  phones.hand(message);
  EXPECT_TRUE(engine_log().logged("phone: a pairing came, but none was asked for"));

  // A second phone, then the first key again under another, long name: one entry, moved last.
  NodePhone second{phones.fresh_phone_state(), {}, {}};
  phones.hand(second.pair(MUST(phones.state->pair()).url, "Tablet"));
  // Longer than the 60 characters that are kept.
  const std::string eighty(80, 'n');
  const std::string again = MUST(phones.state->pair()).url;
  // The test has both the secret and the first phone's key, so it can make this message without
  // node. The MAC covers all 80 characters of the name, though 60 are stored.
  const std::string mac = base::base64::encode_url(phone::pairing_mac(secret_of(again), first.key, eighty));
  phones.hand("pair " + first.key + " " + mac + " " + eighty);
  const auto listed = phones.state->phones();
  // Two and not three: a key that is already known replaces its entry instead of adding one.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "Tablet");
  EXPECT_EQ(listed[1].id, first.id);
  EXPECT_EQ(listed[1].name, std::string(60, 'n'));
}

TEST(PhoneKeys, AnUnreadableListKeepsTheDoorShutUntilANewPairing) {
  REQUIRE_PROGRAM(std::string(node));
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    bool paired;
  };
  // The last field is what the notifier's paired flag should say after load(). A list that cannot
  // be read counts as paired although no phone is listed, while an absent one does not.
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"an entry without paired_at", R"([{"id":"0011223344556677","name":"P","key":"k"}])", true},
      {"not JSON", "[{", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phones phones;
    // Storing nullopt leaves the setting absent.
    MUST(phones.world.store->lock()->set_setting("phone_keys", c.stored));
    // A marker for last_line(): in the absent case load() should log nothing, and this line is
    // then the newest one found.
    spdlog::get("orbrand_engine")->info("-- {} --", c.name);
    phones.state->load();
    EXPECT_EQ(phones.world.notifier->paired().load(), c.paired);
    EXPECT_EQ(last_line().starts_with("phone: the paired phones cannot be read: "), c.paired)
        << last_line();
    EXPECT_TRUE(phones.state->phones().empty());
    // A new pairing writes a list of its own over the unreadable text, so exactly one phone is
    // listed afterwards.
    const auto pixel = phones.paired_phone();
    EXPECT_EQ(phones.state->phones().size(), 1u);
    EXPECT_TRUE(phones.world.notifier->paired().load());
    // Removing an id that is not in the list is an error and not a quiet success.
    const auto gone = phones.state->remove("ffffffffffffffff");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().to_string(), "no phone ffffffffffffffff");
    // The result is the list of phones that are left. When the last one goes the setting itself
    // goes too, instead of holding an empty list, and the paired flag falls.
    EXPECT_TRUE(MUST(phones.state->remove(pixel.id)).empty());
    EXPECT_EQ(phones.stored("phone_keys"), "<absent>");
    EXPECT_FALSE(phones.world.notifier->paired().load());
    EXPECT_TRUE(engine_log().logged("phone: no phone is paired; the buttons are back"));
  }
}

// r‖s as DER, the form Web Crypto never sends.
std::string der_signature(const std::string& fixed) {
  // The argument must hold 64 bytes: r in the first 32 and s in the next 32.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  const auto* bytes = reinterpret_cast<const unsigned char*>(fixed.data());
  // set0 takes over both numbers, so freeing sig below frees them as well and they must not be
  // freed on their own.
  ECDSA_SIG_set0(sig, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself. It has to be given back with OPENSSL_free,
  // after the bytes are copied out.
  const int length = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

TEST(PhoneSigned, OnlyAHoldingFreshSignedReplyCountsAndOnlyOnce) {
  REQUIRE_PROGRAM(std::string(node));
  Phones phones;
  auto pixel = phones.paired_phone("Pixel");
  auto tablet = phones.paired_phone("Tablet");
  const std::int64_t now = phones.start;
  const auto t = [&](std::int64_t off) { return std::to_string(now + off); };
  // The nonce alone makes two decisions of the same moment differ; the offset moves the time that
  // is signed, not the clock.
  const auto decide = [&](const std::string& nonce, std::int64_t off = 0) {
    return "decide approve " + id20 + " " + t(off) + " " + nonce;
  };
  const auto spoil_bit = [](const std::string& message) {
    // The signature is the third word: one bit of its first character changes.
    std::string out = message;
    // "signed " is 7 characters, so the first space found from there ends the id and the character
    // after it opens the signature. An "A" becomes "B" and anything else becomes "A", so the
    // character is sure to change.
    const auto at = out.find(' ', 7) + 1;
    out[at] = out[at] == 'A' ? 'B' : 'A';
    return out;
  };
  const auto as_der = [](const std::string& message) {
    const auto first = message.find(' ', 7);
    const auto second = message.find(' ', first + 1);
    // Cuts out the signature alone and puts it back in DER, with the id and payload untouched, so
    // that the form of the signature is all that differs.
    const auto fixed = base::base64::decode_url(message.substr(first + 1, second - first - 1)).value_or("");
    return message.substr(0, first + 1) + base::base64::encode_url(der_signature(fixed)) + message.substr(second);
  };
  struct Case {
    std::string name;
    std::string message;
    std::optional<phone::Signed> want;
    std::string log;
  };
  // The order counts: "the same again" needs the good decision taken before it. A nonce is used up
  // for one phone, so the tablet may send n1 too. Times up to 600 s either way are taken and 601 s
  // is not. In the last case, 23 is the 7 characters of "signed " plus a 16-character id, so just
  // the id is swapped.
  const std::vector<Case> cases = {
      {"a good decision", pixel.sign(decide("n1")), phone::Decide{id20, true}, ""},
      {"the same again", pixel.sign(decide("n1")), std::nullopt, "phone: a signed reply sent again was refused"},
      {"another phone, the same nonce", tablet.sign(decide("n1")), phone::Decide{id20, true}, ""},
      {"600 s old", pixel.sign(decide("n2", -600)), phone::Decide{id20, true}, ""},
      {"600 s ahead", pixel.sign(decide("n3", 600)), phone::Decide{id20, true}, ""},
      {"601 s old", pixel.sign(decide("n4", -601)), std::nullopt, "phone: a signed reply too old or too new was refused"},
      {"601 s ahead", pixel.sign(decide("n5", 601)), std::nullopt, "phone: a signed reply too old or too new was refused"},
      {"a say", pixel.sign("say " + t(0) + " n6  what is waiting? "), phone::Say{"what is waiting?"}, ""},
      {"one changed bit", spoil_bit(pixel.sign(decide("n7"))), std::nullopt,
       "phone: a signature that does not hold was refused"},
      {"a DER signature", as_der(pixel.sign(decide("n8"))), std::nullopt,
       "phone: a signature that does not hold was refused"},
      {"a 19-byte id", pixel.sign("decide approve " + id20.substr(1) + " " + t(0) + " n9"), std::nullopt,
       "phone: a signed reply that does not read was refused"},
      {"a nonce with a space", pixel.sign(decide("n a")), std::nullopt,
       "phone: a signed reply that does not read was refused"},
      {"a say of spaces", pixel.sign("say " + t(0) + " n10    "), std::nullopt,
       "phone: a signed reply that does not read was refused"},
      {"another first word", pixel.sign("decline " + t(0) + " n11"), std::nullopt,
       "phone: a signed reply that does not read was refused"},
      {"a key never paired", "signed 0011223344556677" + pixel.sign(decide("n12")).substr(23), std::nullopt,
       "phone: signed by a key that is not paired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Marks where the case begins, so that last_line() cannot return a line of the case before it.
    spdlog::get("orbrand_engine")->info("-- {} --", c.name);
    EXPECT_EQ(phones.check(c.message), c.want);
    // A reply that is taken logs nothing of the phone's own, and then the marker is still the
    // newest line.
    EXPECT_EQ(last_line(), c.log.empty() ? "-- " + c.name + " --" : c.log);
  }

  // The nonces outlive a restart, as a listener replaying the topic from "all" needs.
  const std::string replayed = pixel.sign(decide("n13"));
  EXPECT_TRUE(phones.check(replayed));
  phones.state = phones.made();
  // Brings the paired phones and the used nonces back from the store; the reply below is refused
  // as a repeat, not as coming from an unknown key.
  phones.state->load();
  EXPECT_EQ(phones.check(replayed), std::nullopt);
  EXPECT_EQ(last_line(), "phone: a signed reply sent again was refused");

  // A removed phone's replies are refused.
  MUST(phones.state->remove(pixel.id));
  // The signature is as good as before, but the phone's key has left the list.
  EXPECT_EQ(phones.check(pixel.sign(decide("n14"))), std::nullopt);
  EXPECT_EQ(last_line(), "phone: signed by a key that is not paired");

  // Nonces older than 1200 s are forgotten when the next one is kept.
  phones.at(1201);
  // The tablet's n1 was taken at the start and is now 1201 s old, so it goes. The 1200 s match the
  // 600 s allowed either way: a reply dated 600 s ahead still passes the age check 1200 s after it
  // was taken, and a nonce forgotten sooner would let it count twice.
  EXPECT_TRUE(phones.check(tablet.sign("decide reject " + id20 + " " + t(1201) + " n15")));
  const auto nonces = MUST(base::json::read<std::map<std::string, std::int64_t>>(phones.stored("phone_nonces")));
  // The keys are the phone's id, a colon and the nonce, which is how the same nonce from two
  // phones stays apart.
  EXPECT_EQ(nonces, (std::map<std::string, std::int64_t>{{tablet.id + ":n15", now + 1201}}));
}

TEST(PhoneChat, TheSwitchIsTheSetting) {
  Phones phones;
  // nullopt asks without changing anything, and with nothing stored the answer is off.
  EXPECT_FALSE(MUST(phones.state->chat(std::nullopt)));
  EXPECT_TRUE(MUST(phones.state->chat(true)));
  EXPECT_EQ(phones.stored("phone_chat"), "1");
  EXPECT_TRUE(MUST(phones.state->chat(std::nullopt)));
  // Turning it off removes the setting instead of storing a "0", so off and never set look the
  // same in the store.
  EXPECT_FALSE(MUST(phones.state->chat(false)));
  EXPECT_EQ(phones.stored("phone_chat"), "<absent>");
}

}  // namespace
