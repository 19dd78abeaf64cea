// Markdown made into .docx, .odt and .rtf documents by our own writer: cmark-gfm renders the
// HTML, gumbo parses it into a small document of blocks and runs, and each format is written
// from that. Raw HTML is kept in the rendering, so the writer reads only the text of what it
// does not know and never follows what the HTML names: no picture, file or address is read.

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gumbo.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/utf8.hpp"
#include "orbrand_engine/documents.hpp"

namespace orbrand_engine::documents {

namespace {

// --- The document read from the HTML ---

struct Run {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool code = false;
  // A break is a run of its own with no text, so the writers test this before they read the other
  // fields.
  bool line_break = false;
  std::string link;  // the address of a link, only for web and mail addresses
};

using Runs = std::vector<Run>;

struct Table {
  std::vector<std::vector<Runs>> rows;
  // Counts leading rows only; the writers mark rows below this index as headers that repeat on
  // each page.
  std::size_t header_rows = 0;
  std::size_t columns() const {
    // Rows may differ in length. The writers fill the shorter ones with empty cells up to this
    // width and write nothing for a table of width 0.
    std::size_t widest = 0;
    for (const auto& row : rows) widest = std::max(widest, row.size());
    return widest;
  }
};

enum class Kind { Paragraph, Heading, Item, Code, Table, Rule };

struct Block {
  Kind kind = Kind::Paragraph;
  int level = 0;  // a heading's level, or an item's list depth (1 for the outermost)
  std::string marker;  // an item's "•" or "3."
  int quote = 0;  // how many quotes it lies in
  Runs runs;
  Table table;
};

// A deque, so that a block stays where it is while later ones are added.
using Blocks = std::deque<Block>;

// The formatting in force at a point of the tree. It is handed down by value, so what an element
// switches on ends with that element and never reaches its siblings.
struct Style {
  bool bold = false;
  bool italic = false;
  bool code = false;
  std::string link;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// One open list; `next` is the number its next item takes and is used only when the list is
// ordered.
struct List {
  bool ordered = false;
  int next = 1;
};

// Walks the parsed HTML into blocks. Whitespace is collapsed as a browser would, except in
// code blocks.
class Reader {
 public:
  Blocks blocks;

  // Handles one node and, through children(), all below it. Text goes to text(), block elements
  // open and close blocks, and inline elements change `style` before their children are read.
  // Comments and other kinds of node are passed over.
  void node(const GumboNode* node, Style style) {
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
      text(node->v.text.text, style);
      return;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_TEMPLATE)
      return;
    if (node->type == GUMBO_NODE_DOCUMENT) {
      children(node, style);
      return;
    }
    const auto& element = node->v.element;
    // While a cell is open, block elements must not open blocks of their own, so inside_cell() has
    // the first say. Inline elements, breaks, pictures and the skipped elements below still reach
    // the switch.
    if (cell_ != nullptr && inside_cell(element, style)) {
      children(node, style);
      return;
    }
    switch (element.tag) {
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_TEMPLATE:
      case GUMBO_TAG_NOSCRIPT:
      case GUMBO_TAG_IFRAME:
      case GUMBO_TAG_OBJECT:
      case GUMBO_TAG_EMBED:
      case GUMBO_TAG_AUDIO:
      case GUMBO_TAG_VIDEO:
      case GUMBO_TAG_SVG:
      case GUMBO_TAG_MATH:
        return;
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
        // Relies on H1 to H6 being consecutive in gumbo's list of tags: H3 - H1 + 1 is level 3.
        block(Kind::Heading, static_cast<int>(element.tag - GUMBO_TAG_H1) + 1);
        style.bold = true;
        children(node, style);
        close();
        return;
      case GUMBO_TAG_P:
      case GUMBO_TAG_DIV:
      case GUMBO_TAG_DT:
      case GUMBO_TAG_DD:
      case GUMBO_TAG_FIGCAPTION:
      case GUMBO_TAG_CAPTION:
        // No block is opened here; the first text opens one through target(), so an empty
        // paragraph leaves nothing. An item that is still empty stays open, so that the paragraph
        // inside a loose list's item lands beside its marker. A second paragraph of the item
        // becomes a block of its own.
        if (cell_ == nullptr && !(current_ != nullptr && current_->kind == Kind::Item && current_->runs.empty())) close();
        children(node, style);
        if (cell_ == nullptr) close();
        return;
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL: {
        close();
        // The depth of `lists_` gives the items their level, so the list is pushed before its
        // children are read and popped after. The close() before it ends the text of an item that
        // holds this list.
        lists_.push_back(List{element.tag == GUMBO_TAG_OL, start_of(element)});
        children(node, style);
        lists_.pop_back();
        close();
        return;
      }
      case GUMBO_TAG_LI: {
        close();
        std::string marker = "•";
        // Each ordered list counts for itself, so a list nested in item 2 does not disturb the
        // next marker, "3.". An item outside any list gets a bullet and level 1.
        if (!lists_.empty() && lists_.back().ordered) marker = std::to_string(lists_.back().next++) + ".";
        block(Kind::Item, std::max<int>(1, static_cast<int>(lists_.size())));
        current_->marker = std::move(marker);
        children(node, style);
        close();
        return;
      }
      case GUMBO_TAG_BLOCKQUOTE:
        close();
        // block() copies the depth into each block it opens, so it is raised only once the earlier
        // block is closed and lowered after the last one inside.
        ++quote_;
        children(node, style);
        close();
        --quote_;
        return;
      case GUMBO_TAG_PRE: {
        close();
        block(Kind::Code, 0);
        // While this is above zero, text() keeps line ends and runs of spaces as they are.
        ++pre_;
        style.code = true;
        children(node, style);
        --pre_;
        // The rendering ends a code block with a line end that is no line of it.
        auto& runs = current_->runs;
        if (!runs.empty() && runs.back().text.ends_with('\n')) runs.back().text.pop_back();
        close();
        return;
      }
      case GUMBO_TAG_HR:
        close();
        block(Kind::Rule, 0);
        close();
        return;
      case GUMBO_TAG_TABLE:
        table(node, style);
        return;
      case GUMBO_TAG_BR:
        // May open a paragraph. The breaks left at the end of a block are taken away again when it
        // closes.
        target().push_back(Run{.line_break = true});
        return;
      case GUMBO_TAG_IMG: {
        // A picture is its alt text; its address is never followed.
        if (const auto* alt = gumbo_get_attribute(&element.attributes, "alt")) text(alt->value, style);
        return;
      }
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B:
        style.bold = true;
        break;
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
        style.italic = true;
        break;
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_TT:
        style.code = true;
        break;
      case GUMBO_TAG_A:
        if (const auto* href = gumbo_get_attribute(&element.attributes, "href"); href != nullptr && web_address(href->value))
          style.link = href->value;
        break;
      default:
        break;
    }
    children(node, style);
  }

