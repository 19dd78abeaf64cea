#pragma once
// What the proposal operations of `Store` take and give besides `orbrand_ipc::Action`.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_value.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/proposal.hpp"
#include "orbrand_policy/action_class.hpp"

namespace orbrand_store {

// A tool call that waits for the user (or is rehearsed). The store adds the id, status and times.
struct NewAction {
  std::string bot;
  std::optional<std::string> run;
  std::string tool;
  orbrand_ipc::Proposal proposal;
  // The caller's fingerprint of the call, compared as opaque text; never changes once stored.
  std::string content_hash;
  base::json::Value payload;  // the call's arguments, stored with their member order
  orbrand_policy::ActionClass klass = orbrand_policy::ActionClass::Read;
};

// What `propose` gives: the new proposal, or the open or recent twin met instead.
struct Proposed {
  orbrand_ipc::Action action;
  bool is_new = false;
};

// What the rule suggestions count of a bot's decided proposals toward one key ("draft",
// "internal", or "send:" and the one domain the mail went to): the unchanged approvals, and the
// changes (an edit, whatever became of it, or a rejection).
struct SuggestionCount {
  std::string key;
  orbrand_policy::ActionClass klass = orbrand_policy::ActionClass::Read;
  std::optional<std::string> domain;
  std::uint32_t approved = 0;
  std::uint32_t changed = 0;

  friend bool operator==(const SuggestionCount&, const SuggestionCount&) = default;
};

// The `body` of a proposal's arguments before and after the user's edit.
struct EditedBody {
  std::string before;
  std::string after;

  friend bool operator==(const EditedBody&, const EditedBody&) = default;
};

// How the user decided in a period, over every bot.
struct DecisionCounts {
  std::int64_t approved_unchanged = 0;  // done, executing, uncertain or scheduled, not edited
  std::int64_t approved_edited = 0;     // the same statuses, edited
  std::int64_t rejected = 0;
  // Of every decided proposal (failed and expired ones too):
  std::int64_t sent = 0;             // carried out mail sends
  std::int64_t warned = 0;           // whose card warned about who or what the money or mail goes to
  std::int64_t warned_rejected = 0;  // of the warned

  friend bool operator==(const DecisionCounts&, const DecisionCounts&) = default;
};

}  // namespace orbrand_store
