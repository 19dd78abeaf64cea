#pragma once
// JSON records, described once.
//
// Every record, enumeration and tagged union is described by one specialisation of
// `base::json::describe`; its text reader, value reader and compact writer all come from it.
// Specialisations are written at global scope (outside the record's own namespace), right
// after the type:
//
//   struct Rule { ActionClass klass; std::optional<std::string> recipient_domain; Decision decision; };
//   template <> inline constexpr auto base::json::describe<Rule> = base::json::record("Rule",
//       base::json::field("class", &Rule::klass),
//       base::json::field("recipient_domain", &Rule::recipient_domain, base::json::omit_when_absent),
//       base::json::field("decision", &Rule::decision));
//
//   enum class ActionClass { read, draft, internal, send, finance, destructive };  // values 0..n-1
//   template <> inline constexpr auto base::json::describe<ActionClass> =
//       base::json::enumeration<ActionClass>("read", "draft", "internal", "send", "finance", "destructive");
//
//   using Trigger = std::variant<Message, Routine, Other>;   // each alternative a record; an
//   template <> inline constexpr auto base::json::describe<Trigger> =   // empty struct needs none
//       base::json::tagged_union<Trigger>("Trigger", "kind", "message", "routine", "other")
//           .accepts_position();   // the tag may be the variant's number, from a parsed value only
//
//   template <> inline constexpr auto base::json::describe<Instant> = base::json::text_scalar<Instant>(
//       "an RFC 3339 formatted date and time string", &to_rfc3339, &parse_rfc3339);
//
//   auto rule = TRY(base::json::read<Rule>(text));        // errors end with " at line L column C"
//   auto same = TRY(base::json::read_value<Rule>(value));  // from an already parsed Value
//   std::string text = base::json::write(rule);            // compact, declaration order
//   base::json::write_to(out, rule);                       // appends to a message being built
//   base::json::write_pretty(rule);  base::json::to_value(rule);  // for people; as a free-form Value
//   base::json::wire_name(ActionClass::send);  base::json::from_wire_name<ActionClass>("send");
// base/json_nlohmann.hpp (heavy, .cpp files only) adds read_json<T>(const ordered_json&) and
// raw(value) for building or inspecting a Value member by member.
//
// Field rules (a field takes at most one writing rule and one default):
//   (none) / always      written always; an absent optional as null. Missing: refused, or none
//                        for an optional.
//   null_when_absent     the same, said out loud (optionals only).
//   omit_when_absent     an absent optional is left out.
//   omit_when_empty      an empty text, list or map is left out; missing reads as empty.
//   only_when_true       a bool written only when true; missing reads as false.
//   default_when_missing missing reads as the type's empty value (0, false, "", [], T{}).
//   default_to(v)        missing reads as v (a literal: true, 5, an enumerator).
//   default_from(f)      missing reads as f() (a lambda without captures).
//   required             an optional that must be present: missing is refused, null is none.
// Null is accepted only by optionals (and by Value, where it is the JSON value null). An optional
// inside an optional keeps three states: left out (outer none), null (inner none), a value.
//
// Readers take members in any order, ignore unknown members and refuse a member given twice at
// any depth. They also take a record as an array of its fields' values in declaration order;
// trailing fields that have a reader default may be left off (`.array_minimum(n)` asks for n
// values, `.without_array_form()` refuses arrays, on records and tagged unions alike). An
// enumeration is also read from a one-member object whose value is null or {}
// (`.without_object_form()` refuses it); a tagged union from an array of its tag and the
// alternative's values. Member types: std::string, bool, every fixed-width integer
// (range-checked), double, std::optional, std::vector, std::pair (a two-element array),
// std::map<std::string, T>, Value,
// described records, enumerations, tagged unions and text scalars.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_detail.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"

