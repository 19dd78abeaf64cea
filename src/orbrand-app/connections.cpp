/*
 * Builds the connections part of the settings from a fixed table of connectors, and routes a press
 * on a connect button. Each table entry is matched by id against the existing connections, which
 * decides its state text, its button and whether its blurb is shown. The form's token fields,
 * keyed by the same ids, decide both whether a row has a token input and which way a press
 * connects, so the two must agree on the ids.
 */
#include "orbrand_app/connections.hpp"

#include <algorithm>
#include <string_view>

#include "base/utf8.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand::settings {

namespace {

struct Connector {
  std::string_view id;
  std::string_view name;  // the one translated name is a catalogue key
  std::string_view blurb;  // catalogue key, or empty
  // Whether this system can connect it. One it cannot still shows while a connection exists,
  // so that it can be disconnected.
  bool offered = true;
};

constexpr Connector table[] = {
    // Mail on Mac drives the Mail app of macOS, which Linux does not have.
    {"applemail", "app.connections.applemail", "app.connections.blurb_applemail", false},
    {"outlook", "Outlook / Microsoft 365", ""},
    {"gmail", "Gmail", ""},
    {"teams", "Microsoft Teams", ""},
    {"github", "GitHub", "app.connections.blurb_github"},
    {"workspace", "Tavik Workspace", "app.connections.blurb_workspace"},
    {"vendra", "Vendra", "app.connections.blurb_vendra"},
};

// The pointer reaches into the form's own list, so it holds only while that list is unchanged.
// Null means the connector has no token field, which differs from a field left empty.
const view::TextInput* token_of(const SettingsForm& form, std::string_view connector) {
  const auto found = std::find_if(form.tokens.begin(), form.tokens.end(),
                                  [&](const auto& token) { return token.first == connector; });
  return found == form.tokens.end() ? nullptr : &found->second;
}

}  // namespace

ConnectionsSection connections_section(const SettingsForm& form, const std::vector<orbrand_ipc::Connection>& connections,
                                       orbrand_i18n::Lang lang) {
  const auto text = [lang](std::string_view key) { return orbrand_i18n::lookup(lang, key); };
  ConnectionsSection section;
  section.title = text("app.connections.title");
  bool mailbox = false;
  // Table order is the order of the rows and blurbs. A connection whose id is not in the table
  // gets no row.
  for (const auto& connector : table) {
    const auto found = std::find_if(connections.begin(), connections.end(),
                                    [&](const orbrand_ipc::Connection& c) { return c.connector == connector.id; });
    const bool connected = found != connections.end();
    if (!connected && !connector.offered) continue;
    ConnectionRow row;
    row.connector = std::string(connector.id);
    // The "app." prefix alone marks a name as a catalogue key; "Gmail" is shown as it stands.
    row.name = connector.name.starts_with("app.") ? text(connector.name) : std::string(connector.name);
    row.connected = connected;
    if (connected) {
      row.state = orbrand_i18n::format(lang, "app.connections.connected", {{"account", found->account}});
      row.button = Button{.id = row.connector + "-disconnect", .label = text("app.connections.disconnect")};
      // Only mail connectors count here: with just GitHub connected, the mail blurb is still the
      // one for none.
      if (connector.id == "applemail" || connector.id == "outlook" || connector.id == "gmail") mailbox = true;
    } else {
      row.state = text("app.connections.not_connected");
      row.token_input = token_of(form, connector.id) != nullptr;
      row.button = Button{.id = row.connector + "-connect", .label = text("app.connections.connect")};
      if (!connector.blurb.empty()) section.blurbs.push_back(text(connector.blurb));
    }
    section.rows.push_back(std::move(row));
  }
  section.mail_blurb = text(mailbox ? "app.connections.blurb_connected" : "app.connections.blurb_none");
  section.notice = form.connect_notice;
  return section;
}

// Without a token field the press goes to connect. With one it goes to connect_token, even when
// blank, except for github: there a field holding only spaces falls back to connect.
void press_connect(view::Orbrand& view, const std::string& connector) {
  const auto& form = view.state().settings_form;
  const view::TextInput* token = form ? token_of(*form, connector) : nullptr;
  if (token == nullptr) {
    connect(view, connector, true);
  } else if (!base::utf8::trim_white_space(token->text).empty() || connector != "github") {
    connect_token(view, connector);
  } else {
    connect(view, connector, true);
  }
}

}  // namespace orbrand::settings
