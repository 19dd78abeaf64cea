// Markdown through cmark-gfm, with pictures turned into their alt text before the HTML is made.

#include "orbrand_app/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/utf8.hpp"

namespace orbrand::markdown {
namespace {

// Above this the answer is not parsed: cmark's time and the HTML it makes grow with the nesting.
constexpr std::size_t parse_limit = 512 * 1024;
// How much of an answer shown as plain text is laid out.
constexpr std::size_t plain_limit = 64 * 1024;
// Deeper than this, Qt's layout of nested lists and quotes slows to a crawl.
constexpr int depth_limit = 48;
// Markers and white space at the start of one line; each can open one more container.
constexpr std::size_t prefix_limit = 96;

Rendered plain(std::string_view text) {
  if (text.size() <= plain_limit) return {std::string(text), false};
  std::size_t cut = plain_limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return {std::string(text.substr(0, cut)) + "…", false};
}

// Whether some line starts with more list, quote and indentation marks than the limit allows,
// checked before parsing so that a hostile answer costs no parse.
bool too_deep_prefix(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t prefix = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == ' ' || c == '\t' || c == '>' || c == '-' || c == '*' || c == '+' || c == '.' || c == ')' ||
          (c >= '0' && c <= '9')) {
        ++prefix;
        ++at;
        if (prefix > prefix_limit) return true;
        continue;
      }
      break;
    }
    const auto end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

struct NodeFree {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct ParserFree {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct IterFree {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

// Whether some node lies deeper than the limit (its ancestors counted, at most limit + 1 of them).
bool too_deep(cmark_node* root) {
  std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(root));
  for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    if (event != CMARK_EVENT_ENTER) continue;
    int depth = 0;
    for (cmark_node* up = cmark_iter_get_node(iter.get()); up != nullptr; up = cmark_node_parent(up)) {
      if (++depth > depth_limit) return true;
    }
  }
  return false;
}

// Every picture is replaced by its alt text (its children), so the view never loads one.
void drop_images(cmark_node* root) {
  std::vector<cmark_node*> images;
  {
    std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(root));
    for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_IMAGE) images.push_back(node);
    }
  }
  // Innermost first: an image inside another's alt text is handled before its parent moves it.
  for (auto image = images.rbegin(); image != images.rend(); ++image) {
    while (cmark_node* child = cmark_node_first_child(*image)) {
      cmark_node_unlink(child);
      cmark_node_insert_before(*image, child);
    }
    cmark_node_free(*image);
  }
}

// A link keeps its address only for the web; the view hands clicks to the opener, which
// checks again.
void keep_safe_links(cmark_node* root) {
  std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(root));
  for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (event != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_LINK) continue;
    const char* url = cmark_node_get_url(node);
    std::string lower = url == nullptr ? std::string() : std::string(url);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
      cmark_node_set_url(node, "");
    }
  }
}

cmark_syntax_extension* extension(const char* name) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  return cmark_find_syntax_extension(name);
}

}  // namespace

Rendered to_html(std::string_view markdown) {
  if (!base::utf8::is_valid(markdown) || markdown.size() > parse_limit || too_deep_prefix(markdown)) {
    return plain(markdown);
  }
  // Safe mode (the default): raw HTML is left out and dangerous link addresses emptied.
  constexpr int options = CMARK_OPT_DEFAULT;
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(options));
  for (const char* name : {"table", "strikethrough", "autolink"}) {
    if (cmark_syntax_extension* found = extension(name)) cmark_parser_attach_syntax_extension(parser.get(), found);
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> root(cmark_parser_finish(parser.get()));
  if (!root || too_deep(root.get())) return plain(markdown);
  drop_images(root.get());
  keep_safe_links(root.get());
  char* made = cmark_render_html(root.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  if (made == nullptr) return plain(markdown);
  std::string html(made);
  std::free(made);
  // Qt draws tables without lines unless asked; "<table>" in the text itself arrives escaped.
  for (std::size_t at = 0; (at = html.find("<table>", at)) != std::string::npos;) {
    static constexpr std::string_view ruled = R"(<table border="1" cellspacing="0" cellpadding="4">)";
    html.replace(at, 7, ruled);
    at += ruled.size();
  }
  return {std::move(html), true};
}

}  // namespace orbrand::markdown