namespace base::json {

struct undescribed {};

// The one description of a type; specialise it for every record, enumeration, tagged union and
// text scalar.
template <class T>
inline constexpr auto describe = undescribed{};

// ---------------------------------------------------------------------------------------------
// Field rules

enum class Writing : std::uint8_t { always, omit_when_absent, omit_when_empty, only_when_true };

struct always_t {};
struct null_when_absent_t {};
struct omit_when_absent_t {};
struct omit_when_empty_t {};
struct only_when_true_t {};
struct default_when_missing_t {};
struct required_t {};
template <class V>
struct default_to_t {
  V value;
};
template <class F>
struct default_from_t {
  F make;
};

inline constexpr always_t always{};
inline constexpr null_when_absent_t null_when_absent{};
inline constexpr omit_when_absent_t omit_when_absent{};
inline constexpr omit_when_empty_t omit_when_empty{};
inline constexpr only_when_true_t only_when_true{};
inline constexpr default_when_missing_t default_when_missing{};
inline constexpr required_t required{};
template <class V>
constexpr default_to_t<V> default_to(V value) {
  return {value};
}
template <class F>
constexpr default_from_t<F> default_from(F make) {
  return {make};
}

namespace detail {

struct no_default {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class O>
inline constexpr bool is_writing_option_v =
    std::is_same_v<O, always_t> || std::is_same_v<O, null_when_absent_t> || std::is_same_v<O, omit_when_absent_t> ||
    std::is_same_v<O, omit_when_empty_t> || std::is_same_v<O, only_when_true_t>;

template <class O>
struct is_default_option : std::false_type {};
template <>
struct is_default_option<default_when_missing_t> : std::true_type {};
template <class V>
struct is_default_option<default_to_t<V>> : std::true_type {};
template <class F>
struct is_default_option<default_from_t<F>> : std::true_type {};

template <class O>
constexpr Writing writing_of_option() {
  if constexpr (std::is_same_v<O, omit_when_absent_t>) return Writing::omit_when_absent;
  else if constexpr (std::is_same_v<O, omit_when_empty_t>) return Writing::omit_when_empty;
  else if constexpr (std::is_same_v<O, only_when_true_t>) return Writing::only_when_true;
  else return Writing::always;
}

template <class... O>
constexpr Writing writing_of() {
  Writing w = Writing::always;
  ((w = writing_of_option<O>() != Writing::always ? writing_of_option<O>() : w), ...);
  return w;
}

constexpr no_default pick_default() { return {}; }
template <class O, class... Rest>
constexpr auto pick_default(O option, Rest... rest) {
  if constexpr (is_default_option<O>::value) return option;
  else return pick_default(rest...);
}

template <class C, class M, class D, Writing W, bool Present = false>
struct Field {
  using owner = C;
  using member_type = M;
  using default_type = D;
  static constexpr Writing writing = W;
  // Refused when missing: neither optional (unless said to be required) nor given a default.
  static constexpr bool required = (Present || !is_optional_v<M>) && std::is_same_v<D, no_default>;

  std::string_view name;
  M C::*member;
  D fallback;
};

}  // namespace detail

namespace detail {

template <std::size_t I, class F>
struct FieldSlot {
  F field;
};

template <class Indices, class... Fs>
struct FieldListBase;

template <std::size_t... I, class... Fs>
struct FieldListBase<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
  constexpr explicit FieldListBase(Fs... fs) : FieldSlot<I, Fs>{fs}... {}
  template <class Fn>
  constexpr decltype(auto) apply(Fn&& fn) const {
    return fn(static_cast<const FieldSlot<I, Fs>&>(*this).field...);
  }
};

template <std::size_t I, class F>
constexpr const F& field_at(const FieldSlot<I, F>& slot) {
  return slot.field;
}

}  // namespace detail

// A record's fields in declaration order: `fields.apply([](const auto&... f) {…})`.
template <class... Fs>
struct FieldList : detail::FieldListBase<std::index_sequence_for<Fs...>, Fs...> {
  using detail::FieldListBase<std::index_sequence_for<Fs...>, Fs...>::FieldListBase;
};

// One field of a record: its JSON name, the member, and its rules.
template <class C, class M, class... Options>
constexpr auto field(std::string_view name, M C::*member, Options... options) {
  static_assert(((detail::is_writing_option_v<Options> || detail::is_default_option<Options>::value ||
                  std::is_same_v<Options, required_t>) &&
                 ...),
                "a field takes writing rules, defaults and `required` only");
  static_assert((0 + ... + (detail::is_writing_option_v<Options> ? 1 : 0)) <= 1, "a field takes one writing rule");
  static_assert((0 + ... + (detail::is_default_option<Options>::value ? 1 : 0)) <= 1, "a field takes one default");
  constexpr Writing writing = detail::writing_of<Options...>();
  constexpr bool says_null = (std::is_same_v<Options, null_when_absent_t> || ...);
  static_assert(!says_null || detail::is_optional_v<M>, "null_when_absent needs an optional member");
  static_assert(writing != Writing::omit_when_absent || detail::is_optional_v<M>,
                "omit_when_absent needs an optional member");
  static_assert(writing != Writing::only_when_true || std::is_same_v<M, bool>, "only_when_true needs a bool member");
  if constexpr (writing == Writing::omit_when_empty) {
    static_assert(requires(const M& m) { m.empty(); }, "omit_when_empty needs a text, list or map");
  }
  constexpr bool present = (std::is_same_v<Options, required_t> || ...);
  static_assert(!present || (detail::is_optional_v<M> && writing == Writing::always),
                "required is for an optional written always");
  auto chosen = detail::pick_default(options...);
  // A field the writer may leave out must read back: missing means empty (or false).
  if constexpr (std::is_same_v<decltype(chosen), detail::no_default> &&
                (writing == Writing::omit_when_empty || writing == Writing::only_when_true)) {
    return detail::Field<C, M, default_when_missing_t, writing>{name, member, {}};
  } else {
    static_assert(!present || std::is_same_v<decltype(chosen), detail::no_default>, "required takes no default");
    return detail::Field<C, M, decltype(chosen), writing, present>{name, member, chosen};
  }
}

// ---------------------------------------------------------------------------------------------
// Reading and writing internals

namespace detail {

// Walks a parsed tree for one read and keeps its first error.
class Reader {
 public:
  Reader(const Document& doc, ReadOptions options);

