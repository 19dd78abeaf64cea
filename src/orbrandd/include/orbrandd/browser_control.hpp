#pragma once
// The bots' browsers as the apps drive them: one command on a bot's browser, and the
// demonstration the user recorded there, handed over once. The engine's `browser` request goes
// through this; a daemon without the bots' browsers has none, and the request then fails.
// Heavy (Asio): daemon sources only.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "orbrand_ipc/browser.hpp"

namespace orbrandd {

class BrowserControl {
 public:
  virtual ~BrowserControl() = default;
  // Carries the command out on the bot's browser and gives its state, or the plain-language
  // failure. A take-over that was recording keeps its entries for take_demonstration.
  virtual boost::asio::awaitable<base::Result<orbrand_ipc::BrowserState>> command(
      std::string bot, orbrand_ipc::BrowserCommand command) = 0;
  // Removes and gives the bot's finished demonstration: "Started at …", then one entry a step.
  virtual std::optional<std::vector<std::string>> take_demonstration(const std::string& bot) = 0;
};

}  // namespace orbrandd
