// The pack files tools. Every call works out the bot's packs afresh from the records on disk and
// reads only the paths a record lists, joined to that pack's files folder.

#include "orbrand_engine/pack_files.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// Pack files are mostly plain ASCII, which is UTF-8 without a closer look: eight bytes at a time.
bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, text.data() + i, 8);
    if (chunk & 0x8080808080808080ull) return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

// A file of the pack as UTF-8 text, or the file system's error.
base::Result<std::string> text_of(const BotPack& pack, const std::string& path) {
  auto text = TRY(read_text(pack.files / path));
  if (!is_ascii(text) && !base::utf8::is_valid(text)) return base::fail((pack.files / path).string() + " is not UTF-8 text");
  return text;
}

// Lower-cases the ASCII letters and the Latin-1 capitals (À to Þ, × aside), each of which maps
// to its small letter by one bit, as full lower-casing does; false when the text holds any other
// character beyond ASCII. The text must be valid UTF-8 (a pack file read, a JSON argument).
bool lower_latin1(std::string& text) {
  auto* p = reinterpret_cast<unsigned char*>(text.data());
  const auto n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      p[i] = static_cast<unsigned char>(c | ((static_cast<unsigned char>(c - 'A') < 26) << 5));
      ++i;
    } else if (c == 0xC3) {
      const unsigned char d = p[i + 1];
      if (d >= 0x80 && d <= 0x9E && d != 0x97) p[i + 1] = static_cast<unsigned char>(d + 0x20);
      i += 2;
    } else if (c == 0xC2) {
      i += 2;  // signs and marks without case
    } else {
      return false;
    }
  }
  return true;
}

// The lower-cased text, with the case mapper spent only on letters beyond Latin-1.
std::string lowered(std::string_view text) {
  std::string out(text);
  if (is_ascii(text)) {
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t i = 0; i < out.size(); ++i)
      p[i] = static_cast<unsigned char>(p[i] | ((static_cast<unsigned char>(p[i] - 'A') < 26) << 5));
    return out;
  }
  if (lower_latin1(out)) return out;
  auto lower = base::utf8::lower_case(text);
  return lower ? std::move(lower).value() : std::string(text);
}

// Adds the file's lines that hold every word, lower-cased on both sides. Only the lines where
// the longest word occurs are looked at, so a search costs little more than reading the files.
// Lower-casing keeps every line break, so a line of the lowered text has the same number as
// the original's line; the original line is the one written, with one "\r" before its "\n"
// dropped and its blanks stripped.
void search_file(const std::string& path, const std::string& text, const std::vector<std::string_view>& words,
                 std::vector<std::string>& hits) {
  if (words.empty()) return;
  const auto lower_text = lowered(text);
  const std::string_view lower(lower_text);
  const std::string_view original(text);
  const auto key = *std::max_element(words.begin(), words.end(),
                                     [](std::string_view x, std::string_view y) { return x.size() < y.size(); });
  std::size_t counted_to = 0, number = 1;          // lines started before `counted_to` in the lowered text
  std::size_t original_at = 0, original_number = 1;  // the start of that line in the original
  for (std::size_t scan = 0; scan < lower.size();) {
    const auto found = lower.find(key, scan);
    if (found == std::string_view::npos) return;
    const auto before = lower.rfind('\n', found);
    const auto start = before == std::string_view::npos ? 0 : before + 1;
    const auto end = std::min(lower.find('\n', found), lower.size());
    number += static_cast<std::size_t>(std::count(lower.begin() + static_cast<std::ptrdiff_t>(counted_to),
                                                  lower.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
    counted_to = start;
    const auto line = lower.substr(start, end - start);
    const bool hit = std::all_of(words.begin(), words.end(),
                                 [&](std::string_view word) { return line.find(word) != std::string_view::npos; });
    if (hit) {
      for (; original_number < number; ++original_number) original_at = original.find('\n', original_at) + 1;
      auto kept = original.substr(original_at, original.find('\n', original_at) - original_at);
      if (kept.ends_with('\r')) kept.remove_suffix(1);
      hits.push_back(path + ":" + std::to_string(number) + ": " + std::string(base::utf8::trim_white_space(kept)));
    }
    scan = end + 1;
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
