#pragma once
// The Outlook readers on Graph's answers as parsed, without copying them into values first: for
// the loops that read every message of a page. Private to the connectors library.
//
// A message comes either as a parsed value (`JsonTree`) or as a part of a page read in place
// (a tree of the same shape over base::json::Held, in the mail search); both answer the same few
// questions, so each reader is written once for both.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gmail/members.hpp"
#include "orbrand_connectors/args.hpp"

namespace orbrand_connectors::outlook::raw {

using gmail::members::Json;

struct JsonTree {
  using Node = const Json*;  // null where a member is missing
  Node member(Node object, std::string_view name) const {
    return object ? gmail::members::member(*object, name) : nullptr;
  }
  std::optional<std::string_view> text(Node value) const {
    if (!value || !value->is_string()) return std::nullopt;
    return *value->get_ptr<const std::string*>();
  }
  std::optional<bool> boolean(Node value) const {
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
  }
  std::vector<Node> elements(Node list) const {
    std::vector<Node> out;
    if (!list || !list->is_array()) return out;
    out.reserve(list->size());
    for (const auto& element : *list) out.push_back(&element);
    return out;
  }
};

// As `outlook::person`: "Name <address>", or the address alone when the name is empty or the same.
template <class Tree>
std::string person(const Tree& tree, typename Tree::Node recipient) {
  const auto email = tree.member(recipient, "emailAddress");
  const std::string_view address = tree.text(tree.member(email, "address")).value_or(std::string_view());
  const auto name = tree.text(tree.member(email, "name"));
  if (!name || name->empty() || *name == address) return std::string(address);
  std::string out;
  out.reserve(name->size() + address.size() + 3);
  out.append(*name).append(" <").append(address).append(">");
  return out;
}

// As `outlook::to_alias_of`: whether the message was sent (To or Cc) to the alias.
template <class Tree>
bool to_alias_of(std::string_view alias, const Tree& tree, typename Tree::Node message) {
  std::vector<std::string> addresses;
  for (const char* field : {"toRecipients", "ccRecipients"}) {
    for (const auto& element : tree.elements(tree.member(message, field))) {
      if (const auto address = tree.text(tree.member(tree.member(element, "emailAddress"), "address")))
        addresses.emplace_back(*address);
    }
  }
  return to_alias(alias, addresses);
}

inline std::string person(const Json& recipient) { return person(JsonTree{}, &recipient); }
inline bool to_alias_of(std::string_view alias, const Json& message) {
  return to_alias_of(alias, JsonTree{}, &message);
}

}  // namespace orbrand_connectors::outlook::raw
