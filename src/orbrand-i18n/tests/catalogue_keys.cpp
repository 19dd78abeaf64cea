/*
 * Holds the catalogue files to a written list of keys. Parsing turns the list into tables of keys
 * with their placeholders, and that one structure drives both the check and the made-up files. The
 * check works in two passes: a line scan of the source text, which can see order, and then the
 * parser's merged maps, which hold the final texts. Problems in the files are collected as report
 * lines so that one run can show several, while a malformed list line ends its parse at once with
 * the line's number.
 */
#include "catalogue_keys.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace catalogue_keys {

namespace {

using orbrand_i18n::CatalogueFile;
using orbrand_i18n::Lang;

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Lower snake case segments joined by dots.
bool is_dotted_name(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      // i is at least 1 here because a leading dot was refused above, so looking back one
      // character stays inside the text.
      if (text[i - 1] == '.') return false;
    } else if (!is_name_char(text[i])) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A carriage return counts as blank at the end, so files with CRLF line ends scan like the
  // others.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Yields at least one part, even for empty text, so callers may take front() unchecked. Empty
// parts are kept: "a,,b" gives "a", "" and "b". The parts are views into the caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// What may follow a value or a header on its line: blanks, then nothing or a comment.
bool rest_is_empty(std::string_view rest) {
  rest = trim(rest);
  return rest.empty() || rest.front() == '#';
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out.append("{").append(name).append("}");
  return out.empty() ? "none" : out;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<std::string>>> KeyList::keys_of(
    std::string_view file) const {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const Table& table : tables) {
    if (table.path.substr(0, table.path.find('.')) != file) continue;
    for (const Key& key : table.keys) out.emplace_back(table.path + "." + key.name, key.placeholders);
  }
  return out;
}

base::Result<KeyList> parse_key_list(std::string_view text) {
  KeyList list;
  std::set<std::string> paths;
  int number = 0;
  for (std::string_view line : split(text, '\n')) {
    ++number;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const std::string where = "line " + std::to_string(number);
    // The line is already trimmed, so a table with nothing after its colon has lost the space and
    // fails here as well.
    std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return base::fail(where + ": no \": \"");
    Table table;
    std::string_view path = line.substr(0, colon);
    constexpr std::string_view plural_mark = " (plural)";
    if (path.ends_with(plural_mark)) {
      table.plural = true;
      path.remove_suffix(plural_mark.size());
    }
    // At least one dot is required: the first segment names the file, and synthetic_file cuts it
    // off together with that dot to write the header.
    if (!is_dotted_name(path) || path.find('.') == std::string_view::npos) {
      return base::fail(where + ": bad table path");
    }
    table.path = path;
    if (!paths.insert(table.path).second) return base::fail(where + ": table listed twice");
    std::set<std::string> names;
    for (std::string_view entry : split(line.substr(colon + 2), ',')) {
      std::vector<std::string_view> words = split(trim(entry), ' ');
      Key key;
      // An empty entry, as after a trailing comma, gives an empty first word, which the name test
      // refuses.
      key.name = words.front();
      if (!is_dotted_name(key.name) || key.name.find('.') != std::string::npos) {
        return base::fail(where + ": bad key name \"" + key.name + "\"");
      }
      for (std::size_t i = 1; i < words.size(); ++i) {
        std::string_view word = words[i];
        // Three characters is the shortest form, "{x}". Two spaces in a row give an empty word,
        // which the size test refuses before front() and back() are read.
        if (word.size() < 3 || word.front() != '{' || word.back() != '}' ||
            !is_dotted_name(word.substr(1, word.size() - 2))) {
          return base::fail(where + ": bad placeholder \"" + std::string(word) + "\"");
        }
        key.placeholders.emplace_back(word.substr(1, word.size() - 2));
      }
      if (!names.insert(key.name).second) return base::fail(where + ": key listed twice");
      table.keys.push_back(std::move(key));
    }
    // Compared as a set, so the two forms may come in either order; a repeated form has already
    // failed above.
    if (table.plural && names != std::set<std::string>{"one", "other"}) {
      return base::fail(where + ": a plural table holds exactly one and other");
    }
    list.tables.push_back(std::move(table));
  }
  return list;
}

base::Result<KeyList> read_key_list() {
  std::ifstream in(ORBRAND_I18N_KEY_LIST, std::ios::binary);
  if (!in) return base::fail("cannot open " ORBRAND_I18N_KEY_LIST);
  std::stringstream text;
  text << in.rdbuf();
  // The temporary string lives to the end of this statement, and the list copies what it keeps, so
  // no view outlives the text.
  return parse_key_list(text.str()).context(ORBRAND_I18N_KEY_LIST);
}

bool placeholders_in(std::string_view text, std::vector<std::string>& names) {
  names.clear();
  bool clean = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '}') {
      // A matched "}" is stepped over with its placeholder below, so one met here closes nothing.
      clean = false;
    } else if (text[i] == '{') {
      std::size_t end = i + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      // Covers an empty name, text that ends inside the name and a foreign character. The scan
      // then goes on just after the "{", so "{a {b}" returns false but still names b.
      if (end == i + 1 || end == text.size() || text[end] != '}') {
        clean = false;
        continue;
      }
      std::string name(text.substr(i + 1, end - i - 1));
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      i = end;
    }
  }
  return clean;
}

