#pragma once
// What the engine tests put in the engine's hands: a connector with a reading and a sending tool,
// and an agent session that runs no program.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "orbrand_connectors/testing/test_connector.hpp"
#include "tavik_provider/session.hpp"
#include "testing/must.hpp"

namespace orbrandd_test {

inline std::shared_ptr<orbrand_connectors::testing::TestConnector> notes_connector() {
  return MUST(orbrand_connectors::testing::TestConnector::from_json(R"({"id":"notes","tools":[
      {"name":"notes_list","description":"Lists the notes"},
      {"name":"notes_send","class":"send","description":"Sends a note to someone",
       "schema":{"type":"object","properties":{"to":{"type":"string"},"text":{"type":"string"}},"required":["to"]}}]})"));
}

// Counts its shutdowns; with `refusal` set, every message and interrupt it is handed fails with
// that text, as a session whose program is gone does; once it says it has ended, with "the session
// is closed" when no refusal is set. Whether it says that its agent has ended: `ends`.
class StubSession final : public tavik_provider::AgentSession {
 public:
  enum class Ends { Never, Already, OnRefusal };
  explicit StubSession(std::atomic<int>& shutdowns, std::optional<std::string> refusal = std::nullopt,
                       Ends ends = Ends::Never)
      : shutdowns_(shutdowns), refusal_(std::move(refusal)), ended_(ends == Ends::Already), ends_(ends) {}
  base::Result<void> send(const tavik_provider::events::Prompt&) const override { return answer(); }
  base::Result<void> steer(const tavik_provider::events::Prompt&) const override { return answer(); }
  base::Result<void> respond_permission(std::string, tavik_provider::PermissionReply) const override { return {}; }
  base::Result<void> answer_question(std::string, tavik_provider::QuestionAnswer) const override { return {}; }
  base::Result<void> interrupt() const override { return answer(); }
  base::Result<void> set_permission_mode(tavik_provider::PermissionMode) const override { return {}; }
  base::Result<void> set_model(std::optional<std::string>) const override { return {}; }
  base::Result<bool> set_effort(std::optional<std::string>) const override { return false; }
  base::Result<void> compact() const override { return {}; }
  base::Result<void> refresh_usage() const override { return {}; }
  void shutdown() const override { ++shutdowns_; }
  bool ended() const override { return ended_; }
  // From now on it says that its agent has ended, as when the program has just gone.
  void end() const { ended_ = true; }

 private:
  base::Result<void> answer() const {
    if (!refusal_) return ended_ ? base::Result<void>(base::fail("the session is closed")) : base::Result<void>{};
    if (ends_ == Ends::OnRefusal) ended_ = true;
    return base::fail(*refusal_);
  }
  std::atomic<int>& shutdowns_;
  std::optional<std::string> refusal_;
  mutable std::atomic<bool> ended_;
  Ends ends_;
};

}  // namespace orbrandd_test
