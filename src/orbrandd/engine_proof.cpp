#include "orbrandd/engine_proof.hpp"

#include <memory>

#include "orbrand_engine/proof_write.hpp"
#include "orbrand_ipc/explain.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/version.hpp"

namespace orbrandd {
namespace {

// Proposals' explanations and the recorded calls come with the engine's explanations; until
// then a record that covers a proposal says what it is missing, and one that covers none is
// written.
class NoExplanationsYet final : public orbrand_engine::proof::Explanations {
 public:
  base::Result<orbrand_ipc::Explanation> explain(std::string_view) override {
    return base::fail("Engine::explain is not available in this daemon yet");
  }
  base::Result<std::vector<std::vector<orbrand_engine::proof::RecordedCall>>> calls_in(
      orbrand_store::Store&, std::string_view, std::span<const orbrand_engine::proof::Window>) override {
    return base::fail("replay::calls_in is not available in this daemon yet");
  }
};

}  // namespace

base::Result<ProofFiles> write_proof(Engine& engine, const std::optional<std::string>& action,
                                     const std::optional<std::string>& bot, std::optional<base::Instant> from,
                                     std::optional<base::Instant> to) {
  orbrand_engine::proof::Writer writer({engine.shared(), engine.vault(), std::make_shared<NoExplanationsYet>(),
                                        std::string(VERSION), orbrand_ipc::folders_dir()});
  auto written = TRY(writer.proof(action, bot, from, to));
  return ProofFiles{std::move(written.json), std::move(written.pdf)};
}

}  // namespace orbrandd