  const Document& doc;
  const Node& node(std::uint32_t index) const { return doc.nodes[index]; }
  // Whether a tagged union may take its tag as a number: only from an already parsed value.
  bool positions_allowed() const { return held_; }

  bool invalid_type(std::uint32_t index, std::string_view expected);
  bool invalid_value(std::uint32_t index, std::string_view expected);
  bool invalid_length(std::uint32_t index, std::size_t length, std::string_view expected);
  bool missing_field(std::string_view name, std::uint32_t object);
  bool duplicate_field(std::string_view name, std::uint32_t index);
  bool unknown_variant(std::uint32_t index, std::string_view given, const std::string_view* names,
                       std::size_t count);
  // A message that quotes no input; `log_message` where it would.
  bool fail_at(std::uint32_t index, std::string message, std::string log_message = {});
  // With kept duplicates: a member name given twice in the value (or, not `deep`, in the object
  // itself) is refused.
  bool unique_members(std::uint32_t index, bool deep = true);

  // The first failure, with a rendering for logs in which every string from the input is
  // replaced by its size.
  Error error() const;

 private:
  bool fail(std::string message, std::string log_message, std::uint32_t offset);
  bool held_;
  bool null_as_unit_;
  std::string message_;
  std::string log_message_;
  std::uint32_t offset_ = 0;
};

std::string unknown_variant_text(std::string_view given, const std::string_view* names, std::size_t count);
std::string elements_text(std::string_view what, std::size_t minimum, std::size_t total);
Value value_from_own_text(std::string_view compact);

template <class T>
bool read_node(Reader& r, std::uint32_t index, T& out);
template <class T>
void write_node(std::string& out, const T& value);

template <class... Ts>
std::variant<Ts...>& as_variant(std::variant<Ts...>& v) {
  return v;
}
template <class... Ts>
const std::variant<Ts...>& as_variant(const std::variant<Ts...>& v) {
  return v;
}
template <class V>
using variant_of = std::remove_cvref_t<decltype(as_variant(std::declval<V&>()))>;

template <class Fld, class C>
void apply_default(const Fld& f, C& out) {
  using M = typename Fld::member_type;
  using D = typename Fld::default_type;
  if constexpr (std::is_same_v<D, default_when_missing_t>) {
    out.*f.member = M{};
  } else if constexpr (std::is_same_v<D, no_default>) {
    out.*f.member = M{};  // an optional: none
  } else if constexpr (requires { f.fallback.make(); }) {
    out.*f.member = f.fallback.make();
  } else {
    out.*f.member = static_cast<M>(f.fallback.value);
  }
}

template <class Fld, class C>
bool field_is_written(const Fld& f, const C& value) {
  const auto& m = value.*f.member;
  if constexpr (Fld::writing == Writing::omit_when_absent) return m.has_value();
  else if constexpr (Fld::writing == Writing::omit_when_empty) return !m.empty();
  else if constexpr (Fld::writing == Writing::only_when_true) return m;
  else return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Descriptions

template <class C, class... Fs>
class Record {
 public:
  static constexpr std::size_t size = sizeof...(Fs);

  constexpr Record(std::string_view record_name, FieldList<Fs...> record_fields)
      : name(record_name), fields(record_fields) {
    std::size_t last_required = 0;
    std::size_t i = 0;
    ((++i, last_required = Fs::required ? i : last_required), ...);
    minimum = last_required;
  }

  // The array form needs at least this many values.
  constexpr Record array_minimum(std::size_t count) const {
    Record r = *this;
    r.minimum = count < size ? count : size;
    return r;
  }
  constexpr Record without_array_form() const {
    Record r = *this;
    r.array_form = false;
    return r;
  }

  std::string_view name;
  FieldList<Fs...> fields;
  std::size_t minimum = 0;
  bool array_form = true;

  bool read(detail::Reader& r, std::uint32_t index, C& out) const {
    const detail::Node& n = r.node(index);
    if (n.kind == detail::Kind::object) return read_members(r, index, out);
    if (n.kind == detail::Kind::array && array_form) {
      return read_elements(r, index, 0, out, "struct " + std::string(name));
    }
    return r.invalid_type(index, "struct " + std::string(name));
  }

  void write(std::string& out, const C& value) const {
    out += '{';
    write_members(out, value, true);
    out += '}';
  }

  // The fields of an object; members it does not know are ignored.
  bool read_members(detail::Reader& r, std::uint32_t object, C& out) const {
    std::array<bool, size> seen{};
    const detail::Node& o = r.node(object);
    std::uint32_t child = object + 1;
    for (std::uint32_t k = 0; k < o.count; ++k) {
      const detail::Node& c = r.node(child);
      if (!read_member(r, r.doc.key(c), child, out, seen, std::index_sequence_for<Fs...>{})) return false;
      child = c.next;
    }
    return fill_missing(r, object, out, seen, std::index_sequence_for<Fs...>{});
  }

  // The fields as array elements from position `first` on; `what` names the record in errors.
  bool read_elements(detail::Reader& r, std::uint32_t array, std::uint32_t first, C& out,
                     const std::string& what) const {
    const detail::Node& a = r.node(array);
    const std::size_t count = a.count - first;
    if (count < minimum) return r.invalid_length(array, count, detail::elements_text(what, minimum, size));
    if (count > size) return r.invalid_length(array, a.count, "fewer elements in array");
    std::uint32_t child = array + 1;
    for (std::uint32_t k = 0; k < first; ++k) child = r.node(child).next;
    return read_positions(r, array, child, count, out, std::index_sequence_for<Fs...>{});
  }

  void write_members(std::string& out, const C& value, bool first) const {
    fields.apply([&](const auto&... f) { (write_field(out, f, value, first), ...); });
  }

 private:
  // Parameters go unused in a record without fields.
  template <std::size_t... I>
  bool read_member([[maybe_unused]] detail::Reader& r, [[maybe_unused]] std::string_view key,
                   [[maybe_unused]] std::uint32_t child, [[maybe_unused]] C& out,
                   [[maybe_unused]] std::array<bool, size>& seen, std::index_sequence<I...>) const {
    bool ok = true;
    (void)((detail::field_at<I>(fields).name == key
                ? (ok = seen[I] ? r.duplicate_field(key, child)
                                : (seen[I] = true, detail::read_node(r, child, out.*detail::field_at<I>(fields).member)),
                   true)
                : false) ||
           ...);
    return ok;
  }

  template <std::size_t... I>
  bool fill_missing([[maybe_unused]] detail::Reader& r, [[maybe_unused]] std::uint32_t object,
                    [[maybe_unused]] C& out, [[maybe_unused]] const std::array<bool, size>& seen,
                    std::index_sequence<I...>) const {
    bool ok = true;
    (void)((ok = seen[I] || fill_one(r, object, out, detail::field_at<I>(fields))) && ...);
    return ok;
  }

  template <std::size_t... I>
  bool read_positions([[maybe_unused]] detail::Reader& r, [[maybe_unused]] std::uint32_t array,
                      [[maybe_unused]] std::uint32_t child, [[maybe_unused]] std::size_t count,
                      [[maybe_unused]] C& out, std::index_sequence<I...>) const {
    bool ok = true;
    (void)((ok = I < count ? read_at(r, child, out, detail::field_at<I>(fields)) : fill_one(r, array, out, detail::field_at<I>(fields))) &&
           ...);
    return ok;
  }

  template <class Fld>
  static bool read_at(detail::Reader& r, std::uint32_t& child, C& out, const Fld& f) {
    if (!detail::read_node(r, child, out.*f.member)) return false;
    child = r.node(child).next;
    return true;
  }

  template <class Fld>
  static bool fill_one([[maybe_unused]] detail::Reader& r, [[maybe_unused]] std::uint32_t object,
                       [[maybe_unused]] C& out, const Fld& f) {
    if constexpr (Fld::required) {
      return r.missing_field(f.name, object);
    } else {
      detail::apply_default(f, out);
      return true;
    }
  }

  template <class Fld>
  static void write_field(std::string& out, const Fld& f, const C& value, bool& first) {
    if (!detail::field_is_written(f, value)) return;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += f.name;
    out += "\":";
    detail::write_node(out, value.*f.member);
  }
};

// A record: its name (for "struct <name>") and its fields in declaration order. Give the type
// explicitly for a record without fields: record<Message>("Message").
template <class C = void, class... Fs>
constexpr auto record(std::string_view name, Fs... fields) {
  if constexpr (std::is_void_v<C>) {
    static_assert(sizeof...(Fs) > 0, "name the type of a record without fields: record<T>(name)");
    using Owner = typename std::tuple_element_t<0, std::tuple<Fs...>>::owner;
    static_assert((std::is_same_v<typename Fs::owner, Owner> && ...), "every field must belong to the same record");
    return Record<Owner, Fs...>(name, FieldList<Fs...>(fields...));
  } else {
    return Record<C, Fs...>(name, FieldList<Fs...>(fields...));
  }
}

// An enumeration whose enumerators are 0..N-1 in declaration order, with one wire name each.
template <class E, std::size_t N>
class Enumeration {
 public:
  std::array<std::string_view, N> names;
  bool object_form = true;

  // Refuse the one-member-object form: the value must be one of the strings.
  constexpr Enumeration without_object_form() const {
    Enumeration e = *this;
    e.object_form = false;
    return e;
  }

  std::string_view name_of(E value) const noexcept {
    const auto index = static_cast<std::size_t>(static_cast<std::underlying_type_t<E>>(value));
    return index < N ? names[index] : std::string_view{};
  }

  Result<E> parse(std::string_view text) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == text) return static_cast<E>(i);
    }
    return fail(detail::unknown_variant_text(text, names.data(), N));
  }

