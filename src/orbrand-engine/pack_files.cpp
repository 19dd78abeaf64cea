// The pack files tools. Every call works out the bot's packs afresh from the records on disk and
// reads only the paths a record lists, joined to that pack's files folder.

#include "orbrand_engine/pack_files.hpp"

#include <algorithm>
#include <utility>

#include "base/characters.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_engine/packs.hpp"

namespace orbrand_engine::packs {
namespace {

using orbrand_connectors::Outcome;

base::json::Value parsed(std::string_view text) {
  auto value = base::json::Value::parse(text);
  return value ? std::move(value).value() : base::json::Value();
}

std::string label_of(std::string_view name) { return "pack «" + std::string(name) + "»"; }

// A file of the pack as UTF-8 text, or the file system's error.
base::Result<std::string> text_of(const BotPack& pack, const std::string& path) {
  auto text = TRY(read_text(pack.files / path));
  if (!base::utf8::is_valid(text)) return base::fail((pack.files / path).string() + " is not UTF-8 text");
  return text;
}

// The lower-cased text without spending the case mapper on plain ASCII.
std::string lowered(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  auto lower = base::utf8::lower_case(text);
  return lower ? std::move(lower).value() : std::string(text);
}

// The next line of the text from `pos` on (one "\r" before its "\n" removed), moving `pos` past
// it; none when the text is used up. The text after the last line break is a line only when it
// is not empty.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto end = text.find('\n', pos);
  auto line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  pos = end == std::string_view::npos ? text.size() : end + 1;
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Adds the file's lines that hold every word, lower-cased on both sides. Lower-casing keeps every
// line break, so the lowered text's lines stand beside the original's one for one.
void search_file(const std::string& path, const std::string& text, const std::vector<std::string_view>& words,
                 std::vector<std::string>& hits) {
  const auto lower = lowered(text);
  std::size_t at = 0;
  std::size_t lower_at = 0;
  for (std::size_t number = 1;; ++number) {
    const auto line = next_line(text, at);
    const auto lower_line = next_line(lower, lower_at);
    if (!line || !lower_line) return;
    const bool hit = std::all_of(words.begin(), words.end(),
                                 [&](std::string_view word) { return lower_line->find(word) != std::string_view::npos; });
    if (hit)
      hits.push_back(path + ":" + std::to_string(number) + ": " + std::string(base::utf8::trim_white_space(*line)));
  }
}

base::Result<Outcome> list_files(const std::vector<BotPack>& packs) {
  std::string out;
  for (const auto& pack : packs)
    for (const auto& path : pack.paths) {
      if (!out.empty()) out += '\n';
      out += path + "  (" + pack.name + ")";
    }
  if (out.empty()) out = "Your packs have no files.";
  return Outcome(Outcome::Text{std::move(out)});
}

base::Result<Outcome> read_file(const std::vector<BotPack>& packs, const base::json::Value& args) {
  const auto given = TRY(orbrand_connectors::arg_str(args, "path"));
  const std::string path(base::utf8::trim_white_space(given));
  const auto found = std::find_if(packs.begin(), packs.end(), [&](const BotPack& pack) {
    return std::find(pack.paths.begin(), pack.paths.end(), path) != pack.paths.end();
  });
  if (found == packs.end()) return base::fail("no file «" + path + "» in your packs: see pack_files");
  const auto text = TRY(text_of(*found, path));
  return Outcome(Outcome::Outside{label_of(found->name), path + "\n\n" + text});
}

base::Result<Outcome> search(const std::vector<BotPack>& packs, const base::json::Value& args) {
  const auto query = lowered(TRY(orbrand_connectors::arg_str(args, "query")));
  const auto words = base::split_white_space(query);
  std::vector<std::string> hits;
  std::string label = packs.empty() ? "pack" : packs.front().name;
  for (const auto& pack : packs) {
    for (const auto& path : pack.paths)
      if (auto text = text_of(pack, path)) search_file(path, text.value(), words, hits);
    if (hits.size() >= max_search_hits) {
      hits.resize(max_search_hits);
      label = pack.name;
      break;
    }
  }
  std::string out;
  for (const auto& hit : hits) {
    if (!out.empty()) out += '\n';
    out += hit;
  }
  if (out.empty()) out = "Nothing found.";
  return Outcome(Outcome::Outside{label_of(label), std::move(out)});
}

}  // namespace

std::vector<BotPack> of(const std::filesystem::path& home, std::string_view bot) {
  std::vector<BotPack> out;
  for (auto& listed : all(home)) {
    const auto& bots = listed.installed.bots;
    const bool named = std::any_of(bots.begin(), bots.end(), [&](const auto& entry) { return entry.second == bot; });
    if (named) out.push_back(BotPack{listed.installed.name, listed.folder / "files", std::move(listed.installed.files)});
  }
  return out;
}

std::vector<orbrand_connectors::ToolSpec> PackFiles::tools() const {
  using orbrand_connectors::ActionClass;
  return {
      {"pack_files",
       "The knowledge (checklists, deadlines, procedures) and templates that came with your industry pack, by path.",
       parsed(R"({"type":"object","properties":{}})"), ActionClass::Read},
      {"pack_read",
       "Read one of your pack's files by its path, as pack_files lists it. A template is filled in by you and saved "
       "with documents_save.",
       parsed(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"), ActionClass::Read},
      {"pack_search", "Search your pack's files for words; gives the lines that have them, with their paths.",
       parsed(R"({"type":"object","properties":{"query":{"type":"string"}},"required":["query"]})"), ActionClass::Read},
  };
}

bool PackFiles::available_for(std::string_view bot) const { return !of(home_, bot).empty(); }

base::Result<Outcome> PackFiles::call(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  if (tool == "pack_files") return list_files(of(home_, bot));
  if (tool == "pack_read") return read_file(of(home_, bot), args);
  if (tool == "pack_search") return search(of(home_, bot), args);
  return base::fail("unknown tool " + std::string(tool));
}

orbrand_ipc::Proposal PackFiles::describe(std::string_view, std::string_view tool, const base::json::Value&) const {
  orbrand_ipc::Proposal card;
  card.title = std::string(tool);
  return card;
}

std::string PackFiles::title_offline(std::string_view, std::string_view tool, const base::json::Value&) const {
  return std::string(tool);
}

}  // namespace orbrand_engine::packs
