// A command on a bot's browser from the apps, and the hand-over of a demonstration the user
// recorded there: a notice in the bot's thread and a manual turn that asks for a skill.

#include "orbrand_engine/demonstration.hpp"
#include "orbrandd/browser_control.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "turn_parts.hpp"

namespace orbrandd {

namespace asio = boost::asio;
namespace demonstration = orbrand_engine::demonstration;
using turns::text_of;

asio::awaitable<base::Result<orbrand_ipc::BrowserState>> Engine::browser(std::string bot,
                                                                         orbrand_ipc::BrowserCommand command) {
  const auto self = shared_from_this();
  auto known = [this, &bot] { return known_bot(bot); };
  if (auto found = co_await blocking(known); !found) co_return std::move(found).error();
  auto commanded = browser_control_->command(bot, std::move(command));
  auto state = co_await std::move(commanded);
  if (!state) co_return state;

  auto entries = browser_control_->take_demonstration(bot);
  if (!entries || entries->size() < 2) co_return state;

  // The notice and the turn touch the store and may launch the agent: blocking work.
  auto hand_over = [this, &bot, &entries]() -> base::Result<void> {
    const std::string notice = text_of("daemon.browser.demonstrated", {{"count", entries->size() - 1}});
    TRY(turns::append_notice(*shared_, bot, notice, false));
    // The steps carry the page's own texts, so they are outside text in the prompt and the run.
    OutsideTexts outside;
    outside.emplace_back(std::string(demonstration::source), demonstration::numbered(*entries));
    return turn_with(bot, demonstration::prompt(*entries), {}, std::move(outside), "manual");
  };
  auto handed = co_await blocking(hand_over);
  if (!handed) co_return std::move(handed).error();
  co_return state;
}

}  // namespace orbrandd
