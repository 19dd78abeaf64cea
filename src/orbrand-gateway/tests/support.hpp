#pragma once
// What the gateway's tests share: hooks whose policy the test sets, a real store in a temporary
// home, and test connectors made from short descriptions.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "plain_hooks.hpp"
#include "orbrand_store/shared_store.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace gateway_test {

using orbrand_connectors::ActionClass;
using orbrand_connectors::testing::TestConnector;

// Plain hooks whose policy per bot is what the test set, counting how often it was read.
class Hooks final : public PlainHooks {
 public:
  void set_policy(const std::string& bot, orbrand_policy::Policy policy) {
    std::lock_guard lock(mutex_);
    policies_[bot] = std::move(policy);
  }
  int policy_calls() const { return policy_calls_; }

  orbrand_policy::Policy policy(std::string_view bot) override {
    ++policy_calls_;
    std::lock_guard lock(mutex_);
    const auto found = policies_.find(std::string(bot));
    return found == policies_.end() ? orbrand_policy::Policy{} : found->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, orbrand_policy::Policy> policies_;
  std::atomic<int> policy_calls_{0};
};

inline std::shared_ptr<orbrand_store::SharedStore> open_store(const std::filesystem::path& folder) {
  return std::make_shared<orbrand_store::SharedStore>(MUST(orbrand_store::Store::open(folder / "orbrand.db")));
}

// A real store, shared as the engine shares it, in a temporary home.
struct StoreHome {
  testing_support::TempHome home;
  std::shared_ptr<orbrand_store::SharedStore> store = open_store(home.path());
};

inline orbrand_gateway::Gateway start_gateway(const StoreHome& home, orbrand_gateway::Connectors connectors = {},
                                             std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>()) {
  return MUST(orbrand_gateway::Gateway::start(home.store, std::move(connectors), std::move(hooks)));
}

// A test connector from its JSON description.
inline std::shared_ptr<TestConnector> connector(std::string_view json) { return MUST(TestConnector::from_json(json)); }

inline base::json::Value json(std::string_view text) { return MUST(base::json::Value::parse(text)); }

}  // namespace gateway_test
