// The connector interface's defaults and the records that cross it.

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "orbrand_connectors/accounts.hpp"
#include "orbrand_connectors/connector.hpp"
#include "testing/must.hpp"

namespace {

using base::json::Value;
using orbrand_connectors::ActionClass;
using orbrand_connectors::Connector;
using orbrand_connectors::Outcome;
using orbrand_connectors::ToolSpec;

Value json(std::string_view text) { return MUST(Value::parse(text)); }

// Only the five operations every connector must have; everything else is the interface's.
class Bare final : public Connector {
 public:
  // Takes a whole Result, so the same class can stand for a connector whose call succeeds and for
  // one whose call fails.
  explicit Bare(base::Result<Outcome> answer) : answer_(std::move(answer)) {}
  std::string_view id() const override { return "bare"; }
  std::string label() const override { return "Bare"; }
  std::vector<ToolSpec> tools() const override { return {{"bare_note", "Notes", json(R"({"type":"object"})"), ActionClass::Send}}; }
  base::Result<Outcome> call(std::string_view, std::string_view, const Value&) const override { return answer_; }
  // The title is built from the tool and the dumped arguments, so it shows whether title_offline
  // passed both on unchanged.
  orbrand_ipc::Proposal describe(std::string_view, std::string_view tool, const Value& args) const override {
    orbrand_ipc::Proposal card;
    card.title = std::string(tool) + " " + args.dump();
    return card;
  }

 private:
  base::Result<Outcome> answer_;
};

TEST(ConnectorDefaults, AConnectorWithOnlyTheRequiredOperations) {
  // A picture, because its data and its caption differ: execute has to return the caption and not
  // the Base64.
  const Bare bare(Outcome(Outcome::Picture{"bare", "aGk=", "the caption"}));
  // `to` stands before `body`, against the alphabet, so a copy that sorted its members would dump
  // differently.
  const Value args = json(R"({"to":["ann@example.com"],"body":"Hi"})");
  const auto since = base::Instant::from_unix(1'700'000'000).value();

  EXPECT_TRUE(bare.available_for("any bot"));
  EXPECT_EQ(bare.class_of("b", "bare_note", args), std::nullopt) << "the tool's class is kept";
  EXPECT_EQ(bare.refuse("b", "bare_note", args), std::nullopt);
  EXPECT_FALSE(bare.always_ask("bare_note")) << "the rules decide";
  EXPECT_TRUE(bare.undoable("bare_note")) << "it may wait in the undo window";
  EXPECT_EQ(bare.prepare("b", "bare_note", args), args);
  // Compares the written form as well, in which a change of member order would show.
  EXPECT_EQ(bare.prepare("b", "bare_note", args).dump(), args.dump()) << "members keep their order";
  EXPECT_EQ(bare.state_key("b"), std::nullopt);
  // Empty although the arguments have a `to`: the default does not guess which members are
  // addresses.
  EXPECT_TRUE(bare.recipients("bare_note", args).empty());
  // From here to create_event, each optional ability answers with a value that tests false, so a
  // caller can tell that the connector lacks it.
  EXPECT_FALSE(bare.find_mail("b", {}, 10));
  EXPECT_FALSE(bare.attachment("b", "m1", "a.pdf"));
  EXPECT_FALSE(bare.new_mail("b", since));
  EXPECT_FALSE(bare.message_fate("b", "m1"));
  EXPECT_FALSE(bare.meetings("b", since, since));
  EXPECT_FALSE(bare.create_event("b", {}));
  EXPECT_EQ(bare.title_offline("b", "bare_note", args), bare.describe("b", "bare_note", args).title);
  EXPECT_EQ(bare.title_offline("b", "bare_note", args), R"(bare_note {"to":["ann@example.com"],"body":"Hi"})");

  const auto done = bare.execute("b", "bare_note", args);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, "the caption") << "execute gives the text of call's outcome";
  // The context ends up in front of the message, and execute adds nothing of its own to "gmail:
  // quota exceeded".
  const Bare failing(base::fail("quota exceeded").context("gmail"));
  const auto failed = failing.execute("b", "bare_note", args);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "gmail: quota exceeded") << "an error of call passes through";
}

TEST(Outcome, IntoTextKeepsOnlyTheText) {
  struct Case {
    const char* name;
    Outcome outcome;
    const char* text;
  };
  const Case cases[] = {
      {"text", Outcome::Text{"listed 3 mails"}, "listed 3 mails"},
      {"outside", Outcome::Outside{"gmail", "From: eve"}, "From: eve"},
      {"picture: the caption, not the picture", Outcome::Picture{"gmail", "aGVsbG8=", "scan.jpg"}, "scan.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome.text(), c.text);
    // into_text is called on a copy, since the table is const and its outcome is still needed for
    // the comparison above.
    EXPECT_EQ(Outcome(c.outcome).into_text(), c.text);
  }
}

TEST(Meeting, JsonFormHasTheEightMembersInOrder) {
  orbrand_connectors::Meeting meeting;
  meeting.id = "ev1";
  meeting.subject = "Budget";
  // 09:00 at +01:00 is written back as 08:00Z, so the half hour up to the end at 08:30Z shows that
  // the offset was applied.
  meeting.start = MUST(base::Instant::parse_rfc3339("2025-03-03T09:00:00+01:00"));
  meeting.end = MUST(base::Instant::parse_rfc3339("2025-03-03T08:30:00Z"));
  meeting.organizer = "ann@example.com";
  meeting.attendees = {"bo@example.org", "cy@example.net"};
  // Left empty on purpose: the member is still written, as "location":"".
  meeting.location = "";
  meeting.notes = "Bring numbers";
  const std::string text = base::json::write(meeting);
  EXPECT_EQ(text,
            R"({"id":"ev1","subject":"Budget","start":"2025-03-03T08:00:00Z","end":"2025-03-03T08:30:00Z",)"
            R"("organizer":"ann@example.com","attendees":["bo@example.org","cy@example.net"],"location":"",)"
            R"("notes":"Bring numbers"})");
  // Reading the text back has to give an equal record, the instants included, although the start
  // was first given with an offset.
  EXPECT_EQ(MUST(base::json::read<orbrand_connectors::Meeting>(text)), meeting);
}

}  // namespace
