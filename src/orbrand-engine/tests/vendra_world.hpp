#pragma once
// What the daemon link's tests share: the engine's shared state over a real store in a temporary
// home, a memory vault, the fake Vendra daemon API (tests/fakes/vendra.py) with its recorded
// requests, and a link whose tick, host name and clock the test chooses.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orbrand_engine/vendra.hpp"
#include "orbrand_vault/vault.hpp"
#include "shared_support.hpp"
#include "testing/fake_service.hpp"
#include "testing/http_fake.hpp"

namespace vendra_test {

using nlohmann::ordered_json;
namespace http_fake = testing_support::http_fake;

inline constexpr const char* token = "vdt_MARKER4711";

// The engine's log lines from the mark on, without their line ends.
inline std::vector<std::string> log_since(std::size_t mark) {
  auto lines = shared_test::engine_log().lines();
  std::vector<std::string> out;
  for (std::size_t i = mark; i < lines.size(); ++i) {
    std::string line = lines[i];
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

// A steady clock that moves only when the test moves it.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> nanos =
      std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(std::chrono::hours(1)).count());
  orbrand_engine::vendra::Clock clock() const {
    return [n = nanos] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  void advance(std::chrono::nanoseconds by) const { nanos->fetch_add(by.count()); }
};

struct VendraWorld : shared_test::World {
  explicit VendraWorld(orbrand_engine::vendra::Options options = fast()) { make_link(std::move(options)); }

  static orbrand_engine::vendra::Options fast() {
    orbrand_engine::vendra::Options options;
    options.tick = std::chrono::milliseconds(20);
    options.host_name = [] { return std::string("mac-mini.example.lan"); };
    options.call_limit = std::chrono::seconds(20);
    return options;
  }

  void make_link(orbrand_engine::vendra::Options options) {
    link.reset();
    link = std::make_unique<orbrand_engine::vendra::Link>(home.path(), vault, shared, std::move(options));
  }

  // The fake's recorded requests since the last reset, and the paths alone.
  ordered_json requests() const { return ordered_json::parse(http_fake::requests(fake.url())); }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : requests()) {
      std::string path = request["path"];
      constexpr std::string_view prefix = "/api/daemon";
      if (path.starts_with(prefix)) path.erase(0, prefix.size());
      out.push_back(path);
    }
    return out;
  }
  void script(const ordered_json& answers) const { http_fake::script(fake.url(), answers.dump()); }
  void reset() const { http_fake::reset(fake.url()); }

  std::shared_ptr<orbrand_vault::Vault> vault = std::make_shared<orbrand_vault::Memory>();
  testing_support::FakeService fake{"vendra", {"--token", token}};
  std::unique_ptr<orbrand_engine::vendra::Link> link;
};

}  // namespace vendra_test