  void close() {
    // Ends the open block; harmless when none is open. Spaces at the end of a code block belong to
    // the code and are kept.
    if (current_ != nullptr && current_->kind != Kind::Code) trim_end(current_->runs);
    current_ = nullptr;
  }

 private:
  // Points into `blocks`, which is a deque for this reason. Null means that the next inline
  // content starts a new paragraph.
  Block* current_ = nullptr;
  // Set only while a table cell is being read; it then goes before `current_` as the place for
  // text.
  Runs* cell_ = nullptr;
  std::vector<List> lists_;
  int quote_ = 0;
  int pre_ = 0;

  // Inside a table's cell every block is read for its text (a heading bold), in the cell.
  bool inside_cell(const GumboElement& element, Style& style) {
    // True means that the element is dealt with and only its children remain to be read. The style
    // is the caller's own copy, so bold set here reaches just those children.
    switch (element.tag) {
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
        style.bold = true;
        return true;
      case GUMBO_TAG_LI:
        // Items of a list in a cell are told apart by line breaks; the first needs none.
        if (!cell_->empty()) cell_->push_back(Run{.line_break = true});
        return true;
      case GUMBO_TAG_P:
      case GUMBO_TAG_DIV:
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
      case GUMBO_TAG_BLOCKQUOTE:
      case GUMBO_TAG_PRE:
      case GUMBO_TAG_HR:
      case GUMBO_TAG_TABLE:
      case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_TR:
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        // One space keeps the words of neighbouring blocks apart: two paragraphs "a" and "b" in a
        // cell become "a b". None is added at the cell's start, after a break or after another
        // space.
        if (!cell_->empty() && !cell_->back().line_break && !cell_->back().text.ends_with(' '))
          cell_->push_back(Run{.text = " "});
        return true;
      default:
        return false;
    }
  }

  static bool web_address(std::string_view href) {
    for (const std::string_view scheme : {"http://", "https://", "mailto:"}) {
      if (href.size() >= scheme.size() &&
          std::equal(scheme.begin(), scheme.end(), href.begin(), [](char a, char b) { return a == (b | 0x20); }))
        return true;
    }
    return false;
  }

  static int start_of(const GumboElement& element) {
    const auto* start = gumbo_get_attribute(&element.attributes, "start");
    if (start == nullptr) return 1;
    // strtol gives 0 for text that is no number. The clamp makes the value fit an int and leaves
    // room for `next` to count on.
    return static_cast<int>(std::clamp(std::strtol(start->value, nullptr, 10), -999'999'999L, 999'999'999L));
  }

  void children(const GumboNode* node, const Style& style) {
    const GumboVector* list = node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children : &node->v.element.children;
    for (unsigned i = 0; i < list->length; ++i) this->node(static_cast<const GumboNode*>(list->data[i]), style);
  }

  void block(Kind kind, int level) {
    blocks.push_back(Block{.kind = kind, .level = level, .quote = quote_});
    current_ = &blocks.back();
  }

  // Where inline content goes: the open cell, the open block, or a new paragraph.
  Runs& target() {
    // Only content that is really there should come through here, since asking for the target may
    // add an empty paragraph to `blocks`.
    if (cell_ != nullptr) return *cell_;
    if (current_ == nullptr) block(Kind::Paragraph, 0);
    return current_->runs;
  }

  static void trim_end(Runs& runs) {
    // Works backwards over runs until one with visible text is found: "a ", a break and " " end up
    // as "a".
    while (!runs.empty()) {
      auto& last = runs.back();
      if (last.line_break) {
        runs.pop_back();
        continue;
      }
      while (!last.text.empty() && last.text.back() == ' ') last.text.pop_back();
      if (!last.text.empty()) break;
      runs.pop_back();
    }
  }

  // Adds text to the target with its whitespace collapsed, or unchanged within a preformatted
  // block. Collapsing goes on across runs, as `space` starts from what the target already ends
  // with.
  void text(std::string_view raw, const Style& style) {
    std::string out;
    if (pre_ > 0) {
      out = raw;
    } else {
      auto& runs = cell_ != nullptr ? *cell_ : (current_ != nullptr ? current_->runs : empty_);
      // True at the start of a block, after a break and after a space, so leading spaces vanish
      // and "a " followed by " b" gives "a b".
      bool space = runs.empty() || runs.back().line_break || (!runs.back().text.empty() && runs.back().text.back() == ' ');
      for (const char c : raw) {
        if (is_space(c)) {
          if (!space) out += ' ';
          space = true;
        } else {
          out += c;
          space = false;
        }
      }
      // Must come before target(): the line ends between two blocks collapse to nothing and would
      // otherwise open an empty paragraph.
      if (out.empty()) return;
    }
    auto& runs = target();
    // Text of the same style joins the run before it, so the writers do not split a sentence
    // wherever the parser did.
    if (!runs.empty() && !runs.back().line_break && runs.back().bold == style.bold && runs.back().italic == style.italic &&
        runs.back().code == style.code && runs.back().link == style.link) {
      runs.back().text += out;
    } else {
      runs.push_back(Run{.text = std::move(out), .bold = style.bold, .italic = style.italic, .code = style.code,
                         .link = style.link});
    }
  }