  bool read(detail::Reader& r, std::uint32_t index, E& out) const {
    const detail::Node& n = r.node(index);
    if (n.kind == detail::Kind::string) return read_name(r, index, r.doc.text(n), out);
    if (!object_form) return r.invalid_type(index, "a string");
    if (n.kind == detail::Kind::object) {
      if (n.count != 1) return r.fail_at(index, "invalid value: map, expected map with a single key");
      const std::uint32_t member = index + 1;
      const detail::Node& m = r.node(member);
      if (!read_name(r, member, r.doc.key(m), out)) return false;
      if (m.kind == detail::Kind::null || (m.kind == detail::Kind::object && m.count == 0)) return true;
      return r.invalid_type(member, "unit");
    }
    return r.invalid_type(index, "string or map");
  }

  void write(std::string& out, const E& value) const {
    const auto index = static_cast<std::size_t>(static_cast<std::underlying_type_t<E>>(value));
    if (index < N) {
      detail::write_string(out, names[index]);
    } else {
      out += "null";  // not an enumerator; the writer never fails
    }
  }

 private:
  bool read_name(detail::Reader& r, std::uint32_t index, std::string_view text, E& out) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == text) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return r.unknown_variant(index, text, names.data(), N);
  }
};

template <class E, class... Names>
constexpr auto enumeration(Names... names) {
  static_assert(std::is_enum_v<E>, "enumeration<E> needs an enum type");
  return Enumeration<E, sizeof...(Names)>{{std::string_view(names)...}};
}

