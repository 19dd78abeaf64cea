#pragma once
// One thread item that matched a search over the bots' threads.

#include <cstdint>
#include <string>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"

namespace orbrand_ipc {

struct SearchHit {
  std::string bot;   // whose thread the item stands in
  std::string item;  // the item's id
  std::int64_t seq = 0;  // the item's place in the thread, by which the app pages to it
  base::Instant at;
  // At most 14 tokens around the match. Each matched stretch starts with U+0002 and ends with
  // U+0003 (written as \u0002 and \u0003); "…" stands where text was left out.
  std::string snippet;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::SearchHit> = base::json::record(
    "SearchHit",
    base::json::field("bot", &orbrand_ipc::SearchHit::bot),
    base::json::field("item", &orbrand_ipc::SearchHit::item),
    base::json::field("seq", &orbrand_ipc::SearchHit::seq),
    base::json::field("at", &orbrand_ipc::SearchHit::at),
    base::json::field("snippet", &orbrand_ipc::SearchHit::snippet));

// Compiled once, in records.cpp.
BASE_JSON_EXTERN(orbrand_ipc::SearchHit);
