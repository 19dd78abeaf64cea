#pragma once
// The connections section of a bot's settings page without any drawing: one row per service in
// a fixed order, the explanations of those not connected yet, and what a Connect press does.

#include <optional>
#include <string>
#include <vector>

#include "orbrand_app/bot_settings.hpp"
#include "orbrand_i18n/lang.hpp"

namespace orbrand::settings {

struct ConnectionRow {
  std::string connector;  // as the daemon names it
  std::string name;       // as shown
  std::string state;      // "Connected to {account}" or "Not connected" (muted)
  bool connected = false;
  bool token_input = false;  // the form's token input for the connector is shown
  Button button;             // "<id>-connect" or "<id>-disconnect"
};

struct ConnectionsSection {
  std::string title;
  std::vector<ConnectionRow> rows;  // always seven, in the table's order
  std::string mail_blurb;
  std::vector<std::string> blurbs;  // of the services not connected, in order
  std::optional<std::string> notice;  // the form's connect notice, in the danger colour
};

ConnectionsSection connections_section(const SettingsForm& form, const std::vector<orbrand_ipc::Connection>& connections,
                                       orbrand_i18n::Lang lang);

// A Connect press: sign-in for a service without a token; the token handler when a token is
// typed (or for workspace and vendra, whose empty field earns a hint); a plain connect for GitHub
// with an empty field, whose answer is the page that makes a token.
void press_connect(view::Orbrand& view, const std::string& connector);

}  // namespace orbrand::settings
