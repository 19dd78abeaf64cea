#pragma once
// Helpers for the proposal and run tests: a store with a settable clock, bots written with
// plain SQL under ids and statuses the test chooses, and calls to propose.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.hpp"
#include "fixtures.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_store/store.hpp"

namespace store_tests {

// A fresh store in a temporary home whose clock the test sets.
struct ClockedStore {
  testing_support::TempHome home;
  TestClock clock{at("2025-03-01T09:00:00Z")};
  orbrand_store::Store store;

  ClockedStore();
  std::filesystem::path file() const { return home.path() / "orbrand.db"; }
  void set(const char* rfc3339) { clock.set(at(rfc3339)); }
};

// A bots row (and its thread) with the given id; `model` none writes NULL.
void add_bot(orbrand_store::Store& store, const std::string& id, std::string_view agent = "claude",
             const std::optional<std::string>& model = std::nullopt, std::string_view status = "idle");

base::json::Value json(std::string_view text);

// A send call of `bot` with content hash `hash`: card "Send" to the recipients, arguments
// {"to":[...],"body":body}.
orbrand_store::NewAction mail(const std::string& bot, const std::string& hash,
                              const std::vector<std::string>& recipients = {"ann@example.com"},
                              const std::string& body = "Hello", const std::optional<std::string>& run = std::nullopt);

// `propose`, expecting a new proposal.
orbrand_ipc::Action propose_new(orbrand_store::Store& store, const orbrand_store::NewAction& action);

// Every column of the proposal's row as "a|b|...", NULL as "NULL": to see that nothing changed.
std::string whole_row(orbrand_store::Store& store, const std::string& id);

// The ids of a list of proposals, joined by blanks.
std::string ids_of(const std::vector<orbrand_ipc::Action>& actions);

}  // namespace store_tests
