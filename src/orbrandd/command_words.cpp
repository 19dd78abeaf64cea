#include "command_words.hpp"

#include <algorithm>

#include "orbrand_i18n/lang.hpp"
#include "orbrandd/wrong_value.hpp"

namespace orbrandd::commands {
namespace {

// The command line speaks English whatever the program's language setting.
constexpr orbrand_i18n::Lang english = orbrand_i18n::Lang::En;

struct OptionSpec {
  std::string_view name;
  std::string_view value;  // the value's name; empty for an option that takes none
};

std::vector<OptionSpec> options_of(std::string_view listed) {
  std::vector<OptionSpec> specs;
  while (!listed.empty()) {
    const auto blank = listed.find(' ');
    const std::string_view one = listed.substr(0, blank);
    const auto equals = one.find('=');
    if (!one.empty())
      specs.push_back({one.substr(0, equals),
                       equals == std::string_view::npos ? std::string_view() : one.substr(equals + 1)});
    if (blank == std::string_view::npos) break;
    listed.remove_prefix(blank + 1);
  }
  return specs;
}

const OptionSpec* find_option(const std::vector<OptionSpec>& specs, std::string_view word) {
  const auto found = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == word; });
  return found == specs.end() ? nullptr : &*found;
}

// A word that stands for an option where one may stand; a lone "-" is a word (standard input).
bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// What may stand at the place of the value with this index; none beyond the last place.
std::optional<char> place_of(std::string_view places, std::size_t index) {
  const bool repeats = places.ends_with('+');
  if (repeats) places.remove_suffix(1);
  if (index < places.size()) return places[index];
  if (repeats && !places.empty()) return places.back();
  return std::nullopt;
}

std::string option_names(const std::vector<OptionSpec>& specs) {
  std::string names;
  for (const auto& spec : specs) names += (names.empty() ? "" : ", ") + std::string(spec.name);
  return names;
}

}  // namespace

bool Args::has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
}

std::optional<std::string> Args::first(std::string_view name) const {
  for (const auto& option : options)
    if (option.name == name) return option.value;
  return std::nullopt;
}

std::optional<std::string> Args::last(std::string_view name) const {
  for (auto option = options.rbegin(); option != options.rend(); ++option)
    if (option->name == name) return option->value;
  return std::nullopt;
}

std::vector<std::string> Args::all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& option : options)
    if (option.name == name) values.push_back(option.value);
  return values;
}

bool asks_for_help(std::string_view word) { return word == "--help" || word == "-h"; }

base::Error one_too_many(std::string_view word, std::string_view value, std::string_view call) {
  return wrong_value(english, word, value, Takes::one_too_many, call);
}

ReadWords read_words(const Words& words, const Grammar& grammar, std::string_view call) {
  ReadWords read;
  read.args.words.push_back(words.front());
  const std::string& word = words.front();
  const auto specs = options_of(grammar.options);
  const auto refuse = [&](base::Error error) {
    if (!read.refused) read.refused = std::move(error);
  };
  bool options_ended = false;
  for (std::size_t at = 1; at < words.size(); ++at) {
    const std::string& given = words[at];
    const auto place = place_of(grammar.places, read.args.words.size() - 1);
    if (!options_ended && given == "--") {
      options_ended = true;
      continue;
    }
    // Where a value is text, a word is only ever that text: `send <bot> -h` sends "-h".
    if (options_ended || place == 't' || !looks_like_option(given)) {
      if (place) {
        read.args.words.push_back(given);
      } else if (grammar.beyond == Beyond::refused) {
        refuse(one_too_many(word, given, call));
      } else {
        read.args.left.push_back({given, read.args.options.size()});
      }
      continue;
    }
    if (asks_for_help(given)) {
      read.help = true;
      continue;
    }
    if (const auto* spec = find_option(specs, given)) {
      if (spec->value.empty()) {
        read.args.options.push_back({given, {}, read.args.words.size() - 1});
        continue;
      }
      // The next word is the value unless it is the end of the options, help or another option
      // of the word: `--bot --to 2026-01-01` lacks a bot rather than naming one "--to".
      const bool has_value = at + 1 < words.size() && words[at + 1] != "--" && !asks_for_help(words[at + 1]) &&
                             find_option(specs, words[at + 1]) == nullptr;
      if (!has_value) {
        refuse(wrong_value(english, word, given, Takes::no_value, given + " " + std::string(spec->value)));
        continue;
      }
      read.args.options.push_back({given, words[at + 1], read.args.words.size() - 1});
      ++at;
      continue;
    }
    if (place == 'v') {
      read.args.words.push_back(given);
      continue;
    }
    refuse(specs.empty() ? wrong_value(english, word, given, Takes::no_option)
                         : wrong_value(english, word, given, Takes::option, option_names(specs)));
  }
  return read;
}

}  // namespace orbrandd::commands