namespace detail {

template <class T>
inline constexpr bool has_description = !std::is_same_v<std::remove_cvref_t<decltype(describe<T>)>, undescribed>;

// An empty struct without a description is a unit alternative of a tagged union.
template <class T>
inline constexpr Record<T> unit_record{std::string_view{}, FieldList<>{}};

template <class T>
constexpr const auto& record_of() {
  if constexpr (has_description<T>) {
    return describe<T>;
  } else {
    static_assert(std::is_empty_v<T>, "a tagged union's alternative needs a record description");
    return unit_record<T>;
  }
}

}  // namespace detail

// A std::variant (or a type derived from one) whose alternatives are records, written as one
// object with the tag member first.
template <class V, std::size_t N>
class TaggedUnion {
 public:
  using Variant = detail::variant_of<V>;

  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, N> tags;
  bool positions = false;
  bool array_form = true;

  // Also take the tag as the alternative's number, when reading an already parsed value.
  constexpr TaggedUnion accepts_position() const {
    TaggedUnion u = *this;
    u.positions = true;
    return u;
  }
  // Refuse the array form (the tag, then the fields): only an object reads.
  constexpr TaggedUnion without_array_form() const {
    TaggedUnion u = *this;
    u.array_form = false;
    return u;
  }

  std::string_view tag_of(const V& value) const noexcept { return tags[detail::as_variant(value).index()]; }

