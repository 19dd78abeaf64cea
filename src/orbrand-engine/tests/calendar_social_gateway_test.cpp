// The calendar and social tools behind the real tool gateway, reached by the pinned MCP SDK's
// client: a booking without attendees runs at once, one with attendees and every post wait for
// the user, a refused post is never proposed, and approval carries each out.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>

#include "base/json_nlohmann.hpp"
#include "orbrand_engine/calendar.hpp"
#include "orbrand_engine/social.hpp"
#include "orbrand_engine/testpost_slot.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "shared_support.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testing_support::ScopedEnv;

// Reads the bytes unchanged. A file that can't be opened gives an empty string and no error, so a
// recorder that never ran shows up as a mismatch against the expected text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One run in two halves: a scripted client makes the calls, then the test reads the waiting
// actions from the store and approves them through the gateway's core.
TEST(CalendarSocialGateway, BookingsAndPostsThroughTheGateway) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  shared_test::World w;
  // The times in the arguments and on the card are wall-clock times, so the zone is fixed here,
  // not taken from the machine.
  testing_support::ScopedTz oslo("Europe/Oslo");
  ScopedEnv undo("ORBRAND_UNDO_SECONDS", "0");
  ScopedEnv brreg("ORBRAND_BRREG_API", "http://127.0.0.1:9");
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv display("DISPLAY", ":42");
  const auto ada = w.bot("Ada");
  const auto testpost = MUST(orbrand_engine::open_testpost(w.home.path(), w.store));
  const auto recorders = w.home.path() / "recorders";
  std::filesystem::create_directories(recorders);
  orbrand_engine::desktop::Programs programs;
  // Both programs are replaced by small shell scripts, so posting opens no browser and leaves the
  // real clipboard alone.
  for (auto* program : {&programs.xclip, &programs.opener}) {
    const auto name = program == &programs.xclip ? "xclip" : "open";
    *program = recorders / name;
    // The script writes its arguments to NAME.args, one a line, and its standard input to NAME.in.
    // `>` truncates, so the files hold the latest run. The temporary stream closes at the end of
    // this statement, before the script can be started.
    std::ofstream(*program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (recorders / name).string()
                            << ".args'\ncat > '" << (recorders / name).string() << ".in'\n";
    ::chmod(program->c_str(), 0755);
  }
  // The calendar books through the same test mailbox that the gateway is given, which is why the
  // bookings can be read back from testpost/calendar.json.
  auto calendar = std::make_shared<orbrand_engine::calendar::Calendar>(
      orbrand_engine::calendar::MailConnectors{testpost});
  auto social = std::make_shared<orbrand_engine::social::Social>(w.shared, programs);
  auto gateway = MUST(orbrand_gateway::Gateway::start(w.store, {testpost, calendar, social}, w.shared));

  // The answers are read by position: the connect step is 0, so the calls are 1 to 5, with the
  // refused Mastodon post at 4 and the list at 5.
  const Json steps = Json::array({
      {{"connect", gateway.issue(ada)}},
      {{"call", "calendar_book"}, {"arguments", {{"subject", "Fokustid"}, {"start", "2026-10-20 08:00"}}}},
      {{"call", "calendar_book"},
       {"arguments", {{"subject", "Lunsj"}, {"start", "2026-10-20 08:15"}, {"attendees", {"Kari@Kollega.example"}}}}},
      {{"call", "social_post"}, {"arguments", {{"platform", "x"}, {"text", "Hei verden"}}}},
      {{"call", "social_post"}, {"arguments", {{"platform", "mastodon"}, {"text", "Hei"}}}},
      {{"call", "calendar_list"}, {"arguments", {{"days", 14}}}},
  });
  const auto run = testing_support::run_mcp_script(gateway.url(), steps.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Parsing without exceptions turns broken output into a discarded value, which is no array, so
  // the assertion below fails and prints the raw output.
  const Json out = Json::parse(run.out, nullptr, false);
  ASSERT_TRUE(out.is_array() && out.size() == steps.size()) << run.out;
  const auto text_of = [&](std::size_t i) { return out[i]["content"][0]["text"].get<std::string>(); };

  // Without attendees the booking ran at once.
  EXPECT_EQ(out[1]["isError"], false) << out[1].dump();
  EXPECT_NE(text_of(1).find("Put in the calendar (c1)"), std::string::npos) << text_of(1);
  // Mastodon needs a server and none is set, so the call fails with the command that sets one. The
  // count of two actions below shows that it left no proposal behind.
  EXPECT_EQ(out[4]["isError"], true);
  EXPECT_NE(text_of(4).find("orbrandd social mastodon-server <server>"), std::string::npos) << text_of(4);
  EXPECT_NE(text_of(5).find(" source=\"calendar\""), std::string::npos) << text_of(5);

  // The booking with an attendee and the post wait, with their cards.
  auto actions = MUST(w.store->lock()->actions(ada, false));
  ASSERT_EQ(actions.size(), 2u) << out.dump();
  // Sorting by tool name puts calendar_book before social_post, whatever order the store returns.
  std::sort(actions.begin(), actions.end(), [](const auto& a, const auto& b) { return a.tool < b.tool; });
  const auto& booking = actions[0];
  const auto& post = actions[1];
  EXPECT_EQ(booking.tool, "calendar_book");
  // calendar_book is Internal in the tool list; the attendee is what raises this call to Send.
  EXPECT_EQ(booking.klass, orbrand_connectors::ActionClass::Send);
  EXPECT_EQ(booking.proposal.title, "Book «Lunsj» on 20.10. at 08:15");
  EXPECT_EQ(booking.proposal.recipients, std::vector<std::string>{"kari@kollega.example"});
  // No length was given, so 08:15 plus the default 30 minutes ends at 08:45. Fokustid, booked a
  // moment earlier, runs until 08:30 and so overlaps.
  EXPECT_EQ(booking.proposal.body,
            "20.10.2026, 08:15–08:45\nWith: kari@kollega.example\n⚠ Overlaps «Fokustid», 08:00–08:30");
  EXPECT_EQ(post.tool, "social_post");
  EXPECT_EQ(post.proposal.title, "Publish on X");
  // Still one entry: the waiting booking has not touched the calendar.
  EXPECT_EQ(Json::parse(read_file(w.home.path() / "testpost" / "calendar.json")).size(), 1u);

  // Approved, each is carried out.
  const auto decided = MUST(gateway.core()->decide(booking.id, true, std::nullopt, std::nullopt,
                                                   orbrand_ipc::DecidedVia::App, std::nullopt));
  // Fokustid took c1, so the approved booking becomes c2.
  EXPECT_EQ(decided.result, "Put in the calendar (c2); the attendees are invited.");
  const Json stored = Json::parse(read_file(w.home.path() / "testpost" / "calendar.json"));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1]["attendees"], Json({"kari@kollega.example"}));
  const auto posted = MUST(gateway.core()->decide(post.id, true, std::nullopt, std::nullopt,
                                                  orbrand_ipc::DecidedVia::App, std::nullopt));
  EXPECT_EQ(posted.status, orbrand_ipc::ActionStatus::Done);
  // The post's text travels in the address with its space written as +. The final newline comes
  // from the recorder's printf, not from the address.
  EXPECT_EQ(read_file(recorders / "open.args"), "https://x.com/intent/post?text=Hei+verden\n");
  // The clipboard gets the text on standard input, with no newline added.
  EXPECT_EQ(read_file(recorders / "xclip.in"), "Hei verden");
}

}  // namespace
