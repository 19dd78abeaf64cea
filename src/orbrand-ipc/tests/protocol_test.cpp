// The wire model: golden lines, the writers' rules and round trips of every kind.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orbrand_ipc/protocol.hpp"
#include "protocol_fixtures.hpp"

namespace {

using namespace orbrand_ipc;
using namespace protocol_test;

// The create_routine case in the writer table spells out this same schedule inside its expected
// params, so the two texts have to change together. An unreadable schedule makes value() fail
// here, before a line is compared.
tavik_core::orchestration::Schedule daily_schedule() {
  return base::json::read<tavik_core::orchestration::Schedule>(R"({"kind":"daily","time":"08:00","tz":"Europe/Oslo"})")
      .value();
}

// All twelve recipe keys are given here in the order in which the writer puts them. The import_bot
// case expects this text back unchanged inside its params, so a key that is added, dropped or
// moved here must be changed there too.
recipe::Recipe sample_recipe() {
  return recipe::Recipe::parse(R"({"orbrand_recipe":1,"name":"Post","role":"Answers mail","instructions":"Be brief.",)"
                               R"("agent":"claude","model":null,"policy":{"rules":[]},"run_token_budget":null,)"
                               R"("daily_budget_usd":2.5,"browser_domains":[],"delegates":false,"routines":[]})")
      .value();
}

// Each line reads, and is written again byte for byte.
void expect_requests_round_trip(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // The reader takes a line without its line feed while the writer ends its line with one. That
    // is why the feed is stripped for reading but the comparison below uses the whole golden line.
    auto read = read_client_message(without_line_feed(lines[i]));
    // A fatal assertion leaves this helper, not the test that called it. After an unreadable line
    // the rest of the list is skipped, and the caller goes on with its own checks.
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    // encode returns a result that can hold an error, as the refusal test further down shows, so
    // it is unwrapped with value(). The server's writer returns the string itself.
    EXPECT_EQ(encode(*read).value(), lines[i]);
  }
}

// Replies and events share one reader and one writer, so the same helper serves both kinds of file
// and even a list that mixes them.
void expect_messages_round_trip(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto read = read_server_message(without_line_feed(lines[i]));
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(write_server_message(*read), lines[i]);
  }
}

// The kind named by each line, in the file's order, and the ids counting up from 1.
std::vector<std::string> kinds_in_order(const std::vector<std::string>& lines, bool requests) {
  std::vector<std::string> kinds;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (requests) {
      auto read = read_client_message(without_line_feed(lines[i]));
      // ASSERT cannot be used in a function that returns a value. An empty list does the same
      // work: distinct() then gives 0, and the caller's comparison with the expected count fails.
      if (!read.ok()) return {};
      // Ids are the line's position plus one: the third request, at index 2, must have id 3. A
      // line inserted in the middle of a golden file therefore means renumbering those after it.
      EXPECT_EQ(read->id, i + 1);
      kinds.emplace_back(read->request.method());
    } else {
      auto read = read_server_message(without_line_feed(lines[i]));
      if (!read.ok()) return {};
      if (const auto* reply = std::get_if<Reply>(&*read)) {
        EXPECT_EQ(reply->id, i + 1);
        // A reply that carries no result has no type to name, so it counts as the empty kind. Two
        // such lines would collapse into one in distinct() and bring the count below the number of
        // lines.
        kinds.emplace_back(reply->result ? reply->result->type() : "");
      } else {
        // A server message that is not a Reply must be an Event, or std::get throws. Events carry
        // no message id, so there is no number to check here.
        kinds.emplace_back(std::get<Event>(*read).name());
      }
    }
  }
  return kinds;
}

// The list is taken by value because it is sorted here. std::unique drops just neighbouring
// repeats, so the sort has to come first: {"b","a","b"} becomes {"a","b","b"}, and the distance to
// the new end is 2.
std::size_t distinct(std::vector<std::string> kinds) {
  std::sort(kinds.begin(), kinds.end());
  return static_cast<std::size_t>(std::unique(kinds.begin(), kinds.end()) - kinds.begin());
}