  bool read(detail::Reader& r, std::uint32_t index, V& out) const {
    const detail::Node& n = r.node(index);
    if (n.kind == detail::Kind::object) {
      std::uint32_t child = index + 1;
      std::uint32_t found = 0;
      bool have = false;
      // Only a text read with kept duplicates can hold the tag twice.
      for (std::uint32_t k = 0; k < n.count && (!have || r.doc.has_duplicates); ++k) {
        const detail::Node& c = r.node(child);
        if (r.doc.key(c) == tag) {
          if (have) return r.duplicate_field(tag, child);
          found = child;
          have = true;
        }
        child = c.next;
      }
      if (!have) return r.missing_field(tag, index);
      std::size_t alternative = 0;
      if (!read_tag(r, found, alternative)) return false;
      return read_alternative(r, alternative, out, [&](const auto& description, auto& value) {
        // The fields stand beside the tag. A described alternative is read as itself, through the
        // one reader its header may declare compiled elsewhere.
        using A = std::remove_cvref_t<decltype(value)>;
        if constexpr (detail::has_description<A>) {
          return detail::read_node(r, index, value);
        } else {
          return description.read_members(r, index, value);
        }
      });
    }
    if (n.kind == detail::Kind::array && array_form) {
      if (n.count == 0) return r.missing_field(tag, index);
      std::size_t alternative = 0;
      if (!read_tag(r, index + 1, alternative)) return false;
      return read_alternative(r, alternative, out, [&](const auto& description, auto& value) {
        return description.read_elements(r, index, 1,
                                         value, "struct variant " + std::string(name) + "::" + std::string(description.name));
      });
    }
    return r.invalid_type(index, "internally tagged enum " + std::string(name));
  }

  void write(std::string& out, const V& value) const {
    out += '{';
    write_members(out, value, true);
    out += '}';
  }

  // The tag and the fields without the braces, for an envelope that holds them beside its own.
  void write_members(std::string& out, const V& value, bool first) const {
    std::visit(
        [&](const auto& alternative) {
          using A = std::remove_cvref_t<decltype(alternative)>;
          if (!first) out += ',';
          out += '"';
          out += tag;
          out += "\":";
          detail::write_string(out, tags[detail::as_variant(value).index()]);
          detail::record_of<A>().write_members(out, alternative, false);
        },
        detail::as_variant(value));
  }

 private:
  bool read_tag(detail::Reader& r, std::uint32_t index, std::size_t& alternative) const {
    const detail::Node& n = r.node(index);
    if (n.kind == detail::Kind::string) {
      const std::string_view given = r.doc.text(n);
      for (std::size_t i = 0; i < N; ++i) {
        if (tags[i] == given) {
          alternative = i;
          return true;
        }
      }
      return r.unknown_variant(index, given, tags.data(), N);
    }
    if (n.kind == detail::Kind::natural && positions && r.positions_allowed()) {
      if (n.natural < N) {
        alternative = static_cast<std::size_t>(n.natural);
        return true;
      }
      return r.invalid_value(index, "variant index 0 <= i < " + std::to_string(N));
    }
    return r.invalid_type(index, "variant identifier");
  }

  template <class F>
  bool read_alternative(detail::Reader& r, std::size_t alternative, V& out, F&& read_one) const {
    return dispatch(r, alternative, out, read_one, std::make_index_sequence<N>{});
  }

  template <class F, std::size_t... I>
  static bool dispatch(detail::Reader& r, std::size_t alternative, V& out, F& read_one, std::index_sequence<I...>) {
    bool ok = false;
    (void)((alternative == I ? (ok = read_as<I>(r, out, read_one), true) : false) || ...);
    return ok;
  }

  template <std::size_t I, class F>
  static bool read_as(detail::Reader&, V& out, F& read_one) {
    using A = std::variant_alternative_t<I, Variant>;
    A value{};
    if (!read_one(detail::record_of<A>(), value)) return false;
    detail::as_variant(out).template emplace<I>(std::move(value));
    return true;
  }
};

