#pragma once
// The command socket of the fake tray host (tests/fakes/tray_host.py), as the tray tests ask it:
// what the app's tray item shows and clicks on its entries. Its answers come while the event
// loop runs, since the host asks this very process over the bus in the meantime.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orbrand_app/client.hpp"

namespace ui_testing {

class TrayHost {
 public:
  explicit TrayHost(const std::string& socket);

  nlohmann::json ask(const nlohmann::json& request);
  nlohmann::json item() { return ask({{"op", "item"}}); }
  nlohmann::json click(const std::string& label) { return ask({{"op", "click"}, {"label", label}}); }

  // Waits until the item's first entry reads the text, and returns what the item shows.
  nlohmann::json item_when(const std::string& first_entry);

 private:
  orbrand::Fd fd_;
};

// The menu's entries as labels, a separator as "---".
std::vector<std::string> labels(const nlohmann::json& shown);

}  // namespace ui_testing
