// Opening a large signed pack against nlohmann parsing the same text alone, comparing versions,
// and writing and reading a recipe with many routines.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/base64.hpp"
#include "base/ed25519.hpp"
#include "base/hex.hpp"
#include "base/json_value.hpp"
#include "orbrand_ipc/pack.hpp"
#include "orbrand_ipc/pack_version.hpp"
#include "orbrand_ipc/recipe.hpp"
#include "orbrand_ipc_testing/pack.hpp"

namespace {

// Quotes and escapes the text, so that a whole JSON document can be carried as a string inside
// another.
std::string json_string(std::string_view text) { return base::json::Value(text).dump(); }

// The comma goes before each element but the first, so a count of 0 gives a valid empty array.
std::string routines(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += R"({"name":"Routine )" + std::to_string(i) + R"(","prompt":"Read the new mail and sort it, æøå.",)"
           R"("schedule":{"kind":"daily","time":"07:30","tz":"Europe/Oslo"},"condition":{"kind":"new_files","folder":"Bilag"}})";
  }
  return out + "]";
}

// The index changes only the name; routine_count sets the size. The pack uses 2 routines in each
// recipe, the recipe benchmark 20 in one.
std::string recipe_text(int index, int routine_count) {
  return R"({"orbrand_recipe":1,"name":"Bot )" + std::to_string(index) +
         R"(","role":"Keeps the books","instructions":"Be exact. Always say which invoice you mean.",)"
         R"("agent":"claude","model":null,"policy":{"rules":[{"class":"send","recipient_domain":"revisor.no","decision":"allow_logged"}]},)"
         R"("run_token_budget":200000,"daily_budget_usd":2.5,"browser_domains":["altinn.no"],"delegates":false,"routines":)" +
         routines(routine_count) + "}";
}

// 4 MiB of file text in 64 files and 50 recipes, signed by a key the run trusts.
const std::string& large_pack() {
  // Built on the first call and kept. The benchmarks fetch it before their loops, so making the
  // key, signing and escaping are not timed.
  static const std::string text = [] {
    std::string files = "{";
    const std::string line = "Faktura nr. 2025-031 er betalt; husk bilag og mva., æøå.\n";
    std::string body;
    while (body.size() + line.size() <= 65536) body += line;
    // Whole lines are added while they fit, then x fills the rest up to exactly 65536 bytes; 64
    // such files make 4 MiB. As this only ever lengthens the body, no multi-byte letter is cut in
    // two.
    body.resize(65536, 'x');
    for (int i = 0; i < 64; ++i) {
      if (i > 0) files += ',';
      // Escaped here and again with the whole payload below, so the finished pack is larger than
      // the 4 MiB of file text.
      files += json_string("knowledge/doc-" + std::to_string(i) + ".md") + ":" + json_string(body);
    }
    files += "}";
    std::string recipes = "[";
    for (int i = 0; i < 50; ++i) recipes += (i > 0 ? "," : "") + recipe_text(i, 2);
    recipes += "]";
    const std::string payload = R"({"id":"no.acme.accounting","version":"1.2.0","name":"Accounting","recipes":)" +
                                recipes + R"(,"files":)" + files + "}";
    const auto key = base::ed25519::SigningKey::generate();
    // The signature covers the payload's own bytes, before it is escaped into the outer file, so
    // it holds for the string a JSON reader gets back.
    const auto sig = key.sign(payload);
    const std::string key_hex = base::hex::encode(
        std::string_view(reinterpret_cast<const char*>(key.public_key().data()), key.public_key().size()));
    // The publisher name and key must be the same as in the signature below, and must be
    // registered before the pack is opened, for the benchmark to see it verified.
    orbrand_ipc_testing::trust_publisher("Korvanta AS", key_hex);
    return R"({"orbrand_pack":1,"payload":)" + json_string(payload) + R"(,"signature":{"publisher":"Korvanta AS","key":")" +
           key_hex + R"(","sig":")" +
           base::base64::encode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size())) + R"("}})";
  }();
  return text;
}

void BM_OpenLargeSignedPack(benchmark::State& state) {
  const auto& text = large_pack();
  for (auto _ : state) {
    auto opened = orbrand_ipc::pack::open(text);
    // A refused pack might return early and pass for a fast one, so the run is marked as failed
    // instead.
    if (!opened.ok() || !opened->verified) state.SkipWithError("the pack did not open verified");
    benchmark::DoNotOptimize(opened);
  }
  // Counts the outer file's bytes once for each iteration, as the nlohmann benchmark of the same
  // text does, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OpenLargeSignedPack)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseSameText(benchmark::State& state) {
  const auto& text = large_pack();
  for (auto _ : state) {
    auto parsed = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseSameText)->Unit(benchmark::kMillisecond);

// The file and then its payload, as open has to read both.
void BM_NlohmannParseFileAndPayload(benchmark::State& state) {
  const auto& text = large_pack();
  for (auto _ : state) {
    auto parsed = nlohmann::ordered_json::parse(text);
    // get_ref reads the payload string in place; a copy of several MiB would otherwise be timed
    // along with the parsing.
    auto payload = nlohmann::ordered_json::parse(parsed["payload"].get_ref<const std::string&>());
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_NlohmannParseFileAndPayload)->Unit(benchmark::kMillisecond);

// Apart from the leading v and the build suffix, the versions differ only in the last prerelease
// number, 2 against 10, so the comparison has to go past 1.10.0 to decide.
void BM_Newer(benchmark::State& state) {
  const std::string a = "v1.10.0-rc.2+build.7";
  const std::string b = "1.10.0-rc.10";
  for (auto _ : state) benchmark::DoNotOptimize(orbrand_ipc::pack::newer(a, b));
}
BENCHMARK(BM_Newer);

void BM_RecipeWriteAndRead(benchmark::State& state) {
  // Parsed once outside the loop, so each iteration times one write and one read of the same
  // recipe with 20 routines.
  const auto recipe = orbrand_ipc::recipe::Recipe::parse(recipe_text(0, 20)).value();
  for (auto _ : state) {
    auto back = orbrand_ipc::recipe::Recipe::parse(orbrand_ipc::recipe::write(recipe));
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_RecipeWriteAndRead)->Unit(benchmark::kMicrosecond);

}  // namespace
