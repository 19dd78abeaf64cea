// Checking an audit record that quotes 2,000 entries against a store of 100,000, beside walking
// the store's chain alone; writing and signing a 1 MiB payload, beside writing it alone.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "orbrand_engine/proof.hpp"
#include "proof_fixtures.hpp"
#include "orbrand_store/store.hpp"
#include "orbrand_vault/vault.hpp"

namespace {

namespace proof = orbrand_engine::proof;
namespace fs = std::filesystem;

// A store of 100,000 audit entries in a scratch folder, made once per run, and a record quoting
// 2,000 of them spread over the log.
struct Fixture {
  fs::path folder;
  std::string record;
  orbrand_vault::Memory vault;

  Fixture() {
    folder = fs::temp_directory_path() / ("orbrand-proof-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    record = proof_fixtures::large_log_record(folder / "orbrand.db", vault);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyAuditAlone(benchmark::State& state) {
  auto store = std::move(orbrand_store::Store::open_readonly(fixture().folder / "orbrand.db")).value();
  for (auto _ : state) benchmark::DoNotOptimize(store.verify_audit());
}
BENCHMARK(BM_VerifyAuditAlone)->Unit(benchmark::kMillisecond);

void BM_VerifyRecord(benchmark::State& state) {
  auto store = std::move(orbrand_store::Store::open_readonly(fixture().folder / "orbrand.db")).value();
  for (auto _ : state) {
    auto verified = proof::verify(fixture().record, &store, &fixture().vault);
    if (!verified.ok() || !verified->differs || !verified->differs->empty()) state.SkipWithError("not verified");
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_VerifyRecord)->Unit(benchmark::kMillisecond);

// A payload of about 1 MiB: one period record of proposals with long bodies.
proof::ProofContent mebibyte_content() {
  proof::ProofContent content;
  content.orbrand = "bench";
  content.scope = proof::scope::Period{"bot", base::Instant(), base::Instant()};
  std::mt19937 random(1);
  std::size_t size = 0;
  while (size < (1u << 20)) {
    proof::ProofAction action;
    action.id = "action-" + std::to_string(content.actions.size());
    action.bot = action.bot_name = "bot";
    action.tool = "mail_send";
    action.proposal.title = "Svar på faktura";
    for (int i = 0; i < 4000; ++i) action.proposal.body += static_cast<char>('a' + random() % 26);
    action.proposal.body += "\n\"æøå\" \t🧾";
    action.trigger = orbrand_ipc::trigger::Message{};
    action.reason = orbrand_policy::reason::Default{};
    size += action.proposal.body.size() + 700;
    content.actions.push_back(std::move(action));
  }
  return content;
}

void BM_WritePrettyAlone(benchmark::State& state) {
  const auto content = mebibyte_content();
  for (auto _ : state) benchmark::DoNotOptimize(proof::payload_text(content));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(proof::payload_text(content).size()));
}
BENCHMARK(BM_WritePrettyAlone)->Unit(benchmark::kMillisecond);

void BM_WriteAndSign(benchmark::State& state) {
  const auto content = mebibyte_content();
  orbrand_vault::Memory vault;
  for (auto _ : state) benchmark::DoNotOptimize(proof::signed_file(content, vault));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(proof::payload_text(content).size()));
}
BENCHMARK(BM_WriteAndSign)->Unit(benchmark::kMillisecond);

// The parts of a check beside the chain walk: reading the file (one long JSON string) and its
// payload, and looking the quoted entries up one by one.
void BM_ReadRecordAlone(benchmark::State& state) {
  for (auto _ : state) {
    auto file = proof::read_file(fixture().record);
    benchmark::DoNotOptimize(proof::read_content(file->payload));
  }
}
BENCHMARK(BM_ReadRecordAlone)->Unit(benchmark::kMillisecond);

void BM_LookUpQuotedEntries(benchmark::State& state) {
  auto store = std::move(orbrand_store::Store::open_readonly(fixture().folder / "orbrand.db")).value();
  for (auto _ : state)
    for (int i = 0; i < 2000; ++i) benchmark::DoNotOptimize(store.audit_record(1 + i * 50));
}
BENCHMARK(BM_LookUpQuotedEntries)->Unit(benchmark::kMillisecond);

// Ed25519 hashes the message twice (SHA-512 for the nonce, then for the challenge).
void BM_SignAlone(benchmark::State& state) {
  const auto payload = proof::payload_text(mebibyte_content());
  const auto key = base::ed25519::SigningKey::generate();
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(payload));
}
BENCHMARK(BM_SignAlone)->Unit(benchmark::kMillisecond);

}  // namespace