TEST(ProtocolGolden, RequestLinesReadAndAreWrittenAgainByteForByte) {
  const auto lines = golden_lines("requests.jsonl");
  // This must be fatal, since lines[0] and lines[2] are read below without a bounds check.
  ASSERT_EQ(lines.size(), 77u);
  expect_requests_round_trip(lines);
  // 77 lines with 77 different kinds means that no method appears twice. A new request kind needs
  // a golden line of its own, and both numbers go up by one.
  EXPECT_EQ(distinct(kinds_in_order(lines, true)), 77u);
  EXPECT_EQ(lines[0], "{\"id\":1,\"method\":\"hello\",\"params\":{\"version\":1}}\n");
  // A request without parameters has no params key at all, neither null nor an empty object.
  EXPECT_EQ(lines[2], "{\"id\":3,\"method\":\"list_bots\"}\n");
}

TEST(ProtocolGolden, ReplyLinesReadAndAreWrittenAgainByteForByte) {
  const auto lines = golden_lines("replies.jsonl");
  ASSERT_EQ(lines.size(), 43u);
  expect_messages_round_trip(lines);
  EXPECT_EQ(distinct(kinds_in_order(lines, false)), 43u);
  // The search text includes the quote that closes the type, so asking for "ok" cannot stop at a
  // longer type that starts with the same letters. When nothing matches, the empty string comes
  // back; it contains none of the wanted pieces, so the checks below fail instead of passing by
  // accident.
  const auto line_of = [&](std::string_view type) {
    for (const auto& line : lines) {
      if (line.find("\"result\":{\"type\":\"" + std::string(type) + "\"") != std::string::npos) return line;
    }
    return std::string();
  };
  EXPECT_EQ(line_of("ok"), "{\"kind\":\"reply\",\"id\":2,\"result\":{\"type\":\"ok\"}}\n");
  EXPECT_EQ(line_of("ntfy"), "{\"kind\":\"reply\",\"id\":42,\"result\":{\"type\":\"ntfy\",\"data\":"
                             "{\"server\":null,\"topic\":null}}}\n");
  EXPECT_NE(line_of("proof").find("{\"pdf\":\"/Users/ann/Orbrand/Proof/p.pdf\",\"json\":"), std::string::npos);
  EXPECT_NE(line_of("local_model").find("{\"available\":false,\"on\":true}"), std::string::npos);
  // A pair is written as an array of two, and an outcome as an object with the single key Ok or
  // Err. The order of the checks is kept because they form a list, not an object keyed by name.
  EXPECT_NE(line_of("checked").find("[[\"Gmail\",{\"Ok\":\"ok (3 mails in the inbox in the last day)\"}],"
                                    "[\"Calendar\",{\"Err\":\"no access\"}]]"),
            std::string::npos);
  // The fraction keeps its trailing zero: a quarter of a second is .250 and not .25.
  EXPECT_NE(line_of("phone_pairing").find("\"until\":\"2025-03-01T10:10:00.250Z\""), std::string::npos);
}

TEST(ProtocolGolden, EventLinesReadAndAreWrittenAgainByteForByte) {
  const auto lines = golden_lines("events.jsonl");
  ASSERT_EQ(lines.size(), 16u);
  expect_messages_round_trip(lines);
  EXPECT_EQ(distinct(kinds_in_order(lines, false)), 16u);
  // The id in this line belongs to the deleted routine. It is not a message number as in a reply,
  // which is why it is a string.
  EXPECT_EQ(lines[7], "{\"kind\":\"event\",\"event\":\"routine_deleted\",\"id\":\"0190a5c4-0000-7000-8000-000000000001\","
                      "\"bot\":\"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d\"}\n");
  EXPECT_EQ(lines[4], "{\"kind\":\"event\",\"event\":\"delta\",\"bot\":\"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d\","
                      "\"text\":\"Hel\\\"lo\u2028\"}\n");
}

