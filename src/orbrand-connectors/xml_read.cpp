#include "xml_read.hpp"

#include <string>

namespace orbrand_connectors::xml {

bool parse(pugi::xml_document& document, std::string_view text) {
  // The document type is parsed only to be seen and refused; whitespace that is an element's
  // whole text ("<t> </t>") is kept, other whitespace between elements is not.
  const unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single;
  const auto result = document.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!result) return false;
  for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling())
    if (node.type() == pugi::node_doctype) return false;
  return document.document_element() ? true : false;
}

std::string_view local_name(const char* qualified) noexcept {
  // One pass: names are compared for every sibling on every path walked.
  const char* start = qualified;
  const char* end = qualified;
  for (; *end; ++end)
    if (*end == ':') start = end + 1;
  return {start, static_cast<std::size_t>(end - start)};
}

pugi::xml_node child(pugi::xml_node parent, std::string_view local) noexcept {
  for (pugi::xml_node node = parent.first_child(); node; node = node.next_sibling())
    if (node.type() == pugi::node_element && local_name(node.name()) == local) return node;
  return {};
}

std::optional<std::string_view> own_text(pugi::xml_node element) noexcept {
  const pugi::xml_node first = element.first_child();
  if (!first || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata)) return std::nullopt;
  return std::string_view(first.value());
}

std::optional<std::string_view> namespace_uri(pugi::xml_node element, std::string_view prefix) noexcept {
  std::string attribute = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  for (pugi::xml_node node = element; node && node.type() == pugi::node_element; node = node.parent())
    if (const pugi::xml_attribute declared = node.attribute(attribute.c_str()))
      return std::string_view(declared.value());
  return std::nullopt;
}

std::string joined_t(pugi::xml_node node) {
  std::string out;
  each_element(node, [&](pugi::xml_node element) {
    if (local_name(element.name()) == "t")
      if (const auto text = own_text(element)) out += *text;
  });
  return out;
}

}  // namespace orbrand_connectors::xml
