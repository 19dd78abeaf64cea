// The bots' own browsers as the apps' `browser` request reaches them: each command runs on the
// blocking pool, since driving a browser waits on it.

#include "orbrand_engine/browsers.hpp"
#include "orbrandd/browser_control.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"

namespace orbrandd {

namespace {

class BrowsersControl final : public BrowserControl {
 public:
  explicit BrowsersControl(std::shared_ptr<orbrand_engine::Browsers> browsers) : browsers_(std::move(browsers)) {}

  boost::asio::awaitable<base::Result<orbrand_ipc::BrowserState>> command(
      std::string bot, orbrand_ipc::BrowserCommand command) override {
    auto job = [browsers = browsers_, bot = std::move(bot), command = std::move(command)] {
      return browsers->command(bot, command);
    };
    co_return co_await blocking(job);
  }

  std::optional<std::vector<std::string>> take_demonstration(const std::string& bot) override {
    return browsers_->take_demonstration(bot);
  }

 private:
  std::shared_ptr<orbrand_engine::Browsers> browsers_;
};

}  // namespace

void Engine::start_browsers(std::shared_ptr<BrowserControl> given,
                            std::shared_ptr<orbrand_engine::Browsers> browsers) {
  bot_browsers_ = std::move(browsers);
  browser_control_ = given ? std::move(given) : std::make_shared<BrowsersControl>(bot_browsers_);
}

}  // namespace orbrandd
