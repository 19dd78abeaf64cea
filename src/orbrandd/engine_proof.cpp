/*
 * Produces audit records by handing the engine's shared state, vault, version and folders to a
 * proof writer made anew for each call. The writer asks back through a small adapter, which gets
 * explanations from the engine and recorded calls from the replay code. One entry point covers an
 * action, a bot or a period and returns both written files; the other covers a case and returns
 * only the JSON.
 */
#include "orbrandd/engine_proof.hpp"

#include <memory>

#include "orbrand_engine/proof_write.hpp"
#include "orbrand_engine/replay.hpp"
#include "orbrand_ipc/explain.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/version.hpp"

namespace orbrandd {
namespace {

// The engine's explanations and the bots' recorded calls, as the audit record writer asks for
// them.
class EngineExplanations final : public orbrand_engine::proof::Explanations {
 public:
  explicit EngineExplanations(Engine& engine) : engine_(engine) {}

  base::Result<orbrand_ipc::Explanation> explain(std::string_view action) override {
    return engine_.explain(std::string(action));
  }
  base::Result<std::vector<std::vector<orbrand_engine::proof::RecordedCall>>> calls_in(
      orbrand_store::Store& store, std::string_view bot,
      std::span<const orbrand_engine::proof::Window> windows) override {
    // Reads from the store the writer hands in and does not go through the engine for it.
    return orbrand_engine::replay::calls_in_spans(store, bot, windows);
  }

 private:
  // Not owned: the engine has to outlive the adapter, which the writer holds through a shared_ptr.
  Engine& engine_;
};

}  // namespace

base::Result<ProofFiles> write_proof(Engine& engine, const std::optional<std::string>& action,
                                     const std::optional<std::string>& bot, std::optional<base::Instant> from,
                                     std::optional<base::Instant> to) {
  orbrand_engine::proof::Writer writer({engine.shared(), engine.vault(), std::make_shared<EngineExplanations>(engine),
                                        std::string(VERSION), orbrand_ipc::folders_dir()});
  auto written = TRY(writer.proof(action, bot, from, to));
  return ProofFiles{std::move(written.json), std::move(written.pdf)};
}

// The caller picks the decided actions, the label and the folder; the case itself gives only its
// id and title as the scope.
base::Result<std::filesystem::path> write_case_proof(Engine& engine, const orbrand_ipc::Case& case_,
                                                     const std::vector<orbrand_ipc::Action>& decided,
                                                     std::string_view label, const base::Folder& folder) {
  orbrand_engine::proof::Writer writer({engine.shared(), engine.vault(), std::make_shared<EngineExplanations>(engine),
                                        std::string(VERSION), orbrand_ipc::folders_dir()});
  const orbrand_engine::proof::Scope scope = orbrand_engine::proof::scope::Case{case_.id, case_.title};
  auto written = TRY(writer.write_proof_in(scope, decided, label, folder));
  // A member of a local is not moved on return by itself, so the move is spelled out to spare a
  // copy of the path.
  return std::move(written.json);
}

}  // namespace orbrandd
