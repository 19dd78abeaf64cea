#pragma once
// What the workbook and invoice readers share of reading XML: documents with a document type
// declaration are refused (so no entity is ever declared, let alone expanded), elements and
// attributes are matched by local name, and an element's text is its first child when that child
// is character data.

#include <pugixml.hpp>

#include <optional>
#include <string_view>

namespace orbrand_connectors::xml {

// Parses the text; false when it is no well-formed document or declares a document type.
bool parse(pugi::xml_document& document, std::string_view text);

// The name without its namespace prefix.
std::string_view local_name(const char* qualified) noexcept;

// The first child element with that local name; an empty node when there is none.
pugi::xml_node child(pugi::xml_node parent, std::string_view local) noexcept;

// The first child of the element when that child is character data.
std::optional<std::string_view> own_text(pugi::xml_node element) noexcept;

// The namespace URI a prefix stands for at the element ("" for the default namespace); absent
// when no declaration is in scope.
std::optional<std::string_view> namespace_uri(pugi::xml_node element, std::string_view prefix) noexcept;

// The texts of every element `t` below the node, at any depth, in document order, joined.
std::string joined_t(pugi::xml_node node);

// Calls `visit` on every element below `root` in document order (pre-order).
template <class Visit>
void each_element(pugi::xml_node root, Visit&& visit) {
  pugi::xml_node node = root.first_child();
  while (node && node != root) {
    if (node.type() == pugi::node_element) visit(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    if (node != root) node = node.next_sibling();
  }
}

}  // namespace orbrand_connectors::xml
