#pragma once
// Records of the protocol whose own descriptions live in libraries not yet built: each is carried
// as its JSON value, members in the order received, and written back unchanged. Only null is
// refused where one is required. Each gives way to its real record, with the same JSON form,
// when that record exists.

#include "base/json.hpp"
#include "base/json_union.hpp"
#include "base/json_value.hpp"

namespace orbrand_ipc::raw {
// When a routine runs; tagged by "kind".
struct Schedule {
  base::json::Value json;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};
// What starts a routine besides its schedule; tagged by "kind".
struct Condition {
  base::json::Value json;
  friend bool operator==(const Condition&, const Condition&) = default;
};
// "open" or "closed".
struct CaseStatus {
  base::json::Value json;
  friend bool operator==(const CaseStatus&, const CaseStatus&) = default;
};
struct Routine {
  base::json::Value json;
  friend bool operator==(const Routine&, const Routine&) = default;
};
struct Case {
  base::json::Value json;
  friend bool operator==(const Case&, const Case&) = default;
};
// A case with its entries and the proposals attached to it.
struct CaseDetail {
  base::json::Value json;
  friend bool operator==(const CaseDetail&, const CaseDetail&) = default;
};
// The activity summary of a period.
struct Summary {
  base::json::Value json;
  friend bool operator==(const Summary&, const Summary&) = default;
};
// What one bot did while the user was away.
struct AwayEntry {
  base::json::Value json;
  friend bool operator==(const AwayEntry&, const AwayEntry&) = default;
};
struct SearchHit {
  base::json::Value json;
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};
struct RuleSuggestion {
  base::json::Value json;
  friend bool operator==(const RuleSuggestion&, const RuleSuggestion&) = default;
};
struct RulePreview {
  base::json::Value json;
  friend bool operator==(const RulePreview&, const RulePreview&) = default;
};
// A proposed bot, and routine, drawn from the user's words.
struct Suggestion {
  base::json::Value json;
  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};
// One item of a bot's thread.
struct TranscriptItem {
  base::json::Value json;
  friend bool operator==(const TranscriptItem&, const TranscriptItem&) = default;
};
// A bot and its routines, as a pack or an export carries them.
struct Recipe {
  base::json::Value json;
  friend bool operator==(const Recipe&, const Recipe&) = default;
};
// An installed industry pack.
struct PackInfo {
  base::json::Value json;
  friend bool operator==(const PackInfo&, const PackInfo&) = default;
};

}  // namespace orbrand_ipc::raw

template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::Schedule> =
    base::json::newtype(&orbrand_ipc::raw::Schedule::json).refusing_null("struct Schedule");
template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::Condition> =
    base::json::newtype(&orbrand_ipc::raw::Condition::json).refusing_null("struct Condition");
template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::CaseStatus> =
    base::json::newtype(&orbrand_ipc::raw::CaseStatus::json).refusing_null("enum CaseStatus");
template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::Routine> =
    base::json::newtype(&orbrand_ipc::raw::Routine::json).refusing_null("struct Routine");
template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::Case> =
    base::json::newtype(&orbrand_ipc::raw::Case::json).refusing_null("struct Case");
template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::CaseDetail> =
    base::json::newtype(&orbrand_ipc::raw::CaseDetail::json).refusing_null("struct CaseDetail");
template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::Summary> =
    base::json::newtype(&orbrand_ipc::raw::Summary::json).refusing_null("struct Summary");
template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::AwayEntry> =
    base::json::newtype(&orbrand_ipc::raw::AwayEntry::json).refusing_null("struct AwayEntry");
template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::SearchHit> =
    base::json::newtype(&orbrand_ipc::raw::SearchHit::json).refusing_null("struct SearchHit");
template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::RuleSuggestion> =
    base::json::newtype(&orbrand_ipc::raw::RuleSuggestion::json).refusing_null("struct RuleSuggestion");
template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::RulePreview> =
    base::json::newtype(&orbrand_ipc::raw::RulePreview::json).refusing_null("struct RulePreview");
template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::Suggestion> =
    base::json::newtype(&orbrand_ipc::raw::Suggestion::json).refusing_null("struct Suggestion");
template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::TranscriptItem> =
    base::json::newtype(&orbrand_ipc::raw::TranscriptItem::json).refusing_null("struct TranscriptItem");
template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::Recipe> =
    base::json::newtype(&orbrand_ipc::raw::Recipe::json).refusing_null("struct Recipe");
template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::PackInfo> =
    base::json::newtype(&orbrand_ipc::raw::PackInfo::json).refusing_null("struct PackInfo");