// A tagged union: its name (for "internally tagged enum <name>"), the tag member's name, and one
// tag text per alternative in the variant's order.
template <class V, class... Tags>
constexpr auto tagged_union(std::string_view name, std::string_view tag, Tags... tags) {
  static_assert(sizeof...(Tags) == std::variant_size_v<detail::variant_of<V>>, "one tag text per alternative");
  return TaggedUnion<V, sizeof...(Tags)>{name, tag, {std::string_view(tags)...}};
}

// A scalar written as a JSON string of its text form (times, identifiers).
template <class T>
struct TextScalar {
  std::string_view expected;
  std::string (*to_text)(const T&);
  Result<T> (*from_text)(std::string_view);

  bool read(detail::Reader& r, std::uint32_t index, T& out) const {
    const detail::Node& n = r.node(index);
    if (n.kind != detail::Kind::string) return r.invalid_type(index, expected);
    Result<T> parsed = from_text(r.doc.text(n));
    if (!parsed.ok()) return r.fail_at(index, parsed.error().to_string(), parsed.error().to_log_string());
    out = std::move(parsed).value();
    return true;
  }

  void write(std::string& out, const T& value) const { detail::write_string(out, to_text(value)); }
};

template <class T>
constexpr TextScalar<T> text_scalar(std::string_view expected, std::string (*to_text)(const T&),
                                    Result<T> (*from_text)(std::string_view)) {
  return {expected, to_text, from_text};
}

// ---------------------------------------------------------------------------------------------
// Reading and writing one node

namespace detail {

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
bool read_node(Reader& r, std::uint32_t index, T& out) {
  const Node& n = r.node(index);
  if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind != Kind::string) return r.invalid_type(index, "a string");
    out.assign(r.doc.text(n));
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.kind != Kind::boolean) return r.invalid_type(index, "a boolean");
    out = n.boolean;
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    if (n.kind == Kind::natural) {
      if (n.natural > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return r.invalid_value(index, integer_name<T>());
      }
      out = static_cast<T>(n.natural);
      return true;
    }
    if (n.kind == Kind::negative) {
      if constexpr (std::is_unsigned_v<T>) {
        return r.invalid_value(index, integer_name<T>());
      } else {
        if (n.negative < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          return r.invalid_value(index, integer_name<T>());
        }
        out = static_cast<T>(n.negative);
        return true;
      }
    }
    return r.invalid_type(index, integer_name<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    constexpr std::string_view expected = sizeof(T) == 4 ? "f32" : "f64";
    switch (n.kind) {
      case Kind::floating: out = static_cast<T>(n.floating); return true;
      case Kind::natural: out = static_cast<T>(n.natural); return true;
      case Kind::negative: out = static_cast<T>(n.negative); return true;
      default: return r.invalid_type(index, expected);
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    if (!r.unique_members(index)) return false;
    out = make_value(r.doc, index);
    return true;
  } else if constexpr (is_optional_v<T>) {
    if (n.kind == Kind::null) {
      // An optional inside an optional: null is the inner none ("clear"), not the outer one.
      if constexpr (is_optional_v<typename T::value_type>) {
        out.emplace();
      } else {
        out.reset();
      }
      return true;
    }
    out.emplace();
    return read_node(r, index, *out);
  } else if constexpr (is_vector<T>::value) {
    if (n.kind != Kind::array) return r.invalid_type(index, "a sequence");
    T items;
    items.reserve(n.count);
    std::uint32_t child = index + 1;
    for (std::uint32_t k = 0; k < n.count; ++k) {
      typename T::value_type item{};
      if (!read_node(r, child, item)) return false;
      items.push_back(std::move(item));
      child = r.node(child).next;
    }
    out = std::move(items);
    return true;
  } else if constexpr (is_pair<T>::value) {
    if (n.kind != Kind::array) return r.invalid_type(index, "a tuple of size 2");
    if (n.count != 2) return r.invalid_length(index, n.count, "a tuple of size 2");
    T pair{};
    if (!read_node(r, index + 1, pair.first)) return false;
    if (!read_node(r, r.node(index + 1).next, pair.second)) return false;
    out = std::move(pair);
    return true;
  } else if constexpr (is_string_map<T>::value) {
    if (n.kind != Kind::object) return r.invalid_type(index, "a map");
    if (!r.unique_members(index, false)) return false;
    T items;
    std::uint32_t child = index + 1;
    for (std::uint32_t k = 0; k < n.count; ++k) {
      const Node& c = r.node(child);
      typename T::mapped_type item{};
      if (!read_node(r, child, item)) return false;
      items.emplace(std::string(r.doc.key(c)), std::move(item));
      child = c.next;
    }
    out = std::move(items);
    return true;
  } else if constexpr (has_description<T>) {
    return describe<T>.read(r, index, out);
  } else {
    static_assert(has_description<T>, "this type has no base::json::describe specialisation");
    return false;
  }
}