base::Result<std::vector<std::string>> scan_keys(const CatalogueFile& file) {
  std::vector<std::string> keys;
  std::string table;
  int number = 0;
  for (std::string_view line : split(file.text, '\n')) {
    ++number;
    const std::string where = file.path() + " line " + std::to_string(number);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      if (line.starts_with("[[") || close == std::string_view::npos ||
          !is_dotted_name(trim(line.substr(1, close - 1))) || !rest_is_empty(line.substr(close + 1))) {
        return base::fail(where + ": not a plain table header of lower snake case names");
      }
      table = trim(line.substr(1, close - 1));
      continue;
    }
    std::size_t equals = line.find('=');
    std::string_view name = trim(line.substr(0, equals));
    if (equals == std::string_view::npos || !is_dotted_name(name)) {
      return base::fail(where + ": not a key of lower snake case names");
    }
    std::string_view value = trim(line.substr(equals + 1));
    if (!value.starts_with('"') || value.starts_with("\"\"\"")) {
      return base::fail(where + ": the value is not a one-line basic string");
    }
    // Starts after the opening quote and steps two characters over a backslash, so an escaped
    // quote does not end the string: for the value "a\"b" the index goes 1, 2, 4, 5. A backslash
    // as the last character moves it past the end, hence the >= below.
    std::size_t end = 1;
    while (end < value.size() && value[end] != '"') end += value[end] == '\\' ? 2 : 1;
    if (end >= value.size() || !rest_is_empty(value.substr(end + 1))) {
      return base::fail(where + ": the value is not a one-line basic string");
    }
    std::string key(file.file);
    // Keys above the first header belong to the file itself. Otherwise file daemon, table
    // spoken.waiting and name other make daemon.spoken.waiting.other.
    if (!table.empty()) key.append(".").append(table);
    keys.push_back(key.append(".").append(name));
  }
  return keys;
}