  void table(const GumboNode* node, const Style& style) {
    close();
    block(Kind::Table, 0);
    Table& table = current_->table;
    // Cells are filled through node(), but inside_cell() keeps it from opening blocks meanwhile,
    // so `table` and `current_` stay as they are.
    collect_rows(node, style, table, false);
    current_ = nullptr;
    cell_ = nullptr;
  }

  // Goes through the sections of a table down to its rows; `header` is true only below a thead.
  void collect_rows(const GumboNode* node, const Style& style, Table& table, bool header) {
    const auto& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(children.data[i]);
      if (child->type != GUMBO_NODE_ELEMENT) continue;
      const auto tag = child->v.element.tag;
      if (tag == GUMBO_TAG_THEAD) {
        collect_rows(child, style, table, true);
      } else if (tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT) {
        collect_rows(child, style, table, false);
      } else if (tag == GUMBO_TAG_TR) {
        table.rows.emplace_back();
        // The new row is already in `rows`, so the test holds only while every row before it was a
        // header: with header_rows 1, the second row counts and the third does not. A thead after
        // body rows adds none.
        if (header && table.header_rows + 1 == table.rows.size()) ++table.header_rows;
        const auto& cells = child->v.element.children;
        for (unsigned j = 0; j < cells.length; ++j) {
          const auto* cell = static_cast<const GumboNode*>(cells.data[j]);
          if (cell->type != GUMBO_NODE_ELEMENT) continue;
          const auto cell_tag = cell->v.element.tag;
          if (cell_tag != GUMBO_TAG_TD && cell_tag != GUMBO_TAG_TH) continue;
          // Filled through the reader with the cell as the target; the row is not touched
          // meanwhile, so the reference stays good.
          auto& runs = table.rows.back().emplace_back();
          Style cell_style = style;
          if (cell_tag == GUMBO_TAG_TH) cell_style.bold = true;
          // The earlier target is put back after the cell, so the reader is left as it was found.
          Runs* saved = cell_;
          cell_ = &runs;
          const auto& content = cell->v.element.children;
          for (unsigned k = 0; k < content.length; ++k)
            this->node(static_cast<const GumboNode*>(content.data[k]), cell_style);
          trim_end(runs);
          cell_ = saved;
        }
      }
    }
  }

  // Stays empty: text() looks at it when no block is open, to begin as at the start of a block.
  Runs empty_;
};

Blocks read_blocks(std::string_view html) {
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  Reader reader;
  // The runs hold their own strings and no pointers into the tree, so the blocks remain good after
  // the tree is destroyed. The last close() trims a block that the document's end left open.
  reader.node(output->document, Style{});
  reader.close();
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return std::move(reader.blocks);
}

// --- Shared by the XML formats ---

// Text as XML character data: markup characters escaped, characters XML forbids dropped.
void escape_xml(std::string& out, std::string_view text) {
  // Works on bytes: all of a UTF-8 sequence lies at 0x80 or above, so it passes through the
  // default branch unchanged. `a<b & c` becomes `a&lt;b &amp; c`. Quotes are escaped too, so the
  // result also fits in a double-quoted attribute.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        // U+FFFE and U+FFFF are no XML characters either.
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
          i += 2;
          break;
        }
        out += static_cast<char>(c);
    }
  }
}

std::string xml(std::string_view text) {
  std::string out;
  escape_xml(out, text);
  return out;
}

// A ZIP archive built in memory.
class ZipWriter {
 public:
  ZipWriter() {
    zip_error_init(&error_);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error_);
    if (source_ == nullptr) return;
    // The archive takes over one reference to the source and drops it when it is closed or
    // discarded. This second one keeps the finished bytes readable in finish() and is dropped by
    // the destructor.
    zip_source_keep(source_);
    archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error_);
  }
  ~ZipWriter() {
    // Reached when finish() was not called or its close failed. The discard runs before the
    // members go, so `contents_` outlives the sources that point into it.
    if (archive_ != nullptr) zip_discard(archive_);
    if (source_ != nullptr) zip_source_free(source_);
    zip_error_fini(&error_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  bool add(const char* name, std::string content, bool stored = false) {
    if (archive_ == nullptr) return false;
    // libzip does not copy the buffer and reads it only when the archive is closed. Each string
    // therefore has its own allocation, which stays in place while the vector grows.
    contents_.push_back(std::make_unique<std::string>(std::move(content)));
    const auto& held = *contents_.back();
    zip_source_t* part = zip_source_buffer(archive_, held.data(), held.size(), 0);
    if (part == nullptr) return false;
    const auto index = zip_file_add(archive_, name, part, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive owns the part only after a successful add; before that it must be freed here.
      zip_source_free(part);
      return false;
    }
    return zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                    stored ? 0 : 6) == 0;
  }

  // The archive's bytes; none when anything failed.
  std::optional<std::string> finish() {
    if (archive_ == nullptr) return std::nullopt;
    // A failed zip_close leaves the archive allocated, so `archive_` is cleared only after success
    // and the destructor discards it otherwise. Once it is cleared, add() returns false and a
    // second finish() returns nothing.
    if (zip_close(archive_) != 0) return std::nullopt;
    archive_ = nullptr;
    zip_stat_t stat;
    if (zip_source_stat(source_, &stat) != 0 || zip_source_open(source_) != 0) return std::nullopt;
    std::string bytes(stat.size, '\0');
    const auto read = zip_source_read(source_, bytes.data(), stat.size);
    zip_source_close(source_);
    // A short read counts as a failure, so a truncated archive is never handed on.
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) return std::nullopt;
    return bytes;
  }

 private:
  zip_error_t error_;
  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
  std::vector<std::unique_ptr<std::string>> contents_;
};

