#pragma once
// More shapes for the JSON record toolkit: a record that stands for its one member's value, and
// unions whose tag and content stand apart.
//
//   struct Bots { std::vector<Bot> data; };                 // carried as the list itself
//   template <> inline constexpr auto base::json::describe<Bots> = base::json::newtype(&Bots::data);
//   // .refusing_null("struct Routine"): null is no value for it even when the member takes null
//
//   // {"type":"bots","data":[…]}, {"type":"ok"}; also ["bots",[…]]
//   using Response = std::variant<Hello, Ok, Bots>;   // Ok: an empty struct, a unit alternative
//   template <> inline constexpr auto base::json::describe<Response> =
//       base::json::adjacently_tagged<Response>("Response", "type", "data", "hello", "ok", "bots");
//
//   // {"Ok":"3 mails"} or {"Err":"no access"}: one member whose name is the tag
//   template <> inline constexpr auto base::json::describe<Outcome> =
//       base::json::externally_tagged<Outcome>("Outcome", "Ok", "Err");
//
//   // {"type":"actions","data":[…],"pending":5000}: members an alternative keeps beside its
//   // content, described as a record of the alternative (other readers skip them)
//   template <> inline constexpr auto base::json::beside_content<Actions> = base::json::record(
//       "Actions", base::json::field("pending", &Actions::pending, base::json::omit_when_absent));
//
// An adjacently tagged alternative is a unit (an empty struct without a description: no content,
// or null), a newtype (the content is its member's value; a missing content reads as none when
// the member is optional) or a record (the content is an object of its fields: a "struct
// variant", never an array). Errors name alternatives in upper camel case from their tags
// ("unit variant Response::Ok", "struct variant Response::PhonePairing").

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json.hpp"

namespace base::json {

// A record carried as the value of its one member.
template <class C, class M>
struct Newtype {
  static constexpr bool is_newtype = true;
  using member_type = M;

  M C::*member;
  std::string_view expected_when_null{};  // empty: null is read as the member reads it

  // Refuse null with "invalid type: null, expected <expected>" (a record held as a free-form
  // value until its own description exists).
  constexpr Newtype refusing_null(std::string_view expected) const {
    Newtype n = *this;
    n.expected_when_null = expected;
    return n;
  }

  bool read(detail::Reader& r, std::uint32_t index, C& out) const {
    if (!expected_when_null.empty() && r.node(index).kind == detail::Kind::null) {
      return r.invalid_type(index, expected_when_null);
    }
    return detail::read_node(r, index, out.*member);
  }

  void write(std::string& out, const C& value) const { detail::write_node(out, value.*member); }
};

template <class C, class M>
constexpr Newtype<C, M> newtype(M C::*member) {
  return {member};
}

// None by default: the tag and the content are the whole object.
template <class A>
inline constexpr auto beside_content = undescribed{};

namespace detail {

template <class A>
inline constexpr bool has_beside_content =
    !std::is_same_v<std::remove_cvref_t<decltype(beside_content<A>)>, undescribed>;

template <class A>
constexpr bool is_unit_alternative() {
  return !has_description<A> && std::is_empty_v<A>;
}

template <class A>
constexpr bool is_newtype_alternative() {
  if constexpr (has_description<A>) {
    return requires { describe<A>.is_newtype; };
  } else {
    return false;
  }
}

// "phone_pairing" → "PhonePairing": how errors name an alternative.
std::string upper_camel(std::string_view tag);

}  // namespace detail

// A std::variant (or a type derived from one) written as {"<tag>":"<name>","<content>":…}.
template <class V, std::size_t N>
class AdjacentlyTagged {
 public:
  using Variant = detail::variant_of<V>;

  std::string_view name;
  std::string_view tag;
  std::string_view content;
  std::array<std::string_view, N> tags;
  bool array_form = true;