std::vector<std::string> check_catalogues(std::span<const CatalogueFile> files, const KeyList& list) {
  std::vector<std::string> problems;
  const std::pair<std::string_view, Lang> rows[] = {
      {"app", Lang::En}, {"daemon", Lang::En}, {"app", Lang::Nb}, {"daemon", Lang::Nb}};
  bool rows_ok = files.size() == std::size(rows);
  for (std::size_t i = 0; rows_ok && i < files.size(); ++i) {
    rows_ok = files[i].file == rows[i].first && files[i].lang == rows[i].second;
  }
  if (!rows_ok) problems.push_back("the files are not en/app, en/daemon, nb/app, nb/daemon");

  // Without maps the second pass has nothing to check, so a parse failure ends the report here.
  auto parsed = orbrand_i18n::parse_catalogues(files);
  if (!parsed.ok()) {
    problems.push_back(parsed.error().to_string());
    return problems;
  }

  for (const CatalogueFile& file : files) {
    if (!file.text.starts_with('#')) problems.push_back(file.path() + ": does not open with a comment");
    auto scanned = scan_keys(file);
    if (!scanned.ok()) {
      problems.push_back(scanned.error().to_string());
      continue;
    }
    std::vector<std::string> expected;
    for (const auto& [key, placeholders] : list.keys_of(file.file)) expected.push_back(key);
    if (*scanned == expected) continue;
    std::set<std::string> have(scanned->begin(), scanned->end());
    std::set<std::string> want(expected.begin(), expected.end());
    // The sizes matter as well as the sets: mismatch below walks expected alongside scanned and
    // relies on it being as long. Since the two lists differ but have one length, it stops at a
    // real element, and at can be dereferenced.
    bool same_keys = have == want && scanned->size() == expected.size();
    for (const auto& key : expected) {
      if (!have.contains(key)) problems.push_back(file.path() + ": missing " + key);
    }
    for (const auto& key : *scanned) {
      if (!want.contains(key)) problems.push_back(file.path() + ": not listed " + key);
    }
    if (same_keys) {
      auto [at, _] = std::mismatch(scanned->begin(), scanned->end(), expected.begin());
      problems.push_back(file.path() + ": out of order at " + *at + ", where " +
                         expected[at - scanned->begin()] + " belongs");
    }
  }

  for (Lang lang : orbrand_i18n::LANGS) {
    const orbrand_i18n::KeyMap& map = parsed->of(lang);
    std::size_t listed = 0;
    for (std::string_view file : {"app", "daemon"}) {
      for (const auto& [key, placeholders] : list.keys_of(file)) {
        ++listed;
        const std::string where = std::string(lang.code()) + " " + key;
        auto it = map.find(key);
        if (it == map.end()) {
          problems.push_back(where + ": no text");
          continue;
        }
        const std::string& text = it->second;
        if (text.empty()) problems.push_back(where + ": empty");
        std::vector<std::string> names;
        if (!placeholders_in(text, names)) problems.push_back(where + ": a brace outside a placeholder");
        // The list records English first-use order, so English must match it exactly; Norwegian
        // may order its sentence differently and is compared as a set.
        bool fits = lang == Lang::En
                        ? names == placeholders
                        : std::set(names.begin(), names.end()) ==
                              std::set(placeholders.begin(), placeholders.end());
        if (!fits) {
          problems.push_back(where + ": placeholders " + join(names) + ", listed " + join(placeholders));
        }
      }
    }
    // Finds texts that no listed key looked up. One missing and one extra would cancel out in the
    // counts, but the missing one is already reported above.
    if (map.size() != listed) {
      problems.push_back(std::string(lang.code()) + ": " + std::to_string(map.size()) + " texts, " +
                         std::to_string(listed) + " listed");
    }
  }
  return problems;
}

std::string synthetic_file(const KeyList& list, Lang lang, std::string_view file) {
  std::string out = "# Made-up texts in place of the real ones, one for every listed key.\n";
  // Both words end in "for" because the tests find a key's line by " for " and the full key.
  const std::string_view word = lang == Lang::En ? "Text for" : "Tekst for";
  for (const Table& table : list.tables) {
    if (table.path.substr(0, table.path.find('.')) != file) continue;
    out.append("\n[").append(table.path.substr(file.size() + 1)).append("]\n");
    for (const Key& key : table.keys) {
      out.append(key.name).append(" = \"").append(word).append(" ").append(table.path);
      out.append(".").append(key.name);
      for (const auto& name : key.placeholders) out.append(" {").append(name).append("}");
      out.append("\"\n");
    }
  }
  return out;
}

}  // namespace catalogue_keys