// --- .docx ---

class Docx {
 public:
  // The two texts belong together: each r:id written to `body` needs its entry in `relations`, and
  // docx() puts them in separate parts of the package.
  std::string body;
  std::string relations;

  void write(const Blocks& blocks) {
    for (const auto& block : blocks) {
      switch (block.kind) {
        case Kind::Table: table(block.table); break;
        case Kind::Rule:
          body += "<w:p><w:pPr><w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:space=\"1\" w:color=\"auto\"/></w:pBdr>"
                  "</w:pPr></w:p>";
          break;
        default: paragraph(block); break;
      }
    }
  }

 private:
  int next_relation_ = 2;  // rId1 is the styles part

  void paragraph(const Block& block) {
    body += "<w:p><w:pPr>";
    // In twentieths of a point, 720 for each quote and 360 for each list level: a second-level
    // item within one quote gets 720 + 720 = 1440.
    int indent = block.quote * 720;
    if (block.kind == Kind::Heading) body += "<w:pStyle w:val=\"Heading" + std::to_string(block.level) + "\"/>";
    if (block.kind == Kind::Code) body += "<w:pStyle w:val=\"Code\"/>";
    if (block.kind == Kind::Item) {
      body += "<w:pStyle w:val=\"ListParagraph\"/>";
      indent += block.level * 360;
    } else if (block.quote > 0 && block.kind == Kind::Paragraph) {
      body += "<w:pStyle w:val=\"Quote\"/>";
    }
    if (indent > 0) {
      body += "<w:ind w:left=\"" + std::to_string(indent) + "\"";
      // The marker hangs 360 to the left of the text, and the tab after it brings the first line
      // level with the others.
      if (block.kind == Kind::Item) body += " w:hanging=\"360\"";
      body += "/>";
    }
    body += "</w:pPr>";
    if (block.kind == Kind::Item) run(Run{.text = block.marker + "\t"});
    runs(block.runs);
    body += "</w:p>";
  }

  // Neighbouring runs with the same address share one hyperlink, so a link that is partly bold
  // stays a single link. A line break carries no address and ends it.
  void runs(const Runs& list) {
    for (std::size_t i = 0; i < list.size();) {
      if (list[i].link.empty()) {
        run(list[i++]);
        continue;
      }
      const auto& link = list[i].link;
      const auto id = "rId" + std::to_string(next_relation_++);
      // The address stands only in the relations part and is marked external there; the document
      // refers to it by its id.
      relations += "<Relationship Id=\"" + id +
                   "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" Target=\"" +
                   xml(link) + "\" TargetMode=\"External\"/>";
      body += "<w:hyperlink r:id=\"" + id + "\">";
      for (; i < list.size() && list[i].link == link; ++i) run(list[i], true);
      body += "</w:hyperlink>";
    }
  }

  void run(const Run& r, bool link = false) {
    body += "<w:r>";
    // The properties are written in the order the WordprocessingML schema lays down: style, fonts,
    // bold, italic.
    if (r.bold || r.italic || r.code || link) {
      body += "<w:rPr>";
      if (link) body += "<w:rStyle w:val=\"Hyperlink\"/>";
      if (r.code) body += "<w:rFonts w:ascii=\"Courier New\" w:hAnsi=\"Courier New\" w:cs=\"Courier New\"/>";
      if (r.bold) body += "<w:b/>";
      if (r.italic) body += "<w:i/>";
      body += "</w:rPr>";
    }
    if (r.line_break) {
      body += "<w:br/>";
    } else {
      // Line ends inside a run (code blocks) become breaks, tabs tabs.
      std::size_t start = 0;
      // Runs one step past the end to write the last stretch. "a\n\tb" gives the text a, a break,
      // a tab and the text b; empty stretches write no element.
      for (std::size_t i = 0; i <= r.text.size(); ++i) {
        if (i < r.text.size() && r.text[i] != '\n' && r.text[i] != '\t') continue;
        if (i > start) {
          body += "<w:t xml:space=\"preserve\">";
          escape_xml(body, std::string_view(r.text).substr(start, i - start));
          body += "</w:t>";
        }
        if (i < r.text.size()) body += r.text[i] == '\n' ? "<w:br/>" : "<w:tab/>";
        start = i + 1;
      }
    }
    body += "</w:r>";
  }

  void table(const Table& table) {
    const auto columns = table.columns();
    if (columns == 0) return;
    body += "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/><w:tblW w:w=\"0\" w:type=\"auto\"/>"
            "<w:tblBorders><w:top w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
            "<w:left w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
            "<w:bottom w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
            "<w:right w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
            "<w:insideH w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
            "<w:insideV w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/></w:tblBorders></w:tblPr><w:tblGrid>";
    // The 9000 are shared out over a text width of 11906 - 2 * 1417 = 9072. Three columns get 3000
    // each; from 23 columns on each gets the least width, 400, and the table grows beyond the
    // page.
    const auto width = std::to_string(std::max<std::size_t>(9000 / columns, 400));
    for (std::size_t j = 0; j < columns; ++j) body += "<w:gridCol w:w=\"" + width + "\"/>";
    body += "</w:tblGrid>";
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
      body += "<w:tr>";
      if (i < table.header_rows) body += "<w:trPr><w:tblHeader/></w:trPr>";
      for (std::size_t j = 0; j < columns; ++j) {
        // A cell must hold at least one paragraph to be valid, so missing and empty cells get one
        // too.
        body += "<w:tc><w:tcPr><w:tcW w:w=\"" + width + "\" w:type=\"dxa\"/></w:tcPr><w:p>";
        if (j < table.rows[i].size()) runs(table.rows[i][j]);
        body += "</w:p></w:tc>";
      }
      body += "</w:tr>";
    }
    // The empty paragraph keeps two tables in a row from being joined into one.
    body += "</w:tbl><w:p/>";
  }
};