  // Refuse the array form [tag, content]: only an object reads.
  constexpr AdjacentlyTagged without_array_form() const {
    AdjacentlyTagged u = *this;
    u.array_form = false;
    return u;
  }

  std::string_view tag_of(const V& value) const noexcept { return tags[detail::as_variant(value).index()]; }

  bool read(detail::Reader& r, std::uint32_t index, V& out) const {
    const detail::Node& n = r.node(index);
    if (n.kind == detail::Kind::object) {
      std::optional<std::uint32_t> tag_at;
      std::optional<std::uint32_t> content_at;
      std::uint32_t child = index + 1;
      for (std::uint32_t k = 0; k < n.count; ++k) {
        const std::string_view key = r.doc.key(r.node(child));
        if (key == tag) {
          if (tag_at) return r.duplicate_field(tag, child);
          tag_at = child;
        } else if (key == content) {
          if (content_at) return r.duplicate_field(content, child);
          content_at = child;
        }
        child = r.node(child).next;
      }
      if (!tag_at) return r.missing_field(tag, index);
      return read_parts(r, *tag_at, content_at, index, out);
    }
    if (n.kind == detail::Kind::array && array_form) {
      if (n.count < 2) return r.invalid_length(index, n.count, "adjacently tagged enum " + std::string(name));
      if (n.count > 2) return r.invalid_length(index, n.count, "2 elements in sequence");
      return read_parts(r, index + 1, r.node(index + 1).next, index, out);
    }
    return r.invalid_type(index, "adjacently tagged enum " + std::string(name));
  }

  // Reads the union from its tag and its content (none when absent), found by an envelope that
  // holds them beside its own members; `object` is where a missing content is reported.
  bool read_parts(detail::Reader& r, std::uint32_t tag_at, std::optional<std::uint32_t> content_at,
                  std::uint32_t object, V& out) const {
    const detail::Node& t = r.node(tag_at);
    if (t.kind != detail::Kind::string) return r.invalid_type(tag_at, "variant identifier");
    const std::string_view given = r.doc.text(t);
    for (std::size_t i = 0; i < N; ++i) {
      if (tags[i] == given) return dispatch(r, i, content_at, object, out, std::make_index_sequence<N>{});
    }
    return r.unknown_variant(tag_at, given, tags.data(), N);
  }

  void write(std::string& out, const V& value) const {
    out += '{';
    write_members(out, value, true);
    out += '}';
  }

  // The tag and the content without the braces, for an envelope that holds them beside its own.
  void write_members(std::string& out, const V& value, bool first) const {
    std::visit(
        [&](const auto& alternative) {
          using A = std::remove_cvref_t<decltype(alternative)>;
          if (!first) out += ',';
          out += '"';
          out += tag;
          out += "\":";
          detail::write_string(out, tags[detail::as_variant(value).index()]);
          if constexpr (!detail::is_unit_alternative<A>()) {
            out += ",\"";
            out += content;
            out += "\":";
            detail::write_node(out, alternative);
          }
          if constexpr (detail::has_beside_content<A>) beside_content<A>.write_members(out, alternative, false);
        },
        detail::as_variant(value));
  }

 private:
  std::string variant_text(std::string_view kind, std::size_t i) const {
    return std::string(kind) + " variant " + std::string(name) + "::" + detail::upper_camel(tags[i]);
  }

  template <std::size_t... I>
  bool dispatch(detail::Reader& r, std::size_t i, std::optional<std::uint32_t> content_at, std::uint32_t object,
                V& out, std::index_sequence<I...>) const {
    bool ok = false;
    (void)((i == I ? (ok = read_as<I>(r, content_at, object, out), true) : false) || ...);
    return ok;
  }

