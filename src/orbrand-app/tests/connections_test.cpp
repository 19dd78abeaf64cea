// The connections section: its rows and explanations for a bot's connections, and what a Connect
// press sends, against a recording daemon connection.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "orbrand_app/connections.hpp"
#include "support/view_fixture.hpp"

namespace {

using app_testing::reply_line;
using app_testing::Window;
using orbrand::settings::connections_section;
using orbrand::settings::press_connect;
// Puts one bot with its settings form open in a test window, then checks what connections_section
// derives from the form plus a list of connections, and which requests press_connect writes. The
// section is computed anew at each call, so what a press or a daemon answer leaves in the form is
// read back through its notice. Requests are compared as text, method and parameters together,
// which also covers their order and the case where nothing may be sent.
constexpr auto EN = orbrand_i18n::Lang::En;

// The bot is fixed to "a", the id that Page selects, so these connections belong to the bot whose
// form is open.
orbrand_ipc::Connection connection(std::string connector, std::string account) {
  return orbrand_ipc::Connection{.bot = "a", .connector = std::move(connector), .account = std::move(account), .connected_at = {}};
}

// The bot is added and selected before open_settings, so that the form opens for it.
struct Page : Window {
  Page() {
    orbrand_ipc::Bot b;
    b.id = "a";
    b.name = "Writer";
    view.state().bots.push_back(b);
    view.state().selected = "a";
    view.open_settings();
    // Drops what opening the settings sent, so that requests() later holds only what a press
    // caused.
    sent();
  }
  // Dereferences without a check, so it may be called only while the settings are open.
  orbrand::settings::SettingsForm& form() { return *view.state().settings_form; }
  // A connector without a token field matches no entry, and the call then changes nothing and
  // reports nothing.
  void type(const std::string& connector, const std::string& text) {
    for (auto& [id, input] : form().tokens) {
      if (id == connector) input.text = text;
    }
  }
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& line : sent()) {
      // ordered_json keeps the keys as they were written, so the expected strings also fix the
      // order bot, connector, token.
      const auto r = nlohmann::ordered_json::parse(line);
      out.push_back(r.at("method").get<std::string>() + " " + r.at("params").dump());
    }
    return out;
  }
};

TEST(ConnectionsSection, TheRowsAndTheBlurbsOfWhatIsMissing) {
  Page p;
  const auto none = connections_section(p.form(), {}, EN);
  // Mail on Mac is not offered on Linux.
  ASSERT_EQ(none.rows.size(), 6u);
  std::string order;
  // One string checks the order of the rows, their button ids and which of them have a token
  // field.
  for (const auto& row : none.rows) order += row.connector + "/" + row.button.id + (row.token_input ? "/token " : " ");
  EXPECT_EQ(order,
            "outlook/outlook-connect gmail/gmail-connect teams/teams-connect "
            "github/github-connect/token workspace/workspace-connect/token vendra/vendra-connect/token ");
  EXPECT_EQ(none.rows[0].name, "Outlook / Microsoft 365");
  EXPECT_EQ(none.rows[0].state, "Not connected");
  EXPECT_TRUE(none.mail_blurb.starts_with("Without email"));
  ASSERT_EQ(none.blurbs.size(), 3u);
  EXPECT_TRUE(none.blurbs[0].starts_with("GitHub:"));
  EXPECT_TRUE(none.blurbs[2].starts_with("Vendra:"));

  // Only teams: still no mailbox.
  EXPECT_TRUE(connections_section(p.form(), {connection("teams", "me@x.no")}, EN).mail_blurb.starts_with("Without email"));

  // A Mail on Mac connection made elsewhere still shows, first, so that it can be disconnected.
  const auto some = connections_section(
      p.form(), {connection("applemail", "first@x.no"), connection("applemail", "second@x.no"), connection("github", "octo")},
      EN);
  // The six offered rows plus Mail on Mac in front, which moves GitHub from index 3 to index 4.
  ASSERT_EQ(some.rows.size(), 7u);
  EXPECT_EQ(some.rows[0].name, "Mail on Mac");
  // Two accounts of the same connector still make one row, and it names the account that comes
  // first in the list.
  EXPECT_EQ(some.rows[0].state, "Connected to first@x.no");
  EXPECT_EQ(some.rows[0].button.id, "applemail-disconnect");
  EXPECT_EQ(some.rows[0].button.label, "Disconnect");
  EXPECT_FALSE(some.rows[4].token_input);  // a connected token service shows no field
  EXPECT_EQ(some.rows[4].button.id, "github-disconnect");
  // The applemail connection counts as a mailbox, where the teams one above did not.
  EXPECT_TRUE(some.mail_blurb.starts_with("One mailbox per bot"));
  // GitHub is connected now, so its blurb is gone and the next of the three moves to the front.
  ASSERT_EQ(some.blurbs.size(), 2u);
  EXPECT_TRUE(some.blurbs[0].starts_with("Tavik Workspace:"));
}

TEST(ConnectionsSection, ConnectChoice) {
  struct Case {
    std::string connector;
    std::string typed;
    std::vector<std::string> sent;
    std::optional<std::string> notice;
  };
  // The typed text is trimmed before the choice: " ghp_x1 " goes out as "ghp_x1", and blanks alone
  // count as nothing typed. Without a token, github falls back to a plain connect, while workspace
  // and vendra send nothing and show a notice instead.
  const std::vector<Case> cases = {
      {"gmail", "", {R"(connect {"bot":"a","connector":"gmail"})"}, std::nullopt},
      {"github", "  ", {R"(connect {"bot":"a","connector":"github"})"}, std::nullopt},
      {"github", " ghp_x1 ", {R"(connect_token {"bot":"a","connector":"github","token":"ghp_x1"})"}, std::nullopt},
      {"workspace", "", {}, "Pair a full-access client in Tavik Workspace → Settings → Agents & MCP, copy it, and paste it in the field."},
      {"vendra", " \t", {}, "Make a token with write in Vendra → Settings → API tokens, and paste what it hands back (the VENDRA_URL and VENDRA_TOKEN lines) in the field."},
      {"vendra", "VENDRA_TOKEN=v", {R"(connect_token {"bot":"a","connector":"vendra","token":"VENDRA_TOKEN=v"})"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new page for each case, so that no typed text or notice carries over from the one before.
    Page p;
    p.type(c.connector, c.typed);
    press_connect(p.view, c.connector);
    EXPECT_EQ(p.requests(), c.sent) << c.connector << " «" << c.typed << "»";
    EXPECT_EQ(connections_section(p.form(), {}, EN).notice, c.notice) << c.connector;
  }
}

TEST(ConnectionsSection, TheDaemonsAnswersToAConnect) {
  Page p;
  p.type("github", "bad");
  press_connect(p.view, "github");
  // The id of the waiting token request; the error line below has to carry it, so it must be set
  // before it is dereferenced.
  ASSERT_TRUE(p.view.state().token_request);
  p.take(app_testing::error_line(*p.view.state().token_request, "GitHub refused the token: Bad credentials"));
  EXPECT_EQ(connections_section(p.form(), {}, EN).notice, "GitHub refused the token: Bad credentials");

  p.sent();
  press_connect(p.view, "outlook");
  p.take(reply_line(p.view.state().token_request ? *p.view.state().token_request + 1 : 15, "open_url",
                    R"({"url":"https://login.example.test/authorize?x=1"})"));
  // The address reaches the platform once and whole, with its query.
  EXPECT_EQ(p.platform.urls, std::vector<std::string>{"https://login.example.test/authorize?x=1"});
}

}  // namespace
