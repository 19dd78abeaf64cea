#pragma once
// A JSON text parsed once and read part by part: an envelope whose members are looked at first
// (its tag may come after its content) and whose content is then read, from the parsed tree,
// as the tag says.
//
//   auto held = TRY(base::json::Held::parse(line, {.keep_duplicates = true}));
//   for (const auto& m : held.members(base::json::Held::root)) …
//   auto id = TRY(held.read<std::uint64_t>(part, {.as_held_value = true}));
//
// Errors of the text itself (syntax, and what the caller reports with invalid_type,
// missing_field or duplicate_field) end with " at line L column C"; reading with
// `as_held_value` gives errors without a position, as for an already parsed value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace base::json {

class Held {
 public:
  using Part = std::uint32_t;  // one value of the text, by its place in the parsed tree
  static constexpr Part root = 0;

  struct Member {
    std::string_view name;
    Part value;
  };

  // The text must outlive the result.
  static Result<Held> parse(std::string_view text, ParseOptions options = {}) {
    Held held;
    held.doc_ = detail::lease_document();
    if (auto parsed = detail::parse(text, *held.doc_, options); !parsed.ok()) return std::move(parsed).error();
    return held;
  }

  bool is_object(Part part) const { return node(part).kind == detail::Kind::object; }
  bool is_array(Part part) const { return node(part).kind == detail::Kind::array; }
  bool is_null(Part part) const { return node(part).kind == detail::Kind::null; }
  // The value of a boolean; nothing for any other value.
  std::optional<bool> boolean(Part part) const {
    if (node(part).kind != detail::Kind::boolean) return std::nullopt;
    return node(part).boolean;
  }
  // The text of a string; nothing for any other value.
  std::optional<std::string_view> string(Part part) const {
    if (node(part).kind != detail::Kind::string) return std::nullopt;
    return doc_->text(node(part));
  }

  // The members of an object in their order; a name given twice (kept duplicates) comes twice.
  std::vector<Member> members(Part object) const {
    std::vector<Member> out;
    for_each_child(object, detail::Kind::object, [&](std::uint32_t count) { out.reserve(count); },
                   [&](Part child) { out.push_back({doc_->key(node(child)), child}); });
    return out;
  }

  // The member of that name, the last one when the name is given twice (kept duplicates: a later
  // value replaces an earlier one, as in answers of outside services); nothing when `object` is
  // no object or has no such member.
  std::optional<Part> member(Part object, std::string_view name) const {
    std::optional<Part> found;
    for_each_child(object, detail::Kind::object, [](std::uint32_t) {}, [&](Part child) {
      if (doc_->key(node(child)) == name) found = child;
      return found && !doc_->has_duplicates;  // without duplicates the first is the only one
    });
    return found;
  }

  // The elements of a list in their order; none for any other value.
  std::vector<Part> elements(Part list) const {
    std::vector<Part> out;
    for_each_child(list, detail::Kind::array, [&](std::uint32_t count) { out.reserve(count); },
                   [&](Part child) { out.push_back(child); });
    return out;
  }

  template <class T>
  Result<T> read(Part part, ReadOptions options = {}) const {
    return run<T>(options, [&](detail::Reader& r, T& out) { return detail::read_node(r, part, out); });
  }

  // A union whose tag and content (none when absent) stand in an envelope beside its own
  // members; `object` is where a missing content is reported.
  template <class V>
  Result<V> read_tagged(Part tag, std::optional<Part> content, Part object, ReadOptions options = {}) const {
    return run<V>(options, [&](detail::Reader& r, V& out) { return describe<V>.read_parts(r, tag, content, object, out); });
  }

  // The readers' own wordings, for the envelope's checks.
  Error invalid_type(Part part, std::string_view expected, ReadOptions options = {}) const {
    detail::Reader r(*doc_, options);
    r.invalid_type(part, expected);
    return r.error();
  }
  Error missing_field(std::string_view name, Part object, ReadOptions options = {}) const {
    detail::Reader r(*doc_, options);
    r.missing_field(name, object);
    return r.error();
  }
  Error duplicate_field(std::string_view name, Part at, ReadOptions options = {}) const {
    detail::Reader r(*doc_, options);
    r.duplicate_field(name, at);
    return r.error();
  }
  // The given text (shown only by its size in the log rendering) is none of `names`.
  template <std::size_t N>
  Error unknown_variant(Part at, std::string_view given, const std::array<std::string_view, N>& names,
                        ReadOptions options = {}) const {
    detail::Reader r(*doc_, options);
    r.unknown_variant(at, given, names.data(), N);
    return r.error();
  }

 private:
  Held() = default;

  const detail::Node& node(Part part) const { return doc_->nodes[part]; }

  // Calls `each` with every child of a container of the given kind, after `sized` with their
  // number; `each` may stop the walk by returning true.
  template <class Sized, class Each>
  void for_each_child(Part container, detail::Kind kind, Sized&& sized, Each&& each) const {
    const detail::Node& c = node(container);
    if (c.kind != kind) return;
    sized(c.count);
    Part child = container + 1;
    for (std::uint32_t k = 0; k < c.count; ++k) {
      if constexpr (std::is_same_v<decltype(each(child)), bool>) {
        if (each(child)) return;
      } else {
        each(child);
      }
      child = node(child).next;
    }
  }

  template <class T, class F>
  Result<T> run(ReadOptions options, F&& read_one) const {
    try {
      detail::Reader r(*doc_, options);
      T value{};
      if (!read_one(r, value)) return r.error();
      return value;
    } catch (const std::exception& e) {
      return fail(std::string("reading JSON: ") + e.what());
    }
  }

  detail::DocumentLease doc_;  // behind a pointer: it moves without its text
};

}  // namespace base::json