  template <std::size_t I>
  bool read_as(detail::Reader& r, std::optional<std::uint32_t> content_at, std::uint32_t object, V& out) const {
    using A = std::variant_alternative_t<I, Variant>;
    A value{};
    if constexpr (detail::is_unit_alternative<A>()) {
      if (content_at && r.node(*content_at).kind != detail::Kind::null) {
        return r.invalid_type(*content_at, variant_text("unit", I));
      }
    } else if constexpr (detail::is_newtype_alternative<A>()) {
      if (!content_at) {
        using M = typename std::remove_cvref_t<decltype(describe<A>)>::member_type;
        if constexpr (!detail::is_optional_v<M>) return r.missing_field(content, object);
      } else if (!detail::read_node(r, *content_at, value)) {
        return false;
      }
    } else {
      if (!content_at) return r.missing_field(content, object);
      if (r.node(*content_at).kind != detail::Kind::object) {
        return r.invalid_type(*content_at, variant_text("struct", I));
      }
      // An object: read as the record itself, through the one reader its header may declare
      // compiled elsewhere.
      if (!detail::read_node(r, *content_at, value)) return false;
    }
    if constexpr (detail::has_beside_content<A>) {
      // Only the object form has room for them.
      if (r.node(object).kind == detail::Kind::object && !beside_content<A>.read_members(r, object, value)) {
        return false;
      }
    }
    detail::as_variant(out).template emplace<I>(std::move(value));
    return true;
  }
};

template <class V, class... Tags>
constexpr auto adjacently_tagged(std::string_view name, std::string_view tag, std::string_view content, Tags... tags) {
  static_assert(sizeof...(Tags) == std::variant_size_v<detail::variant_of<V>>, "one tag text per alternative");
  return AdjacentlyTagged<V, sizeof...(Tags)>{name, tag, content, {std::string_view(tags)...}};
}

// A std::variant of newtypes written as an object with one member: {"<tag>": content}.
template <class V, std::size_t N>
class ExternallyTagged {
 public:
  using Variant = detail::variant_of<V>;

  std::string_view name;
  std::array<std::string_view, N> tags;

  bool read(detail::Reader& r, std::uint32_t index, V& out) const {
    const detail::Node& n = r.node(index);
    if (n.kind != detail::Kind::object) return r.invalid_type(index, "enum " + std::string(name));
    if (n.count != 1) return r.fail_at(index, "invalid value: map, expected map with a single key");
    const std::uint32_t member = index + 1;
    const std::string_view given = r.doc.key(r.node(member));
    for (std::size_t i = 0; i < N; ++i) {
      if (tags[i] == given) return dispatch(r, i, member, out, std::make_index_sequence<N>{});
    }
    return r.unknown_variant(member, given, tags.data(), N);
  }

  void write(std::string& out, const V& value) const {
    std::visit(
        [&](const auto& alternative) {
          out += '{';
          detail::write_string(out, tags[detail::as_variant(value).index()]);
          out += ':';
          detail::write_node(out, alternative);
          out += '}';
        },
        detail::as_variant(value));
  }

 private:
  template <std::size_t... I>
  bool dispatch(detail::Reader& r, std::size_t i, std::uint32_t member, V& out, std::index_sequence<I...>) const {
    bool ok = false;
    (void)((i == I ? (ok = read_as<I>(r, member, out), true) : false) || ...);
    return ok;
  }

  template <std::size_t I>
  static bool read_as(detail::Reader& r, std::uint32_t member, V& out) {
    using A = std::variant_alternative_t<I, Variant>;
    static_assert(detail::is_newtype_alternative<A>(), "an externally tagged alternative is a newtype");
    A value{};
    if (!detail::read_node(r, member, value)) return false;
    detail::as_variant(out).template emplace<I>(std::move(value));
    return true;
  }
};

template <class V, class... Tags>
constexpr auto externally_tagged(std::string_view name, Tags... tags) {
  static_assert(sizeof...(Tags) == std::variant_size_v<detail::variant_of<V>>, "one tag text per alternative");
  return ExternallyTagged<V, sizeof...(Tags)>{name, {std::string_view(tags)...}};
}

}  // namespace base::json