template <class T>
void write_node(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      write_signed(out, value);
    } else {
      write_unsigned(out, value);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    write_double(out, static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, Value>) {
    write_value(out, value);
  } else if constexpr (is_optional_v<T>) {
    if (value.has_value()) {
      write_node(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      write_node(out, item);
    }
    out += ']';
  } else if constexpr (is_pair<T>::value) {
    out += '[';
    write_node(out, value.first);
    out += ',';
    write_node(out, value.second);
    out += ']';
  } else if constexpr (is_string_map<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out += ',';
      first = false;
      write_string(out, key);
      out += ':';
      write_node(out, item);
    }
    out += '}';
  } else if constexpr (has_description<T>) {
    describe<T>.write(out, value);
  } else {
    static_assert(has_description<T>, "this type has no base::json::describe specialisation");
  }
}

template <class T>
Result<T> read_document(const Document& doc, ReadOptions options) {
  try {
    Reader r(doc, options);
    T value{};
    if (!read_node(r, 0, value)) return r.error();
    return value;
  } catch (const std::exception& e) {
    return fail(std::string("reading JSON: ") + e.what());
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads a T from JSON text: exactly one value, white space around it allowed.
template <class T>
Result<T> read(std::string_view text, ReadOptions options = {}) {
  const detail::DocumentLease doc = detail::lease_document();
  if (auto parsed = detail::parse(text, *doc); !parsed.ok()) return std::move(parsed).error();
  return detail::read_document<T>(*doc, options);
}

// Reads a T from an already parsed value (a member of a protocol message). Only here may a
// tagged union take its tag as a number.
template <class T>
Result<T> read_value(const Value& value, ReadOptions options = {}) {
  const detail::DocumentLease doc = detail::lease_document();
  if (auto made = detail::from_value(value, *doc); !made.ok()) return std::move(made).error();
  return detail::read_document<T>(*doc, options);
}

// Appends the compact JSON text of a value. Never fails; invalid UTF-8 is written as U+FFFD.
template <class T>
void write_to(std::string& out, const T& value) {
  detail::write_node(out, value);
}

template <class T>
std::string write(const T& value) {
  std::string out;
  detail::write_node(out, value);
  return out;
}

// Reindents compact JSON text (as the writers make it) with two spaces, for people.
std::string pretty(std::string_view compact);

template <class T>
std::string write_pretty(const T& value) {
  return pretty(write(value));
}

// The value as a free-form JSON value, with the same members, order and omissions as its text.
template <class T>
Value to_value(const T& value) {
  return detail::value_from_own_text(write(value));
}

// An enumerator's wire name on its own ("" for a value that is no enumerator).
template <class E>
std::string_view wire_name(E value) {
  return describe<E>.name_of(value);
}

// An enumerator from its wire name, matched exactly; otherwise the "unknown variant" error.
template <class E>
Result<E> from_wire_name(std::string_view text) {
  return describe<E>.parse(text);
}

}  // namespace base::json

// A type read and written in many files is compiled once: its header says BASE_JSON_EXTERN(T)
// right after the description, and one source file of its library says BASE_JSON_COMPILE(T).
// Every other file then calls that one reader and writer instead of instantiating its own.
#define BASE_JSON_EXTERN(...)                                                                         \
  extern template bool base::json::detail::read_node<__VA_ARGS__>(base::json::detail::Reader&, std::uint32_t, \
                                                                  __VA_ARGS__&);                      \
  extern template void base::json::detail::write_node<__VA_ARGS__>(std::string&, const __VA_ARGS__&)

#define BASE_JSON_COMPILE(...)                                                                        \
  template bool base::json::detail::read_node<__VA_ARGS__>(base::json::detail::Reader&, std::uint32_t,        \
                                                           __VA_ARGS__&);                             \
  template void base::json::detail::write_node<__VA_ARGS__>(std::string&, const __VA_ARGS__&)