// The part names here must match the names docx() adds to the archive. The relations parts are
// covered by their extension.
constexpr std::string_view docx_types =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
    R"(</Types>)";

constexpr std::string_view docx_package_relations =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(</Relationships>)";

std::string docx_styles() {
  std::string styles =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
      R"(<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:cs="Calibri"/>)"
      R"(<w:sz w:val="22"/><w:lang w:val="nb-NO"/></w:rPr></w:rPrDefault>)"
      R"(<w:pPrDefault><w:pPr><w:spacing w:after="120"/></w:pPr></w:pPrDefault></w:docDefaults>)"
      R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)";
  // Half-points, so 40 is 20 pt. The .odt and .rtf writers have the same scale in tables of their
  // own; a change here is needed there as well.
  constexpr int sizes[] = {40, 32, 28, 24, 22, 22};
  for (int level = 1; level <= 6; ++level) {
    const auto n = std::to_string(level);
    styles += R"(<w:style w:type="paragraph" w:styleId="Heading)" + n + R"("><w:name w:val="heading )" + n +
              R"("/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/>)"
              R"(<w:spacing w:before="240" w:after="120"/><w:outlineLvl w:val=")" +
              std::to_string(level - 1) + R"("/></w:pPr><w:rPr><w:b/><w:sz w:val=")" + std::to_string(sizes[level - 1]) +
              R"("/></w:rPr></w:style>)";
  }
  styles +=
      R"(<w:style w:type="paragraph" w:styleId="ListParagraph"><w:name w:val="List Paragraph"/><w:basedOn w:val="Normal"/></w:style>)"
      R"(<w:style w:type="paragraph" w:styleId="Quote"><w:name w:val="Quote"/><w:basedOn w:val="Normal"/><w:rPr><w:i/></w:rPr></w:style>)"
      R"(<w:style w:type="paragraph" w:styleId="Code"><w:name w:val="Code"/><w:basedOn w:val="Normal"/>)"
      R"(<w:pPr><w:spacing w:after="0"/></w:pPr><w:rPr><w:rFonts w:ascii="Courier New" w:hAnsi="Courier New" w:cs="Courier New"/>)"
      R"(<w:sz w:val="20"/></w:rPr></w:style>)"
      R"(<w:style w:type="character" w:styleId="Hyperlink"><w:name w:val="Hyperlink"/><w:rPr><w:color w:val="0563C1"/>)"
      R"(<w:u w:val="single"/></w:rPr></w:style>)"
      R"(<w:style w:type="table" w:styleId="TableGrid"><w:name w:val="Table Grid"/></w:style>)"
      R"(</w:styles>)";
  return styles;
}

// The writer runs first, because the relations part can be put together only when every link in
// the body has its id. Any part that cannot be added gives no document at all.
std::optional<std::string> docx(const Blocks& blocks) {
  Docx writer;
  writer.write(blocks);
  std::string document =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:body>)";
  document += writer.body;
  document +=
      R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1417" w:right="1417" w:bottom="1417" )"
      R"(w:left="1417" w:header="708" w:footer="708" w:gutter="0"/></w:sectPr></w:body></w:document>)";
  // rId1 is the styles part; the writer's links are numbered from rId2, so the ids do not clash.
  std::string relations =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)";
  relations += writer.relations;
  relations += "</Relationships>";

  ZipWriter zip;
  if (!zip.add("[Content_Types].xml", std::string(docx_types)) ||
      !zip.add("_rels/.rels", std::string(docx_package_relations)) ||
      !zip.add("word/document.xml", std::move(document)) || !zip.add("word/styles.xml", docx_styles()) ||
      !zip.add("word/_rels/document.xml.rels", std::move(relations)))
    return std::nullopt;
  return zip.finish();
}

// --- .odt ---

class Odt {
 public:
  std::string body;

  void write(const Blocks& blocks) {
    for (const auto& block : blocks) {
      switch (block.kind) {
        case Kind::Table: table(block.table); break;
        case Kind::Rule: body += "<text:p text:style-name=\"Rule\"/>"; break;
        case Kind::Heading:
          body += "<text:h text:style-name=\"Heading_20_" + std::to_string(block.level) + "\" text:outline-level=\"" +
                  std::to_string(block.level) + "\">";
          runs(block.runs);
          body += "</text:h>";
          break;
        default: {
          // The names must exist in odt_styles() or odt_automatic_styles(). Items add quotes to
          // their depth: level 2 within one quote is "L3". The minimum of 9 matches the deepest
          // style defined. In a quote a code block takes the quote's style, and its font comes
          // from the runs.
          std::string style = "Standard";
          if (block.kind == Kind::Code) style = "Code";
          if (block.kind == Kind::Item) style = "L" + std::to_string(std::min(block.level + block.quote, 9));
          else if (block.quote > 0) style = "Q" + std::to_string(std::min(block.quote, 9));
          body += "<text:p text:style-name=\"" + style + "\">";
          if (block.kind == Kind::Item) text(block.marker + "\t");
          runs(block.runs);
          body += "</text:p>";
        }
      }
    }
  }

 private:
  int tables_ = 0;

