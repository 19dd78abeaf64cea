#pragma once
// Texts for people by dotted key, with `{name}` placeholders and one/other plural forms.
// None of these fails: a key missing in a language falls back to English, then to the key.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "orbrand_i18n/lang.hpp"

namespace orbrand_i18n {

struct Catalogues;

// A placeholder value: a text inserted unchanged, or a number rendered in plain decimal without
// grouping. It refers to the caller's text rather than copying it, so build arguments in the call
// (`format(lang, key, {{"name", bot.name}})`) and do not keep them past it.
class ArgValue {
 public:
  ArgValue(std::string_view text) noexcept : value_(text) {}
  ArgValue(const char* text) noexcept : value_(std::string_view(text)) {}
  ArgValue(const std::string& text) noexcept : value_(std::string_view(text)) {}
  template <std::integral T>
    requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
             !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
             !std::is_same_v<T, char32_t>)
  ArgValue(T number) noexcept {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<std::int64_t>(number);
    } else {
      value_ = static_cast<std::uint64_t>(number);
    }
  }
  ArgValue(double number) noexcept : value_(number) {}

  // Appends the rendered value.
  void append_to(std::string& out) const;

 private:
  std::variant<std::string_view, std::int64_t, std::uint64_t, double> value_;
};

// One named argument: `{"hours", 3}` fills `{hours}`.
struct Arg {
  std::string_view name;
  ArgValue value;
};

// The key's text in the language, else its English text, else the key itself.
std::string lookup(Lang lang, std::string_view key);

// The key's text with each `{name}` replaced by the first argument of that name. A placeholder
// without an argument stays as written; braces that form no placeholder are copied; values are
// inserted verbatim.
std::string format(Lang lang, std::string_view key, std::span<const Arg> args);
inline std::string format(Lang lang, std::string_view key, std::initializer_list<Arg> args) {
  return format(lang, key, std::span<const Arg>(args.begin(), args.size()));
}

// The form `<key>.one` for a count of exactly 1, else `<key>.other`, formatted with `{count}`
// first and then the caller's arguments.
std::string plural(Lang lang, std::string_view key, std::int64_t count,
                   std::span<const Arg> args = {});
inline std::string plural(Lang lang, std::string_view key, std::int64_t count,
                          std::initializer_list<Arg> args) {
  return plural(lang, key, count, std::span<const Arg>(args.begin(), args.size()));
}

// The same against a given catalogue set instead of the process's, for tools and tests.
std::string lookup(const Catalogues& catalogues, Lang lang, std::string_view key);
std::string format(const Catalogues& catalogues, Lang lang, std::string_view key,
                   std::span<const Arg> args);
std::string plural(const Catalogues& catalogues, Lang lang, std::string_view key,
                   std::int64_t count, std::span<const Arg> args = {});
inline std::string format(const Catalogues& catalogues, Lang lang, std::string_view key,
                          std::initializer_list<Arg> args) {
  return format(catalogues, lang, key, std::span<const Arg>(args.begin(), args.size()));
}
inline std::string plural(const Catalogues& catalogues, Lang lang, std::string_view key,
                          std::int64_t count, std::initializer_list<Arg> args) {
  return plural(catalogues, lang, key, count, std::span<const Arg>(args.begin(), args.size()));
}

}  // namespace orbrand_i18n
