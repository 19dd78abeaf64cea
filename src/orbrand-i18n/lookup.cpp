#include "orbrand_i18n/lookup.hpp"

#include <charconv>
#include <limits>

#include "orbrand_i18n/catalogues.hpp"

namespace orbrand_i18n {

namespace {

// The stored text of a key, without copying it: the language's, else English, else the key.
std::string_view text_of(const Catalogues& all, Lang lang, std::string_view key) {
  const KeyMap& own = all.of(lang);
  if (auto it = own.find(key); it != own.end()) return it->second;
  if (lang != Lang::En) {
    const KeyMap& english = all.of(Lang::En);
    if (auto it = english.find(key); it != english.end()) return it->second;
  }
  return key;
}

const ArgValue* find_arg(std::string_view name, const Arg* first, std::span<const Arg> rest) {
  if (first != nullptr && first->name == name) return &first->value;
  for (const Arg& arg : rest) {
    if (arg.name == name) return &arg.value;
  }
  return nullptr;
}

// One pass over the text. `first`, when given, is tried before `rest`, so plural's count wins
// without copying the caller's list.
std::string fill(std::string_view text, const Arg* first, std::span<const Arg> rest) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The first "}" at or after the last "{" tried; it stays valid for every "{" before it, which
  // keeps runs of unmatched braces linear.
  std::size_t close = 0;
  while (true) {
    std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    if (close <= open) close = text.find('}', open + 1);
    if (close == std::string_view::npos) {
      // No "}" anywhere after: no further placeholder can match.
      pos = open;
      break;
    }
    if (const ArgValue* value = find_arg(text.substr(open + 1, close - open - 1), first, rest)) {
      value->append_to(out);
      pos = close + 1;
    } else {
      out.push_back('{');
      pos = open + 1;
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

void ArgValue::append_to(std::string& out) const {
  if (const auto* text = std::get_if<std::string_view>(&value_)) {
    out.append(*text);
    return;
  }
  // Enough for any 64-bit integer and for the longest fixed-notation double (about 310 digits).
  char buffer[std::numeric_limits<double>::max_exponent10 + 32];
  std::to_chars_result result{};
  if (const auto* number = std::get_if<std::int64_t>(&value_)) {
    result = std::to_chars(buffer, buffer + sizeof buffer, *number);
  } else if (const auto* number = std::get_if<std::uint64_t>(&value_)) {
    result = std::to_chars(buffer, buffer + sizeof buffer, *number);
  } else {
    // Fixed notation: "0.00001" and "100000000000000000000", never an exponent.
    result = std::to_chars(buffer, buffer + sizeof buffer, std::get<double>(value_),
                           std::chars_format::fixed);
  }
  out.append(buffer, result.ptr);
}

std::string lookup(const Catalogues& all, Lang lang, std::string_view key) {
  return std::string(text_of(all, lang, key));
}

std::string format(const Catalogues& all, Lang lang, std::string_view key,
                   std::span<const Arg> args) {
  return fill(text_of(all, lang, key), nullptr, args);
}

std::string plural(const Catalogues& all, Lang lang, std::string_view key, std::int64_t count,
                   std::span<const Arg> args) {
  std::string form;
  form.reserve(key.size() + 6);
  form.append(key).append(count == 1 ? ".one" : ".other");
  const Arg count_arg{"count", count};
  return fill(text_of(all, lang, form), &count_arg, args);
}

std::string lookup(Lang lang, std::string_view key) { return lookup(catalogues(), lang, key); }

std::string format(Lang lang, std::string_view key, std::span<const Arg> args) {
  return format(catalogues(), lang, key, args);
}

std::string plural(Lang lang, std::string_view key, std::int64_t count, std::span<const Arg> args) {
  return plural(catalogues(), lang, key, count, args);
}

}  // namespace orbrand_i18n