  // Spaces after the first and tabs and line ends are elements of their own in ODF.
  void text(std::string_view t) {
    // ODF readers collapse spaces as HTML does, so a space at the start of the text, after another
    // or after a line end is written as an element: "a  b" becomes "a", a plain space, `<text:s/>`
    // and "b".
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\n') {
        body += "<text:line-break/>";
      } else if (t[i] == '\t') {
        body += "<text:tab/>";
      } else if (t[i] == ' ' && (i == 0 || t[i - 1] == ' ' || t[i - 1] == '\n')) {
        body += "<text:s/>";
      } else {
        escape_xml(body, t.substr(i, 1));
      }
    }
  }

  void runs(const Runs& list) {
    for (const auto& r : list) {
      if (r.line_break) {
        body += "<text:line-break/>";
        continue;
      }
      if (!r.link.empty()) body += "<text:a xlink:type=\"simple\" xlink:href=\"" + xml(r.link) + "\">";
      // The letters are always added in the order B, I, C, so bold code is "TBC".
      // odt_automatic_styles() defines exactly the seven names this can give.
      std::string span;
      if (r.bold) span += "B";
      if (r.italic) span += "I";
      if (r.code) span += "C";
      if (!span.empty()) body += "<text:span text:style-name=\"T" + span + "\">";
      text(r.text);
      if (!span.empty()) body += "</text:span>";
      if (!r.link.empty()) body += "</text:a>";
    }
  }

  void table(const Table& table) {
    const auto columns = table.columns();
    if (columns == 0) return;
    body += "<table:table table:name=\"Table" + std::to_string(++tables_) +
            "\" table:style-name=\"Grid\"><table:table-column table:number-columns-repeated=\"" +
            std::to_string(columns) + "\"/>";
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
      // The header group opens before the first row and closes after the last header row. As
      // header_rows never exceeds the number of rows, the two tags always pair up.
      if (i == 0 && table.header_rows > 0) body += "<table:table-header-rows>";
      body += "<table:table-row>";
      for (std::size_t j = 0; j < columns; ++j) {
        body += "<table:table-cell table:style-name=\"Cell\" office:value-type=\"string\"><text:p>";
        if (j < table.rows[i].size()) runs(table.rows[i][j]);
        body += "</text:p></table:table-cell>";
      }
      body += "</table:table-row>";
      if (i + 1 == table.header_rows) body += "</table:table-header-rows>";
    }
    body += "</table:table>";
  }
};

constexpr std::string_view odf_namespaces =
    R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
    R"(xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" )"
    R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
    R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
    R"(xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" )"
    R"(xmlns:xlink="http://www.w3.org/1999/xlink" office:version="1.2")";

std::string odt_styles() {
  std::string styles = R"(<?xml version="1.0" encoding="UTF-8"?><office:document-styles )" + std::string(odf_namespaces) +
                       R"(><office:styles>)"
                       R"(<style:style style:name="Standard" style:family="paragraph">)"
                       R"(<style:paragraph-properties fo:margin-bottom="0.2cm"/></style:style>)";
  constexpr const char* sizes[] = {"20pt", "16pt", "14pt", "12pt", "11pt", "11pt"};
  for (int level = 1; level <= 6; ++level) {
    const auto n = std::to_string(level);
    // "_20_" is ODF's way of writing a space in a style's name; the writer uses the same form for
    // its headings.
    styles += R"(<style:style style:name="Heading_20_)" + n + R"(" style:display-name="Heading )" + n +
              R"(" style:family="paragraph" style:parent-style-name="Standard" style:default-outline-level=")" + n +
              R"("><style:paragraph-properties fo:margin-top="0.4cm" fo:keep-with-next="always"/>)"
              R"(<style:text-properties fo:font-size=")" +
              sizes[level - 1] + R"(" fo:font-weight="bold"/></style:style>)";
  }
  styles += R"(<style:style style:name="Code" style:family="paragraph" style:parent-style-name="Standard">)"
            R"(<style:paragraph-properties fo:margin-bottom="0cm"/>)"
            R"(<style:text-properties fo:font-family="'Courier New'" fo:font-size="10pt"/></style:style>)"
            R"(</office:styles></office:document-styles>)";
  return styles;
}

std::string odt_automatic_styles() {
  std::string styles = "<office:automatic-styles>";
  for (const std::string span : {"B", "I", "C", "BI", "BC", "IC", "BIC"}) {
    styles += R"(<style:style style:name="T)" + span + R"(" style:family="text"><style:text-properties)";
    if (span.find('B') != std::string::npos) styles += R"( fo:font-weight="bold")";
    if (span.find('I') != std::string::npos) styles += R"( fo:font-style="italic")";
    if (span.find('C') != std::string::npos) styles += R"( fo:font-family="'Courier New'")";
    styles += "/></style:style>";
  }
  for (int depth = 1; depth <= 9; ++depth) {
    const auto n = std::to_string(depth);
    const auto margin = std::to_string(depth) + ".0cm";
    // L3 has a margin of 3.0cm and its first line starts 0.6cm before it, at 2.4cm, where the
    // marker stands.
    styles += R"(<style:style style:name="L)" + n +
              R"(" style:family="paragraph" style:parent-style-name="Standard"><style:paragraph-properties fo:margin-left=")" +
              margin + R"(" fo:text-indent="-0.6cm"/></style:style>)";
    styles += R"(<style:style style:name="Q)" + n +
              R"(" style:family="paragraph" style:parent-style-name="Standard"><style:paragraph-properties fo:margin-left=")" +
              margin + R"("/><style:text-properties fo:font-style="italic"/></style:style>)";
  }
  styles += R"(<style:style style:name="Rule" style:family="paragraph" style:parent-style-name="Standard">)"
            R"(<style:paragraph-properties fo:border-bottom="0.5pt solid #000000"/></style:style>)"
            R"(<style:style style:name="Grid" style:family="table"><style:table-properties style:width="16cm" table:align="left"/></style:style>)"
            R"(<style:style style:name="Cell" style:family="table-cell"><style:table-cell-properties fo:padding="0.1cm" fo:border="0.5pt solid #000000"/></style:style>)"
            "</office:automatic-styles>";
  return styles;
}

