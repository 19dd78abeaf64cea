#pragma once
// How the store turns its values into column values and back, once for every table.
//
// - Ids the store makes: UUID version 7 in the 36-character lower-case form (`new_id`).
// - Times: UTC as RFC 3339 with "+00:00" and a fraction of 3, 6 or 9 digits only when there is
//   one (`time_text`), so text order is time order and SQL compares times as plain text.
//   Reading accepts any offset (`timestamp`).
// - Enumerations: their snake-case texts (`enum_text`, `parse`), declared once per enumeration
//   through `stored_enum`.
// - Flags: 1 or 0; any non-zero integer reads as true.
// A stored value that cannot be read fails the whole read with a conversion error naming the
// column's position; nothing is skipped or repaired.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/instant.hpp"
#include "base/result.hpp"

namespace orbrand_store {

// A new id: UUID version 7, 36 lower-case characters.
std::string new_id();

// "2025-03-01T08:15:30.120+00:00".
inline std::string time_text(base::Instant t) { return t.to_rfc3339_offset(); }

// Any RFC 3339 date and time with an offset, as the UTC instant; the offset is not kept.
base::Result<base::Instant> timestamp(std::string_view text);

// "Conversion error from type Text at index: {index}, {message}": a stored text at that position
// of the statement's column list (from 0) that its reader refused.
base::Error conversion_error(int index, std::string_view message);

// An enumeration stored as text. Specialise with its texts in declaration order, the first for
// the enumerator numbered 0 and so on:
//   template <> inline constexpr auto orbrand_store::stored_enum<BotStatus> =
//       orbrand_store::enum_texts("idle", "running", "waiting", "failed", "interrupted");
template <class E>
inline constexpr auto stored_enum = nullptr;

template <class... Texts>
constexpr std::array<std::string_view, sizeof...(Texts)> enum_texts(const Texts&... texts) {
  return {std::string_view(texts)...};
}

template <class E>
concept StoredEnum = std::is_enum_v<E> && !std::is_null_pointer_v<std::remove_cvref_t<decltype(stored_enum<E>)>>;

namespace detail {
// "unknown variant `App`, expected one of `app`, `chat`, ..."
std::string unknown_text_message(std::string_view text, const std::string_view* accepted, std::size_t count);
}  // namespace detail

// The stored text of an enumeration value.
template <StoredEnum E>
std::string_view enum_text(E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < stored_enum<E>.size() ? stored_enum<E>[index] : std::string_view();
}

// Reads the text stored at a column position back into its enumeration: exact, case-sensitive.
template <StoredEnum E>
base::Result<E> parse(int index, std::string_view text) {
  const auto& texts = stored_enum<E>;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return conversion_error(index, detail::unknown_text_message(text, texts.data(), texts.size()));
}

}  // namespace orbrand_store
