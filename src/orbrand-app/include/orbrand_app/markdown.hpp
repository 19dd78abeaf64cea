#pragma once
// A bot's Markdown answer turned into the HTML subset Qt's rich text shows. The answer carries
// outside text (quoted mail, web pages), so nothing in it may make the app fetch or read
// anything: raw HTML is left out, pictures show as their alt text, and links to anything but the
// web lose their address. Text too large or too deeply nested to lay out is shown as plain text.

#include <string>
#include <string_view>

namespace orbrand::markdown {

struct Rendered {
  std::string text;  // HTML when `rich`, else plain text
  bool rich = true;
};

// Tables, strikethrough and autolinks as on code hosting sites.
Rendered to_html(std::string_view markdown);

}  // namespace orbrand::markdown
