#pragma once
// The content of one conversation item: a tagged union of 24 kinds, stored as JSON text in the
// store and sent to the app. The store finds items by the exact written form (an assistant
// item's text begins with the 19 characters {"kind":"assistant"), so the tag is always first
// and the text compact.

#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/result.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/workspace_items.hpp"

namespace tavik_core::model {

using ItemContentVariant =
    std::variant<User, Assistant, Thinking, ToolUse, ToolResult, Approval, Question, TurnSummary, Notice, ErrorFixed,
                 Rewrote, PageSnapshot, AutomationProposal, RuleProposal, PrUpdate, Undo, Bisect, Journey, Stuck,
                 Invariants, InvariantProposal, MutationGate, CrossExamination, Check>;

struct ItemContent : ItemContentVariant {
  using Variant = ItemContentVariant;
  using Variant::Variant;
  using Variant::operator=;

  // Made, copied, moved and destroyed in item_content_values.cpp: every file holding an item
  // (a page of them in a reply) would otherwise compile that code for all 24 kinds again.
  ItemContent();
  ItemContent(const ItemContent&);
  ItemContent(ItemContent&&) noexcept;
  ItemContent& operator=(const ItemContent&);
  ItemContent& operator=(ItemContent&&) noexcept;
  ~ItemContent();
  friend bool operator==(const ItemContent&, const ItemContent&) = default;
};

// The content as its compact JSON text. Fails only for an attachment path that is not UTF-8
// ("path contains invalid UTF-8 characters"); any other text that is not UTF-8 is written with
// U+FFFD in place of the bad bytes, so the stored text always stays valid JSON.
base::Result<std::string> write_content(const ItemContent& content);

// The content from its JSON text: exactly one object, white space around it allowed.
base::Result<ItemContent> read_content(std::string_view text);

// Refuses content whose attachment paths cannot be written.
base::Result<void> check_writable(const ItemContent& content);

// Replaces text that is not UTF-8 with U+FFFD throughout the content, so the value in memory is
// the one its stored text reads back as. Producers call it where outside text (agent output,
// tool results) enters an item. Attachment paths are left as the file system gave them: a path
// that is not UTF-8 must fail to write rather than name a file that does not exist.
void repair_text(ItemContent& content);

}  // namespace tavik_core::model

template <>
inline constexpr auto base::json::describe<tavik_core::model::ItemContent> =
    base::json::tagged_union<tavik_core::model::ItemContent>("ItemContent", "kind", "user", "assistant", "thinking",
                                                             "tool_use", "tool_result", "approval", "question",
                                                             "turn_summary", "notice", "error_fixed", "rewrote",
                                                             "page_snapshot", "automation_proposal", "rule_proposal",
                                                             "pr_update", "undo", "bisect", "journey", "stuck",
                                                             "invariants", "invariant_proposal", "mutation_gate",
                                                             "cross_examination", "check")
        .without_array_form();

// Compiled once, in item_content.cpp.
BASE_JSON_EXTERN(tavik_core::model::ItemContent);
