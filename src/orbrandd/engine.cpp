#include "orbrandd/engine.hpp"

#include <spdlog/spdlog.h>

#include "orbrandd/logging.hpp"

namespace orbrandd {

StandInEngine::StandInEngine(std::filesystem::path home, orbrand_store::Store store)
    : home_(std::move(home)), store_(std::move(store)) {}

boost::asio::awaitable<base::Result<std::shared_ptr<StandInEngine>>> StandInEngine::start(std::filesystem::path home,
                                                                                           orbrand_store::Store store) {
  co_return std::make_shared<StandInEngine>(std::move(home), std::move(store));
}

void StandInEngine::shutdown() {
  std::call_once(shut_down_, [] { log()->info("the engine is shut down"); });
}

}  // namespace orbrandd
