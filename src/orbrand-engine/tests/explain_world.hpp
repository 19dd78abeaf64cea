#pragma once
// What the tests and the benchmark of explanations, previews, recordings and tool change notes
// share: a real store in a temporary home whose clock the test sets, and short ways to put bots,
// runs, thread items, proposals and audit entries into it at given times.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.hpp"
#include "base/json_value.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_store/shared_store.hpp"
#include "testing/support.hpp"

namespace tavik_core::model {
struct ItemContent;
}

namespace explain_test {

base::Instant at(std::string_view text);
base::json::Value js(std::string_view text);

// A proposal as the test makes it.
struct Proposed {
  std::string tool = "mail_send";
  orbrand_policy::ActionClass klass = orbrand_policy::ActionClass::Send;
  std::string payload = R"({"to":"kari@example.no"})";
  std::vector<std::string> recipients = {"kari@example.no"};
  std::string title = "Mail to Kari";
};

struct World {
  World();

  void set_clock(base::Instant time) { clock->store(time.unix_millis()); }
  void set_clock(std::string_view time) { set_clock(at(time)); }

  std::string bot(const std::string& name = "Ada");
  std::string run(const std::string& bot, std::string_view trigger, std::string_view when);
  void finish(const std::string& run, std::string_view when);
  void item(const std::string& bot, std::string_view when, const tavik_core::model::ItemContent& content);
  void user(const std::string& bot, std::string_view when, const std::string& text);
  void reply(const std::string& bot, std::string_view when, const std::string& text,
             std::optional<std::string> parent = std::nullopt);
  // A call the agent made and, unless `answer` is none, its result right after.
  void call(const std::string& bot, std::string_view when, const std::string& id, const std::string& name,
            std::string_view args, std::optional<std::string> answer = "ok", bool error = false);
  void step(const std::string& bot, const std::string& run, std::string_view when, const std::string& tool,
            std::optional<std::string> klass, std::optional<std::string> decision, bool ok = true);
  orbrand_ipc::Action propose(const std::string& bot, std::optional<std::string> run, std::string_view when,
                              const Proposed& proposed = {});
  // Runs a statement through /usr/bin/sqlite3 on the store's file.
  void sql(const std::string& statement);

  testing_support::TempHome home;
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<orbrand_store::SharedStore> store;
  int proposals = 0;
};

}  // namespace explain_test
