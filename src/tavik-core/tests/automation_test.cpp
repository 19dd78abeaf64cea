/*
 * Pins down the JSON form of an automation: what may be left out, what is written back, and the
 * exact wording of refusals. Both tests build their input from one shared run of members. Expected
 * messages include column numbers, so editing that shared text shifts several of them.
 */
#include "tavik_core/orchestration/automation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tavik_core::orchestration;

// Has no braces, so a test can append further members before closing the object. Members appended
// must not already be in it.
const std::string required_members =
    R"("id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","name":"Nightly","project_id":"0190a5c2-7b1e-7c3d-8e4f-000000000002",)"
    R"("provider":"gemini","prompt":"Run it","schedule":{"kind":"weekly","weekday":0,"time":"09:00","tz":"Europe/Oslo"},)"
    R"("enabled":false,"created_at":"2025-03-01T09:30:00+01:00")";

// `enabled` comes before `created_at` in the input but `runs` and others sit between them in the
// output: the writer uses its own order, not the input's.
TEST(Automation, OnlyTheRequiredMembersReadWithDefaultsAndWriteAllNineteen) {
  auto automation = base::json::read<Automation>("{" + required_members + "}");
  // Stops the test here on failure, as the lines below use the value.
  ASSERT_TRUE(automation.ok()) << automation.error().to_string();
  EXPECT_EQ(automation->permission_mode, tavik_agent_types::PermissionMode::Ask);
  EXPECT_EQ(automation->run_mode, RunMode::NewThread);
  EXPECT_EQ(automation->failure_policy, FailurePolicy::Pause);
  EXPECT_EQ(automation->runs, 0u);
  EXPECT_FALSE(automation->model || automation->thread_id || automation->stop_phrase || automation->max_runs ||
               automation->next_run_at || automation->event_cursor || automation->follow_up_of);
  // Compares the whole text, so order, explicit nulls and defaults are all fixed. The time 09:30
  // at +01:00 comes back as 08:30 in UTC.
  EXPECT_EQ(base::json::write(*automation),
            R"({"id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","name":"Nightly",)"
            R"("project_id":"0190a5c2-7b1e-7c3d-8e4f-000000000002","provider":"gemini","model":null,)"
            R"("permission_mode":"ask","prompt":"Run it",)"
            R"("schedule":{"kind":"weekly","weekday":0,"time":"09:00","tz":"Europe/Oslo"},"run_mode":"new_thread",)"
            R"("thread_id":null,"stop_phrase":null,"max_runs":null,"failure_policy":"pause","enabled":false,)"
            R"("next_run_at":null,"runs":0,"created_at":"2025-03-01T08:30:00Z","event_cursor":null,"follow_up_of":null})");

  // A copy owns its schedule and texts.
  Automation copy = *automation;
  // std::get throws if the schedule is of another kind, so this also confirms that "weekly" was
  // read as Weekly.
  std::get<Weekly>(copy.schedule).tz = "UTC";
  copy.name += " (copy)";
  EXPECT_EQ(std::get<Weekly>(automation->schedule).tz, "Europe/Oslo");
  EXPECT_EQ(automation->name, "Nightly");
}

TEST(Automation, Refusals) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string want;
  };
  // A missing field is reported at the closing brace: column 216 is the last character of the
  // first text. A bad value is reported where it stands, so the unknown provider is refused at
  // column 18 before the absent `id` is noticed. 4294967296 is 2 to the power 32, one more than 32
  // bits hold.
  const Case cases[] = {
      {"without enabled",
       R"({"id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","name":"n","project_id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","provider":"pi","prompt":"p","schedule":{"kind":"interval","minutes":1},"created_at":"2025-03-01T08:30:00Z"})",
       "missing field `enabled` at line 1 column 216"},
      {"without created_at",
       R"({"id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","name":"n","project_id":"0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","provider":"pi","prompt":"p","schedule":{"kind":"interval","minutes":1},"enabled":true})",
       "missing field `created_at` at line 1 column 195"},
      {"retry is no policy", "{" + required_members + R"(,"failure_policy":"retry"})",
       "unknown variant `retry`, expected one of `pause`, `continue`, `retry_once` at line 1 column 308"},
      {"unknown provider", R"({"provider":"grok"})",
       "unknown variant `grok`, expected one of `claude`, `tavik`, `gemini`, `cursor`, `open_code`, `pi`, "
       "`custom_acp`, `codex` at line 1 column 18"},
      {"max_runs beyond 32 bits", "{" + required_members + R"(,"max_runs":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 305"},
      {"negative runs", "{" + required_members + R"(,"runs":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 293"},
      {"null for a field that may not be null", "{" + required_members + R"(,"run_mode":null})",
       "invalid type: null, expected a string at line 1 column 299"},
      {"array form", R"(["0190a5c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f","n"])", "invalid type: sequence, expected struct Automation at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto automation = base::json::read<Automation>(c.text);
    // A text that wrongly reads ends the whole test, while a wrong message below lets the
    // remaining cases run.
    ASSERT_FALSE(automation.ok());
    EXPECT_EQ(automation.error().to_string(), c.want);
  }

  // The counterpart of the refused "retry": the full tag is accepted in the same place, so that
  // refusal is about the word and not the member.
  auto retry_once = base::json::read<Automation>("{" + required_members + R"(,"failure_policy":"retry_once"})");
  ASSERT_TRUE(retry_once.ok()) << retry_once.error().to_string();
  EXPECT_EQ(retry_once->failure_policy, FailurePolicy::RetryOnce);
}

}  // namespace