// Every kind with no optional part: the defaults are left out or written as the rules say, and
// read back as the same.
TEST(ProtocolGolden, BareLinesReadAndAreWrittenAgainByteForByte) {
  const auto requests = golden_lines("bare_requests.jsonl");
  ASSERT_EQ(requests.size(), 77u);
  expect_requests_round_trip(requests);
  const auto replies = golden_lines("bare_replies.jsonl");
  ASSERT_EQ(replies.size(), 43u);
  expect_messages_round_trip(replies);
  const auto events = golden_lines("bare_events.jsonl");
  ASSERT_EQ(events.size(), 16u);
  expect_messages_round_trip(events);
  // The one reply whose golden line is bare has a full twin.
  expect_messages_round_trip({"{\"kind\":\"reply\",\"id\":42,\"result\":{\"type\":\"ntfy\",\"data\":"
                              "{\"server\":\"https://ntfy.sh\",\"topic\":\"orbrand-abc\"}}}\n"});
}

// A list of proposals that left waiting ones out carries their whole number beside its list,
// where a reader that does not know the key skips it; a whole list is written as always.
TEST(ProtocolGolden, AListThatLeftProposalsOutCarriesTheirCount) {
  const std::string line = "{\"kind\":\"reply\",\"id\":6,\"result\":{\"type\":\"actions\",\"data\":[],\"pending\":5000}}\n";
  expect_messages_round_trip({line});
  const auto read = read_server_message(without_line_feed(line)).value();
  // The round trip shows that the text survives; this shows that the number is read into the field
  // beside the list, and that an empty list can still report 5000 waiting.
  EXPECT_EQ(std::get<Reply>(read).result, Response(Response::Actions{{}, 5000}));
  EXPECT_EQ(write_server_message(Reply{6, Response::Actions{{}, std::nullopt}, std::nullopt}),
            "{\"kind\":\"reply\",\"id\":6,\"result\":{\"type\":\"actions\",\"data\":[]}}\n");
}

