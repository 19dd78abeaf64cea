#pragma once
// A free-form JSON value (a tool call's arguments, a proposal's payload). Object members keep
// the order in which they were read or added. The value lives behind a pointer so that record
// headers stay free of the JSON library; code that needs the library's own type includes
// base/json_nlohmann.hpp.

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base::json {

// The order in which a writer puts an object's members.
enum class MemberOrder : std::uint8_t {
  as_held,  // as they were read or added
  by_name,  // by name, compared byte by byte on the UTF-8 form (a name that is a prefix of another
            // comes first); equal values then give equal texts whatever order their members had
};

class Value {
 public:
  struct Impl;

  Value() noexcept;  // null
  Value(std::nullptr_t) noexcept;
  Value(bool value);
  Value(double value);
  Value(std::string_view text);
  Value(const char* text);
  Value(const std::string& text);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I number) : Value(from_integer(static_cast<std::int64_t>(number), std::is_signed_v<I> && number < 0,
                                       static_cast<std::uint64_t>(number))) {}

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  // Reads exactly one JSON value (white space around it allowed), with the record readers' rules:
  // a member given twice, nesting deeper than 128, integers beyond 64 bits, invalid UTF-8 and
  // unpaired surrogate escapes are errors.
  static Result<Value> parse(std::string_view text);

  // The compact text, written like every record (members in order, shortest doubles).
  std::string dump() const;
  // The same with the members of every object in the given order.
  std::string dump(MemberOrder order) const;
  // Appends that text to `out`, which a caller writing many values can keep and reuse.
  void dump_to(std::string& out, MemberOrder order) const;
  // The same with two-space indentation, for people.
  std::string pretty() const;

  // Whether a number anywhere in it is infinite or NaN (possible only in a value built by hand),
  // which JSON text cannot hold.
  bool has_non_finite_number() const noexcept;

  bool is_null() const noexcept;
  bool is_boolean() const noexcept;
  bool is_number() const noexcept;
  bool is_string() const noexcept;
  bool is_array() const noexcept;
  bool is_object() const noexcept;

  // Deep comparison; object members compare in order.
  friend bool operator==(const Value& a, const Value& b) noexcept;

  // Null when empty: a default-made or moved-from value holds nothing and reads as null.
  const Impl* impl() const noexcept { return impl_.get(); }
  Impl& impl_for_writing();

 private:
  static Value from_integer(std::int64_t as_signed, bool negative, std::uint64_t as_unsigned);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::json
