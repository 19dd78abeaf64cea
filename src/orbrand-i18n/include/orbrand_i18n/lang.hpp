#pragma once
// The two languages of every text for people, and the process-wide current language.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace orbrand_i18n {

class Lang {
 public:
  // En is the zero value and the fallback language.
  enum Value : std::uint8_t { En, Nb };

  constexpr Lang() noexcept = default;
  constexpr Lang(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  // Maps a code as a user, a setting or the app gives it: "nb", "no", "nn", "nb-no" and "norsk"
  // (trimmed, ASCII case ignored) are Norwegian Bokmål; anything else is English.
  static Lang from_code(std::string_view code) noexcept;

  // "en" or "nb".
  constexpr std::string_view code() const noexcept { return value_ == Nb ? "nb" : "en"; }

 private:
  Value value_ = En;
};

inline constexpr Lang LANGS[] = {Lang::En, Lang::Nb};

// The language the programs write in for the user. Nothing else is ordered by it, so every
// read and write is relaxed; the library's own operations never read it.
class CurrentLang {
 public:
  Lang get() const noexcept { return value_.load(std::memory_order_relaxed); }
  void set(Lang lang) noexcept { value_.store(lang, std::memory_order_relaxed); }

 private:
  std::atomic<Lang> value_{Lang::En};
};

static_assert(sizeof(CurrentLang) == 1 && std::atomic<Lang>::is_always_lock_free);

inline CurrentLang CURRENT;

}  // namespace orbrand_i18n