// A bots reply written one bot at a time is the line written from the whole list: the golden
// lists, and one of many MB whose line outgrows its room many times over (escapes and control
// characters in the texts).
TEST(ProtocolGolden, ABotsReplyWrittenOneBotAtATimeIsTheWholeListsLine) {
  std::vector<Reply> replies;
  for (const auto& file : {"bare_replies.jsonl", "full_replies.jsonl"}) {
    // The bots reply is the third line of both files, hence index 2. If the files are reordered,
    // std::get on the result throws below.
    const auto read = read_server_message(without_line_feed(golden_lines(file)[2])).value();
    replies.push_back(std::get<Reply>(read));
  }
  // The full file is read last, so replies.back() is its bots reply. Its last bot is copied as the
  // template for the large list, which keeps the other fields filled in.
  Bot sample = std::get<Response::Bots>(*replies.back().result).data.back();
  std::string text;
  while (text.size() < 20 * 1024) text += "Line \"one\"\nBl\u00e5b\u00e6r\t\x01 \\ ";
  Response::Bots many;
  // 400 bots with at least 20 KB of instructions come to about 8 MB before escaping, which makes
  // the writer grow its room repeatedly.
  for (int i = 0; i < 400; ++i) {
    sample.name = "Bot " + std::to_string(i);
    // Cutting 0 to 6 bytes varies what the text ends with, such as a backslash, a control
    // character or a tab. Six is as far as it can go: the bytes removed are all ASCII, and the
    // text then ends in a whole æ. A seventh byte would split that character and leave invalid
    // UTF-8.
    sample.instructions = text.substr(0, text.size() - static_cast<std::size_t>(i % 7));
    many.data.push_back(sample);
  }
  replies.push_back(Reply{987654321, Response(std::move(many)), std::nullopt});
  for (const Reply& reply : replies) {
    const auto& bots = std::get<Response::Bots>(*reply.result).data;
    SCOPED_TRACE(bots.size());
    const std::string whole = write_server_message(reply);
    // Written whole, and written in parts taken as they pass a size (after each bot, and past
    // 100 KB), the parts joined.
    for (const std::size_t part : {std::size_t{0}, std::size_t{1}, std::size_t{100'000}}) {
      SCOPED_TRACE(part);
      // finish() is called on an rvalue and uses the line up, so each part size starts from a new
      // one with the same reply id.
      BotsReplyLine line(reply.id);
      std::string streamed;
      for (const Bot& bot : bots) {
        line.add(bot);
        // Part 0 never takes anything, so the whole line comes from finish(). Part 1 takes after
        // every bot, and 100,000 takes whenever that much has gathered. Parts must be joined in
        // the order they are taken.
        if (part > 0 && line.size() >= part) streamed += line.take_part();
      }
      // The closing of the list and of the reply comes from finish(), so it is needed even when
      // the last part was taken just before.
      streamed += std::move(line).finish();
      // EXPECT_EQ would print both strings when they differ, which here can mean many megabytes of
      // output.
      EXPECT_TRUE(streamed == whole);
    }
  }
}

// Which keys a writer leaves out and which it writes as null, in one table.
TEST(ProtocolWriter, LeavesOutOnlyTheKeysMeantToBeLeftOut) {
  // Setting a field to an empty optional is not the same as leaving it alone. The untouched patch
  // in the table omits model, run_token_budget, daily_budget_usd and mail_alias; this one writes
  // the four as null, which is how a stored value is cleared.
  BotPatch clear;
  clear.model = std::optional<std::string>();
  clear.run_token_budget = std::optional<std::uint64_t>();
  clear.daily_budget_usd = std::optional<double>();
  clear.mail_alias = std::optional<std::string>();
  struct Case {
    std::string_view name;
    Request request;
    std::string_view params;  // "" for no params key at all
  };
  // Three forms of "nothing" have to stay apart: a missing key, a null, and an empty object. A
  // zero is none of them: WaitingTimes{0, {}} still writes remind_hours, and Items writes limit 0.
  // The patch's other ten keys are null when unchanged, so null means "no change" there but
  // "clear" for the four.
  const Case cases[] = {
      {"decide leaves at and via out", Request::Decide{"a1", true, {}, {}, {}},
       R"({"action":"a1","approve":true,"payload":null})"},
      {"send leaves empty files out", Request::Send{"b1", "hi", {}}, R"({"bot":"b1","text":"hi"})"},
      {"send writes one file as a list", Request::Send{"b1", "hi", {"/tmp/a b.pdf"}},
       R"({"bot":"b1","text":"hi","files":["/tmp/a b.pdf"]})"},
      {"waiting_times writes an empty object", Request::WaitingTimes{}, "{}"},
      {"waiting_times writes the given key only", Request::WaitingTimes{0, {}}, R"({"remind_hours":0})"},
      {"an unchanged patch is empty", Request::UpdateBot{"b1", {}},
       R"({"id":"b1","patch":{"name":null,"role":null,"instructions":null,"policy":null,"browser_domains":null,)"
       R"("agent":null,"delegates":null,"rehearsal":null,"confidential":null,"redact_ids":null}})"},
      {"a clearing patch writes the four as null", Request::UpdateBot{"b1", clear},
       R"({"id":"b1","patch":{"name":null,"role":null,"instructions":null,"model":null,"policy":null,)"
       R"("run_token_budget":null,"daily_budget_usd":null,"browser_domains":null,"agent":null,"delegates":null,)"
       R"("rehearsal":null,"mail_alias":null,"confidential":null,"redact_ids":null}})"},
      {"switches write on as null", Request::PhoneChat{}, R"({"on":null})"},
      {"keep_awake", Request::KeepAwake{}, R"({"on":null})"},
      {"x_premium", Request::XPremium{}, R"({"on":null})"},
      {"local_model", Request::LocalModel{}, R"({"on":null})"},
      {"mastodon_server writes server as null", Request::MastodonServer{}, R"({"server":null})"},
      {"ntfy writes enable then server", Request::Ntfy{}, R"({"enable":null,"server":null})"},
      {"proof writes its four", Request::Proof{}, R"({"action":null,"bot":null,"from":null,"to":null})"},
      {"routines writes bot as null", Request::Routines{}, R"({"bot":null})"},
      {"actions writes bot as null", Request::Actions{{}, false}, R"({"bot":null,"all":false})"},
      {"create_bot writes agent and model as null", Request::CreateBot{{"Ada", "r", "i", {}, {}}},
       R"({"name":"Ada","role":"r","instructions":"i","agent":null,"model":null})"},
      {"cases always writes all", Request::Cases{}, R"({"all":false})"},
      {"install_pack always writes rehearsal", Request::InstallPack{"{}", true}, R"({"pack":"{}","rehearsal":true})"},
      {"import_bot always writes rehearsal", Request::ImportBot{sample_recipe(), true},
       R"({"recipe":{"orbrand_recipe":1,"name":"Post","role":"Answers mail","instructions":"Be brief.",)"
       R"("agent":"claude","model":null,"policy":{"rules":[]},"run_token_budget":null,"daily_budget_usd":2.5,)"
       R"("browser_domains":[],"delegates":false,"routines":[]},"rehearsal":true})"},
      {"items writes before as null", Request::Items{"b1", {}, 0}, R"({"bot":"b1","before":null,"limit":0})"},
      {"replay writes instructions and model as null", Request::Replay{"r1", {}, {}},
       R"({"of":"r1","instructions":null,"model":null})"},
      {"update_case writes its four as null", Request::UpdateCase{"c1", {}, {}, {}, {}},
       R"({"id":"c1","status":null,"add_member":null,"remove_member":null,"note":null})"},
      {"save_memory writes id as null", Request::SaveMemory{"b1", {}, "t"}, R"({"bot":"b1","id":null,"text":"t"})"},
      {"create_routine writes condition as null", Request::CreateRoutine{"b1", "n", "p", daily_schedule(), {}},
       R"({"bot":"b1","name":"n","prompt":"p","schedule":{"kind":"daily","time":"08:00","tz":"Europe/Oslo"},)"
       R"("condition":null})"},
      {"a key's text is written as null", Request::Browser{"b1", browser_command::Key{"Enter", {}, 0}},
       R"({"bot":"b1","command":{"do":"key","key":"Enter","text":null,"modifiers":0}})"},
      {"back is its name alone", Request::Browser{"b1", browser_command::Back{}},
       R"({"bot":"b1","command":{"do":"back"}})"},
      {"packs has no params", Request::Packs{}, ""},
      {"check_packs has no params", Request::CheckPacks{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty params stand for no key at all, while the two characters {} are written out as an
    // empty object. That is how packs and waiting_times differ in the wanted line.
    const std::string params = c.params.empty() ? "" : ",\"params\":" + std::string(c.params);
    const std::string want = "{\"id\":9,\"method\":\"" + std::string(c.request.method()) + "\"" + params + "}\n";
    EXPECT_EQ(encode({9, c.request}).value(), want);
  }
}

TEST(ProtocolWriter, ServerLinesPutResultBeforeErrorAndSkipAnAbsentOne) {
  struct Case {
    std::string_view name;
    Reply reply;
    std::string_view want;
  };
  // The largest 64-bit id must come out in full digits, not rounded through a double. In the raw
  // strings \n and \" are two characters each, the escaped form on the wire. A result whose own
  // value is absent is still a result: mastodon_server keeps its data key, with null.
  const Case cases[] = {
      {"both", {5, Response::Spoken{"hi"}, "no bot b1"},
       R"({"kind":"reply","id":5,"result":{"type":"spoken","data":"hi"},"error":"no bot b1"})"},
      {"error only", {5, {}, "line\nfeed \"q\" \t"}, R"({"kind":"reply","id":5,"error":"line\nfeed \"q\" \t"})"},
      {"neither", {18446744073709551615u, {}, {}}, R"({"kind":"reply","id":18446744073709551615})"},
      {"no server", {5, Response::MastodonServer{}, {}},
       R"({"kind":"reply","id":5,"result":{"type":"mastodon_server","data":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_server_message(c.reply), std::string(c.want) + "\n");
  }
}

TEST(ProtocolWriter, PairingTimesEndInZWithWholeGroupsOfFractionDigits) {
  // Offsets are converted to UTC, so 12:10 at +02:00 becomes 10:10Z. Fractions are padded to 3, 6
  // or 9 digits: .5 becomes .500, and .000250 keeps six. A time on the whole second gets no
  // fraction.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2025-03-01T10:10:00Z", "2025-03-01T10:10:00Z"},
      {"2025-03-01T12:10:00.5+02:00", "2025-03-01T10:10:00.500Z"},
      {"2025-03-01T10:10:00.000250Z", "2025-03-01T10:10:00.000250Z"},
      {"2025-03-01T10:10:00.123456789Z", "2025-03-01T10:10:00.123456789Z"},
  };
  for (const auto& [given, want] : cases) {
    SCOPED_TRACE(given);
    const std::string line = write_server_message(reply(1, Response::PhonePairing{"u", at(given)}));
    EXPECT_NE(line.find("\"until\":\"" + std::string(want) + "\""), std::string::npos) << line;
  }
}

TEST(ProtocolWriter, RefusesRequestsThatHaveNoFaithfulLine) {
  BotPatch patch;
  patch.daily_budget_usd = std::optional<double>(std::numeric_limits<double>::quiet_NaN());
  // JSON has no NaN or infinity, and a line must be UTF-8, which the byte 0xff is not. The values
  // sit at different depths: in a patch, in a browser command, in a free payload and in the second
  // of two files, where one bad path refuses the whole request.
  const ClientMessage refused[] = {
      {1, Request::UpdateBot{"b1", patch}},
      {2, Request::Browser{"b1", browser_command::Mouse{"mouseMoved", std::numeric_limits<double>::infinity(), 0, "", 0, 0, 0}}},
      {3, Request::Decide{"a1", true, base::json::Value(std::numeric_limits<double>::quiet_NaN()), {}, {}}},
      {4, Request::Send{"b1", "hi", {"/tmp/ok.pdf", std::string("/tmp/\xff.pdf")}}},
  };
  for (const auto& m : refused) {
    SCOPED_TRACE(m.id);
    auto line = encode(m);
    // This is fatal because error() below is meaningful only for a result that failed.
    ASSERT_FALSE(line.ok());
    // All four give the same text, so the message does not tell a caller which field was at fault.
    EXPECT_EQ(line.error().to_string(), "protocol types serialize");
  }
  // The server's writer keeps going: its lines are built by the daemon from its own values.
  EXPECT_EQ(write_server_message(reply(1, Response::Stats{{{"claude", "", 0, 0, 0, std::nan(""), 0, 0, 0, 0}}})),
            R"({"kind":"reply","id":1,"result":{"type":"stats","data":[{"agent":"claude","model":"","runs":0,)"
            R"("completed":0,"untouched":0,"cost_usd":null,"proposals":0,"approved_unchanged":0,)"
            R"("approved_edited":0,"rejected":0}]}})"
            "\n");
}

TEST(ProtocolRoundTrip, AnEventIsWrittenOnceForEverySubscriber) {
  const auto line = write_event(Event::Delta{"b1", "Hel"});
  // write_event's result has to be dereferenced to reach the text, unlike the plain string from
  // write_server_message. The line feed is already part of it, so a sender adds nothing.
  EXPECT_EQ(*line, "{\"kind\":\"event\",\"event\":\"delta\",\"bot\":\"b1\",\"text\":\"Hel\"}\n");
}

}  // namespace
