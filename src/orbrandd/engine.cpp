#include "orbrandd/engine.hpp"

#include <spdlog/spdlog.h>

#include "orbrandd/logging.hpp"

namespace orbrandd {

StandInEngine::StandInEngine(std::filesystem::path home, orbrand_engine::Shared::Made shared,
                             orbrand_gateway::Gateway gateway)
    : home_(std::move(home)),
      shared_(std::move(shared.shared)),
      receivers_(std::move(shared.receivers)),
      gateway_(std::move(gateway)) {}

boost::asio::awaitable<base::Result<std::shared_ptr<StandInEngine>>> StandInEngine::start(std::filesystem::path home,
                                                                                           orbrand_store::Store store) {
  auto made = orbrand_engine::Shared::make(std::make_shared<orbrand_store::SharedStore>(std::move(store)),
                                           std::make_shared<orbrand_engine::Notifier>());
  auto gateway = orbrand_gateway::Gateway::start(made.shared->store(), {}, made.shared);
  if (!gateway) co_return std::move(gateway).error();
  co_return std::make_shared<StandInEngine>(std::move(home), std::move(made), std::move(gateway).value());
}

void StandInEngine::shutdown() {
  std::call_once(shut_down_, [] { log()->info("the engine is shut down"); });
}

}  // namespace orbrandd
