// One feed check with 50 packs installed from a trusted publisher and nothing newer on offer,
// against the fake feed host: the time of a check and the requests it made (good: one, the feed).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "orbrand_engine/pack_feed.hpp"
#include "orbrand_engine/packs.hpp"
#include "testing/logged_fake.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace packs = orbrand_engine::packs;

void CheckWithNothingNew(benchmark::State& state) {
  testing_support::TempHome home;
  const auto served = home.path() / "served";
  fs::create_directories(served / "orbrand");
  testing_support::LoggedFake feed(home.path(), "packs_feed", {"--root", served.string()});
  if (!feed.service.ok()) {
    state.SkipWithError(feed.service.error().c_str());
    return;
  }
  // `check_feed` is given only the home folder, so the feed's address goes through the
  // environment, once the fake is up and has a URL.
  testing_support::ScopedEnv url("ORBRAND_PACKS_URL", (feed.url() + "/orbrand/packs.json").c_str());
  std::string offers;
  for (int p = 0; p < 50; ++p) {
    const auto id = "no.acme.p" + std::to_string(100 + p);
    const auto folder = packs::packs_folder(home.path()) / id;
    fs::create_directories(folder);
    // Ids run from no.acme.p100 to no.acme.p149. The version must equal the one offered below, or
    // the check would find something newer to fetch.
    const packs::Installed record{.name = id, .version = "1.0", .publisher = "Acme", .verified = "Acme AS"};
    (void)packs::replace_file(folder / "installed.json", packs::write_installed(record));
    offers += (offers.empty() ? "" : ",") + std::string(R"({"id":")") + id +
              R"(","version":"1.0","url":"http://127.0.0.1:9/x","sha256":"00"})";
  }
  // The temporary stream is closed at the end of this statement, so the whole feed is on disk
  // before the first check.
  std::ofstream(served / "orbrand" / "packs.json") << R"({"packs":[)" + offers + "]}";
  for (auto _ : state) {
    auto checked = packs::check_feed(home.path());
    // A check that works but holds true also counts as an error here, since nothing on offer is
    // newer than what is installed.
    if (!checked || checked.value()) state.SkipWithError("the check failed or saved");
  }
  // Each call of this function makes its own fake, so its log covers just these iterations: 20
  // requests over 20 checks give 1. The max avoids dividing by zero.
  state.counters["requests_per_check"] =
      static_cast<double>(feed.requests().size()) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(CheckWithNothingNew)->Unit(benchmark::kMillisecond);

}  // namespace