// Must list the parts that odt() adds, and the media type for "/" must be the same as the text of
// the mimetype part.
constexpr std::string_view odt_manifest =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">)"
    R"(<manifest:file-entry manifest:full-path="/" manifest:version="1.2" manifest:media-type="application/vnd.oasis.opendocument.text"/>)"
    R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>)"
    R"(<manifest:file-entry manifest:full-path="styles.xml" manifest:media-type="text/xml"/>)"
    R"(</manifest:manifest>)";

std::optional<std::string> odt(const Blocks& blocks) {
  Odt writer;
  writer.write(blocks);
  std::string content = R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content )" +
                        std::string(odf_namespaces) + ">" + odt_automatic_styles() + "<office:body><office:text>";
  content += writer.body;
  content += "</office:text></office:body></office:document-content>";
  ZipWriter zip;
  // The media type comes first and uncompressed, so the file can be told by its first bytes.
  if (!zip.add("mimetype", "application/vnd.oasis.opendocument.text", true) ||
      !zip.add("META-INF/manifest.xml", std::string(odt_manifest)) || !zip.add("content.xml", std::move(content)) ||
      !zip.add("styles.xml", odt_styles()))
    return std::nullopt;
  return zip.finish();
}

// --- .rtf ---

class Rtf {
 public:
  std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1{\\fonttbl{\\f0\\fswiss Helvetica;}{\\f1\\fmodern Courier New;}}\n";

  void write(const Blocks& blocks) {
    for (const auto& block : blocks) {
      switch (block.kind) {
        case Kind::Table: table(block.table); break;
        case Kind::Rule: out += "{\\pard\\brdrb\\brdrs\\brdrw10\\brsp20\\par}\n"; break;
        default: paragraph(block);
      }
    }
    out += "}";
  }

 private:
  void paragraph(const Block& block) {
    // The group confines the paragraph's settings, so nothing has to be switched off before the
    // next one. Indents are in the same unit as in .docx.
    out += "{\\pard\\sa120";
    int indent = block.quote * 720;
    if (block.kind == Kind::Item) indent += block.level * 360;
    if (indent > 0) out += "\\li" + std::to_string(indent);
    if (block.kind == Kind::Item) out += "\\fi-360";
    if (block.kind == Kind::Heading) {
      constexpr int sizes[] = {40, 32, 28, 24, 22, 22};
      out += "\\sb240\\b\\fs" + std::to_string(sizes[std::clamp(block.level, 1, 6) - 1]);
    }
    if (block.quote > 0 && block.kind == Kind::Paragraph) out += "\\i";
    if (block.kind == Kind::Code) out += "\\f1\\fs20";
    out += " ";
    if (block.kind == Kind::Item) text(block.marker + "\t");
    runs(block.runs);
    out += "\\par}\n";
  }

  void text(std::string_view t) {
    std::size_t at = 0;
    while (at < t.size()) {
      const auto c = static_cast<unsigned char>(t[at]);
      if (c < 0x80) {
        // These three characters are RTF's own syntax and need a backslash. Control characters
        // other than tab and line end are dropped.
        if (c == '\\' || c == '{' || c == '}') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c == '\n') {
          out += "\\line ";
        } else if (c == '\t') {
          out += "\\tab ";
        } else if (c >= 0x20) {
          out += static_cast<char>(c);
        }
        ++at;
        continue;
      }
      // This branch does not move `at` itself; the loop relies on decode() to step past the
      // character. Bytes that do not decode are written as U+FFFD.
      const char32_t code = base::utf8::decode(t, at).value_or(U'\uFFFD');
      // \u takes a signed 16-bit number, characters beyond it a surrogate pair; readers that do
      // not know \u take the fallback after it, the Latin-1 byte where there is one.
      auto unit = [&](unsigned value) {
        out += "\\u" + std::to_string(static_cast<std::int16_t>(value));
        if (value >= 0xA0 && value <= 0xFF) {
          constexpr char hex[] = "0123456789abcdef";
          out += "\\'";
          out += hex[value >> 4];
          out += hex[value & 0xF];
        } else {
          out += '?';
        }
      };
      if (code >= 0x10000) {
        unit(0xD800 + ((code - 0x10000) >> 10));
        unit(0xDC00 + ((code - 0x10000) & 0x3FF));
      } else {
        unit(code);
      }
    }
  }

  void runs(const Runs& list) {
    for (const auto& r : list) {
      if (r.line_break) {
        out += "\\line ";
        continue;
      }
      // The field holds the address as an instruction and the run as its visible result. The three
      // braces after the run close the underline group, the result and the field.
      if (!r.link.empty()) {
        out += "{\\field{\\*\\fldinst{HYPERLINK \"";
        // A quotation mark would end the address early.
        std::string address;
        for (const char c : r.link) address += c == '"' ? std::string("%22") : std::string(1, c);
        text(address);
        out += "\"}}{\\fldrslt{\\ul ";
      }
      out += "{";
      if (r.bold) out += "\\b";
      if (r.italic) out += "\\i";
      if (r.code) out += "\\f1";
      // The space ends a control word; without one it would be text.
      if (r.bold || r.italic || r.code) out += " ";
      text(r.text);
      out += "}";
      if (!r.link.empty()) out += "}}}";
    }
  }

  void table(const Table& table) {
    const auto columns = table.columns();
    if (columns == 0) return;
    const auto width = static_cast<int>(std::max<std::size_t>(9000 / columns, 400));
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
      out += "\\trowd\\trgaph108";
      if (i < table.header_rows) out += "\\trhdr";
      for (std::size_t j = 0; j < columns; ++j)
        out += "\\clbrdrt\\brdrs\\clbrdrl\\brdrs\\clbrdrb\\brdrs\\clbrdrr\\brdrs\\cellx" +
               std::to_string(width * static_cast<int>(j + 1));
      out += "\n";
      for (std::size_t j = 0; j < columns; ++j) {
        out += "\\pard\\intbl ";
        if (j < table.rows[i].size()) runs(table.rows[i][j]);
        out += "\\cell\n";
      }
      out += "\\row\n";
    }
    // Leaves the table's paragraph settings, so the blocks that follow are not taken as part of
    // it.
    out += "\\pard\\par\n";
  }
};

