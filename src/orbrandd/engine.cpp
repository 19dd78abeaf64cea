#include "orbrandd/engine.hpp"

#include <spdlog/spdlog.h>

#include "orbrandd/logging.hpp"

namespace orbrandd {
namespace {

// What the gateway learns of bots until the engine proper answers: the bot's stored rules, no
// run, no rehearsal, nothing recorded, texts passed unchanged.
class StandInHooks final : public orbrand_gateway::PlainHooks {
 public:
  explicit StandInHooks(std::shared_ptr<orbrand_store::SharedStore> store) : store_(std::move(store)) {}

  orbrand_policy::Policy policy(std::string_view bot) override {
    auto read = store_->lock()->bot(bot);
    return read.ok() ? std::move(read.value().policy) : orbrand_policy::Policy{};
  }

 private:
  std::shared_ptr<orbrand_store::SharedStore> store_;
};

}  // namespace

StandInEngine::StandInEngine(std::filesystem::path home, std::shared_ptr<orbrand_store::SharedStore> store,
                             orbrand_gateway::Gateway gateway)
    : home_(std::move(home)), store_(std::move(store)), gateway_(std::move(gateway)) {}

boost::asio::awaitable<base::Result<std::shared_ptr<StandInEngine>>> StandInEngine::start(std::filesystem::path home,
                                                                                           orbrand_store::Store store) {
  auto shared = std::make_shared<orbrand_store::SharedStore>(std::move(store));
  auto gateway = orbrand_gateway::Gateway::start(shared, {}, std::make_shared<StandInHooks>(shared));
  if (!gateway) co_return std::move(gateway).error();
  co_return std::make_shared<StandInEngine>(std::move(home), std::move(shared), std::move(gateway).value());
}

void StandInEngine::shutdown() {
  std::call_once(shut_down_, [] { log()->info("the engine is shut down"); });
}

}  // namespace orbrandd
