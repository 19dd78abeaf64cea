#pragma once
// Cases: pieces of work that several bots share, with the entries written in them. The store
// keeps cases in tables of its own; these records carry them to the app and the command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"
#include "orbrand_ipc/action.hpp"

namespace orbrand_ipc {

// A closed case can be opened again.
enum class CaseStatus : std::uint8_t { Open, Closed };

struct Case {
  // Any text when read; the store makes a version-7 UUID in the hyphenated form of every id.
  std::string id;
  std::string title;  // trimmed, never empty
  CaseStatus status = CaseStatus::Open;
  std::vector<std::string> members;   // bot ids, in the order they joined
  std::optional<std::string> opened_by;  // none: the user opened it from the app
  base::Instant created_at;
  base::Instant updated_at;  // an entry written, a member added or taken out, the status set
  std::uint32_t entries = 0;  // a count only; the entries travel in CaseDetail

  friend bool operator==(const Case&, const Case&) = default;
};

enum class CaseEntryKind : std::uint8_t {
  Note,      // what was done, what comes next, what is being waited for
  Fact,      // under its `key`; the latest fact under a key stands for the earlier ones
  Document,  // `text` is the document's path
  Status,    // a change of the case: opened, closed, opened again, a member added or taken out
};

struct CaseEntry {
  std::int64_t id = 0;  // unique over all cases, rising in the order of writing
  std::optional<std::string> bot;  // none: from the app
  CaseEntryKind kind = CaseEntryKind::Note;
  std::optional<std::string> key;  // a fact's name; none for the other kinds
  std::string text;
  // The writing bot had read text from outside (mail, pages, others' files) earlier in the run,
  // so the entry may carry words that did not come from the user.
  bool outside = false;
  base::Instant created_at;

  friend bool operator==(const CaseEntry&, const CaseEntry&) = default;
};

// One case with everything in it.
struct CaseDetail {
  Case case_;
  std::vector<CaseEntry> entries;  // oldest first
  std::vector<Action> actions;     // the proposals attached to the case, oldest first; never simulated ones

  friend bool operator==(const CaseDetail&, const CaseDetail&) = default;
};

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::CaseStatus> =
    base::json::enumeration<orbrand_ipc::CaseStatus>("open", "closed");

template <>
inline constexpr auto base::json::describe<orbrand_ipc::Case> = base::json::record(
    "Case",
    base::json::field("id", &orbrand_ipc::Case::id),
    base::json::field("title", &orbrand_ipc::Case::title),
    base::json::field("status", &orbrand_ipc::Case::status),
    base::json::field("members", &orbrand_ipc::Case::members),
    base::json::field("opened_by", &orbrand_ipc::Case::opened_by),
    base::json::field("created_at", &orbrand_ipc::Case::created_at),
    base::json::field("updated_at", &orbrand_ipc::Case::updated_at),
    base::json::field("entries", &orbrand_ipc::Case::entries, base::json::default_when_missing));

template <>
inline constexpr auto base::json::describe<orbrand_ipc::CaseEntryKind> =
    base::json::enumeration<orbrand_ipc::CaseEntryKind>("note", "fact", "document", "status");

template <>
inline constexpr auto base::json::describe<orbrand_ipc::CaseEntry> = base::json::record(
    "CaseEntry",
    base::json::field("id", &orbrand_ipc::CaseEntry::id),
    base::json::field("bot", &orbrand_ipc::CaseEntry::bot),
    base::json::field("kind", &orbrand_ipc::CaseEntry::kind),
    base::json::field("key", &orbrand_ipc::CaseEntry::key),
    base::json::field("text", &orbrand_ipc::CaseEntry::text),
    base::json::field("outside", &orbrand_ipc::CaseEntry::outside, base::json::default_when_missing),
    base::json::field("created_at", &orbrand_ipc::CaseEntry::created_at));

template <>
inline constexpr auto base::json::describe<orbrand_ipc::CaseDetail> = base::json::record(
    "CaseDetail",
    base::json::field("case", &orbrand_ipc::CaseDetail::case_),
    base::json::field("entries", &orbrand_ipc::CaseDetail::entries),
    base::json::field("actions", &orbrand_ipc::CaseDetail::actions, base::json::default_when_missing));

// Compiled once, in records.cpp.
BASE_JSON_EXTERN(orbrand_ipc::Case);
BASE_JSON_EXTERN(orbrand_ipc::CaseEntry);
BASE_JSON_EXTERN(orbrand_ipc::CaseDetail);
