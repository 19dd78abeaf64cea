#pragma once
// What the end-to-end tests of a connector's write share once the user approved it: the first
// write the service's fake received, the bearer token it came with, and the proposal's row once it
// is carried out. Every wait is bounded (200 looks, 50 ms apart).

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testing/logged_fake.hpp"

namespace approved_write {

// The first request of the method (POST by default) that the fake logged.
inline std::optional<nlohmann::ordered_json> first(const testing_support::LoggedFake& fake,
                                                   std::string_view method = "POST") {
  for (int tries = 0; tries < 200; ++tries) {
    for (const auto& line : fake.requests()) {
      auto request = nlohmann::ordered_json::parse(line);
      if (request["method"] == method) return request;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// The Authorization header of a logged request, or empty.
inline std::string authorization(const nlohmann::ordered_json& request) {
  for (const auto& header : request["headers"])
    if (header[0] == "Authorization") return header[1].get<std::string>();
  return {};
}

// "{status}|{result}" of the proposal once it is done (or as it stands at the end of the wait),
// read with `sql` (a query of the store that gives its text).
inline std::string outcome(const std::function<std::string(const std::string&)>& sql, const std::string& id) {
  std::string result;
  for (int tries = 0; tries < 200; ++tries) {
    result = sql("SELECT status || '|' || coalesce(result, '') FROM actions WHERE id = '" + id + "';");
    if (result.starts_with("done|")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return result;
}

}  // namespace approved_write