// Deeper than this the HTML is not parsed: the parser's time and memory grow far faster than the
// nesting, and no document a person reads nests so deep.
constexpr std::size_t nesting_limit = 256;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the HTML's elements nest deeper than `limit` anywhere, as a parser would build them give
// or take the elements it adds or closes by itself.
bool nests_deeper(std::string_view html, std::size_t limit) {
  static constexpr std::string_view empty_elements[] = {"area", "base", "br",   "col",   "embed", "hr",    "img",
                                                        "input", "link", "meta", "param", "source", "track", "wbr"};
  // An element of these names ends the open one of the same name.
  static constexpr std::string_view closed_by_another[] = {"dd", "dt", "li", "option", "p", "td", "th", "tr"};
  const auto in = [](const auto& names, std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
  };
  // The names of the elements open at this point, outermost first. The scan stops as soon as there
  // are more than `limit`. With the wrapper from markdown_html(), html and body take two places,
  // so 254 of the 256 are left for the document.
  std::vector<std::string> open;
  for (std::size_t at = html.find('<'); at != std::string_view::npos && open.size() <= limit;
       at = html.find('<', at + 1)) {
    const bool end_tag = at + 1 < html.size() && html[at + 1] == '/';
    const auto name_at = at + (end_tag ? 2 : 1);
    // A "<" that no letter follows is text, a comment or a declaration and opens nothing.
    if (name_at >= html.size() || !is_letter(html[name_at])) continue;
    auto name_end = name_at;
    while (name_end < html.size() && (is_letter(html[name_end]) || (html[name_end] >= '0' && html[name_end] <= '9')))
      ++name_end;
    std::string name(html.substr(name_at, name_end - name_at));
    // Lowers letters only, as the digits already have this bit set; "H2" and "h2" become the same
    // name.
    for (char& c : name) c = static_cast<char>(c | 0x20);
    if (end_tag) {
      const auto found = std::find(open.rbegin(), open.rend(), name);
      // An end tag also closes what is still open inside its element: with div, ul, li open, an
      // end of ul leaves div. `std::next(found).base()` is the forward iterator to the found
      // element itself. An end tag without an open partner is passed over.
      if (found != open.rend()) open.erase(std::next(found).base(), open.end());
      continue;
    }
    const auto close = html.find('>', name_end);
    if ((close != std::string_view::npos && html[close - 1] == '/') || in(empty_elements, name)) continue;
    // Only the innermost element is compared. "<li>a<li>b" stays at one level, while an item of a
    // list inside an item has ul on top and does nest.
    if (in(closed_by_another, name) && !open.empty() && open.back() == name) open.pop_back();
    open.push_back(std::move(name));
  }
  return open.size() > limit;
}

}  // namespace

std::string markdown_html(std::string_view markdown) {
  static std::once_flag registered;
  // The registration is global to the process, so it must happen once even when several threads
  // convert at the same time.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  const std::string text = base::utf8::repair(markdown);
  // Raw HTML is kept in the rendering (the writer reads only its text).
  constexpr int options = CMARK_OPT_UNSAFE;
  // Without the option cmark leaves a comment in place of raw HTML, and the text inside it would
  // be lost to the document.
  cmark_parser* parser = cmark_parser_new(options);
  if (cmark_syntax_extension* table = cmark_find_syntax_extension("table"))
    cmark_parser_attach_syntax_extension(parser, table);
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* document = cmark_parser_finish(parser);
  // The list of extensions belongs to the parser, so the parser is freed only after the rendering.
  char* rendered = cmark_render_html(document, options, cmark_parser_get_syntax_extensions(parser));
  std::string html = "<html><head><meta charset=\"utf-8\"></head><body>";
  html += rendered;
  html += "</body></html>";
  // The string came from cmark's default allocator and must go back to the same one.
  cmark_get_default_mem_allocator()->free(rendered);
  cmark_node_free(document);
  cmark_parser_free(parser);
  return html;
}

base::Result<std::string> word_document(std::string_view markdown, std::string_view ext) {
  const auto html = markdown_html(markdown);
  // Stands before read_blocks(), as it has to come ahead of both the parse and the walk of the
  // tree, which calls itself for each level.
  if (nests_deeper(html, nesting_limit)) return base::fail("could not make a ." + std::string(ext) + " file");
  const auto blocks = read_blocks(html);
  // `ext` is compared as given, in lower case and without a dot. An unknown one leaves `bytes`
  // empty and ends in the same error as a failed archive.
  std::optional<std::string> bytes;
  if (ext == "docx") bytes = docx(blocks);
  if (ext == "odt") bytes = odt(blocks);
  if (ext == "rtf") {
    Rtf writer;
    writer.write(blocks);
    bytes = std::move(writer.out);
  }
  if (!bytes) return base::fail("could not make a ." + std::string(ext) + " file");
  return std::move(*bytes);
}

base::Result<void> from_markdown(std::string_view markdown, std::string_view ext, const std::filesystem::path& target) {
  // The whole document is made in memory first, so a conversion that fails never gets as far as
  // the target.
  const auto bytes = TRY(word_document(markdown, ext));
  return write_exclusively(target, bytes);
}

}  // namespace orbrand_engine::documents
