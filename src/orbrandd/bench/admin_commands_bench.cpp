// The offline command-line words as a user runs them, each a whole program run: verify-proof of a
// record quoting 2,000 entries against a log of 100,000, beside verify-audit on the same store;
// pack preview of packs of 1 and 4 MB, beside python3 loading the same file's JSON.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/ed25519.hpp"
#include "base/hex.hpp"
#include "base/json_value.hpp"
#include "child.hpp"
#include "orbrand_engine/proof.hpp"
#include "proof_fixtures.hpp"
#include "orbrand_store/store.hpp"
#include "orbrand_vault/vault.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace proof = orbrand_engine::proof;

std::string bytes_of(const auto& array) {
  return std::string(reinterpret_cast<const char*>(array.data()), array.size());
}

// A home with a store of 100,000 audit entries and a record of 20 proposals quoting 100 entries
// each, spread over the log; pack files of about 1 and 4 MB. Made once per run.
struct Fixture {
  fs::path home;
  fs::path record;
  std::vector<fs::path> packs;
  std::vector<std::string> env;

  Fixture() {
    home = fs::temp_directory_path() / ("orbrandd-admin-bench-" + std::to_string(::getpid()));
    fs::create_directories(home);
    env = {"ORBRAND_HOME=" + home.string(), "ORBRAND_VAULT=memory", "ORBRAND_SOCKET=" + (home / "none.sock").string()};
    orbrand_vault::Memory vault;
    record = home / "record.json";
    std::ofstream(record, std::ios::binary) << proof_fixtures::large_log_record(home / "orbrand.db", vault);

    const auto key = base::ed25519::SigningKey::generate();
    for (const std::size_t megabytes : {1, 4}) {
      // Files of 4 KB of text each, up to just below the pack's limit for the 4 MB one.
      std::string files = "{";
      const std::size_t count = megabytes == 4 ? 1000 : 250;
      for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        while (text.size() < 4000) text += "Linje " + std::to_string(text.size()) + ": moms «25 %» æøå\n";
        files += (i ? "," : "") + base::json::Value("knowledge/file-" + std::to_string(i) + ".md").dump() + ":" +
                 base::json::Value(text).dump();
      }
      files += "}";
      const std::string payload =
          R"({"id":"no.bench.pack","version":"1.0.0","name":"Bench","recipes":[{"orbrand_recipe":1,"name":"Post"}],)"
          R"("files":)" + files + "}";
      const std::string signature = R"({"publisher":"Bench","key":")" + base::hex::encode(bytes_of(key.public_key())) +
                                    R"(","sig":")" + base::base64::encode(bytes_of(key.sign(payload))) + "\"}";
      const auto path = home / ("bench-" + std::to_string(megabytes) + ".pack");
      std::ofstream(path, std::ios::binary)
          << R"({"orbrand_pack":1,"payload":)" << base::json::Value(payload).dump() << R"(,"signature":)" << signature
          << "}";
      packs.push_back(path);
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_program(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    const auto ran = testing_support::run(argv, {}, fixture().env);
    if (ran.exit_code != 0) state.SkipWithError(ran.err.c_str());
  }
}

void BM_VerifyAudit(benchmark::State& state) { run_program(state, {orbrandd_test::daemon_program(), "verify-audit"}); }
BENCHMARK(BM_VerifyAudit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyProof(benchmark::State& state) {
  run_program(state, {orbrandd_test::daemon_program(), "verify-proof", fixture().record.string()});
}
BENCHMARK(BM_VerifyProof)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PackPreview(benchmark::State& state) {
  const auto& pack = fixture().packs.at(static_cast<std::size_t>(state.range(0)));
  run_program(state, {orbrandd_test::daemon_program(), "pack", "preview", pack.string()});
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(pack)));
}
BENCHMARK(BM_PackPreview)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Python3LoadsThePack(benchmark::State& state) {
  const auto& pack = fixture().packs.at(static_cast<std::size_t>(state.range(0)));
  run_program(state, {"/usr/bin/python3", "-c",
                      "import json, sys\nf = json.load(open(sys.argv[1], encoding='utf-8'))\njson.loads(f['payload'])",
                      pack.string()});
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(pack)));
}
BENCHMARK(BM_Python3LoadsThePack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
