#pragma once
// Hooks of a bot outside any run, for the gateway's tests and benchmarks: the empty policy, no
// rehearsal, nothing recorded, no limits, no case; texts pass unchanged.

#include "orbrand_gateway/hooks.hpp"

namespace gateway_test {

class PlainHooks : public orbrand_gateway::Hooks {
 public:
  std::optional<std::string> current_run(std::string_view) override { return std::nullopt; }
  orbrand_policy::Policy policy(std::string_view) override { return {}; }
  bool rehearsal(std::string_view) override { return false; }
  bool proposed_in_rehearsal(std::string_view, std::string_view) override { return false; }
  std::optional<orbrand_gateway::Recorded> recorded(std::string_view, std::string_view,
                                                    const base::json::Value&) override {
    return std::nullopt;
  }
  std::optional<orbrand_policy::Bound> bound(std::string_view) override { return std::nullopt; }
  void action_changed(const orbrand_ipc::Action&, bool) override {}
  void read_outside(std::string_view) override {}
  std::string redact(std::string_view, std::string_view text) override { return std::string(text); }
  std::optional<base::json::Value> restore_ids(std::string_view, const base::json::Value&) override {
    return std::nullopt;
  }
  std::optional<std::string> case_of(std::string_view) override { return std::nullopt; }
  std::optional<orbrand_ipc::OrgStatus> organisation(std::string_view) override { return std::nullopt; }
};

}  // namespace gateway_test
