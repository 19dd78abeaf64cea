#pragma once
// Suggestions for a bot's rules: a rule earned by approvals without change, and the preview of
// how a changed policy would have treated the bot's recent tool calls.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"
#include "orbrand_policy/action_class.hpp"

namespace orbrand_ipc {

struct RuleSuggestion {
  // What the suggestion is, and the name by which it is taken or dismissed: "draft",
  // "internal", or "send:" followed by a recipient domain in lower case.
  std::string key;
  orbrand_policy::ActionClass klass = orbrand_policy::ActionClass::Read;
  std::optional<std::string> domain;  // the recipient domain of a "send:" suggestion
  std::uint32_t approved = 0;  // approved without a change in the last 60 days

  friend bool operator==(const RuleSuggestion&, const RuleSuggestion&) = default;
};

// One call that waited for the user and would have gone without asking.
struct PreviewItem {
  std::string title;  // the call's one-line summary, as its connector words it
  base::Instant at;
  bool first_recipient = false;  // a recipient that nothing had been sent to before
  std::optional<std::string> was;  // "rejected", "edited" (approved after editing), or none

  friend bool operator==(const PreviewItem&, const PreviewItem&) = default;
};

struct RulePreview {
  std::uint32_t days = 0;   // how far back the preview looked
  std::uint32_t calls = 0;  // the bot's tool calls weighed
  std::vector<PreviewItem> unasked;  // waited under the current policy, would not under the new one
  std::uint32_t asked = 0;  // went without asking now, would wait under the new one

  friend bool operator==(const RulePreview&, const RulePreview&) = default;
};

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::RuleSuggestion> = base::json::record(
    "RuleSuggestion",
    base::json::field("key", &orbrand_ipc::RuleSuggestion::key),
    base::json::field("class", &orbrand_ipc::RuleSuggestion::klass),
    base::json::field("domain", &orbrand_ipc::RuleSuggestion::domain),
    base::json::field("approved", &orbrand_ipc::RuleSuggestion::approved));

template <>
inline constexpr auto base::json::describe<orbrand_ipc::PreviewItem> = base::json::record(
    "PreviewItem",
    base::json::field("title", &orbrand_ipc::PreviewItem::title),
    base::json::field("at", &orbrand_ipc::PreviewItem::at),
    base::json::field("first_recipient", &orbrand_ipc::PreviewItem::first_recipient),
    base::json::field("was", &orbrand_ipc::PreviewItem::was));

template <>
inline constexpr auto base::json::describe<orbrand_ipc::RulePreview> = base::json::record(
    "RulePreview",
    base::json::field("days", &orbrand_ipc::RulePreview::days),
    base::json::field("calls", &orbrand_ipc::RulePreview::calls),
    base::json::field("unasked", &orbrand_ipc::RulePreview::unasked),
    base::json::field("asked", &orbrand_ipc::RulePreview::asked));

// Compiled once, in records.cpp.
BASE_JSON_EXTERN(orbrand_ipc::RuleSuggestion);
BASE_JSON_EXTERN(orbrand_ipc::PreviewItem);
BASE_JSON_EXTERN(orbrand_ipc::RulePreview);
