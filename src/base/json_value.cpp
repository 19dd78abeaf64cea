// The free-form JSON value and its conversions to and from the toolkit's tree.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"

namespace base::json {
namespace {

using Json = nlohmann::ordered_json;

// One shared null, created on first use, lets the const raw() return a reference for a value
// without an Impl and allocate nothing.
const Json& null_json() {
  static const Json null_value;
  return null_value;
}

// Appends a member without the linear search that ordered_json's own insertion does; the tree
// has no duplicate names.
void append_member(Json& object, std::string key, Json value) {
  using Container = Json::object_t::Container;
  static_cast<Container&>(*object.get_ptr<Json::object_t*>()).emplace_back(std::move(key), std::move(value));
}

// Follows the flat node layout: the first child is at index + 1, and each child's next leads to
// its sibling. For [1,[2,3],4] the outer array is node 0 and the inner one node 2, whose next is
// 5, the node of the 4. Texts and names are copied, so the result doesn't depend on the document
// afterwards.
Json make_json(const detail::Document& doc, std::uint32_t index) {
  const detail::Node& n = doc.nodes[index];
  switch (n.kind) {
    case detail::Kind::null: return nullptr;
    case detail::Kind::boolean: return n.boolean;
    case detail::Kind::negative: return n.negative;
    case detail::Kind::natural: return n.natural;
    case detail::Kind::floating: return n.floating;
    case detail::Kind::string: return std::string(doc.text(n));
    case detail::Kind::array: {
      Json array = Json::array();
      auto& items = *array.get_ptr<Json::array_t*>();
      items.reserve(n.count);
      std::uint32_t child = index + 1;
      for (std::uint32_t k = 0; k < n.count; ++k) {
        items.push_back(make_json(doc, child));
        child = doc.nodes[child].next;
      }
      return array;
    }
    case detail::Kind::object: {
      Json object = Json::object();
      std::uint32_t child = index + 1;
      for (std::uint32_t k = 0; k < n.count; ++k) {
        const detail::Node& c = doc.nodes[child];
        append_member(object, std::string(doc.key(c)), make_json(doc, child));
        child = c.next;
      }
      return object;
    }
  }
  return nullptr;
}

// A value built by hand may hold outside text that is not UTF-8; what is read from it gets
// U+FFFD there, the same as reading the text its writer makes.
void append_text(std::string& strings, std::string_view text) {
  if (utf8::is_valid(text)) {
    strings.append(text);
  } else {
    strings.append(utf8::repair(text));
  }
}

// Builds the tree of a value; depth is capped as for text, since values can be built by hand.
bool add_nodes(const Json& json, detail::Document& doc, std::uint32_t depth, std::string_view key) {
  // The node is kept by index and looked up afresh through node(), because adding its children
  // grows the node list and may move it in memory. The reference n is confined to its block for
  // the same reason.
  const auto index = static_cast<std::uint32_t>(doc.nodes.size());
  {
    detail::Node& n = doc.nodes.emplace_back();
    n.key_offset = static_cast<std::uint32_t>(doc.strings.size());
    append_text(doc.strings, key);
    // Measured after appending, since a repair can change the length: a name made of the letter a
    // and one bad byte is 2 bytes long but is stored as 4, as U+FFFD takes three bytes.
    n.key_size = static_cast<std::uint32_t>(doc.strings.size() - n.key_offset);
  }
  auto node = [&]() -> detail::Node& { return doc.nodes[index]; };
  switch (json.type()) {
    case Json::value_t::boolean:
      node().kind = detail::Kind::boolean;
      node().boolean = json.get<bool>();
      break;
    case Json::value_t::number_integer: {
      const auto v = json.get<std::int64_t>();
      // The kind follows the value and not the library's type, so a signed 5 becomes the same
      // natural node as an unsigned 5. Only numbers below zero are stored as negative.
      if (v < 0) {
        node().kind = detail::Kind::negative;
        node().negative = v;
      } else {
        node().kind = detail::Kind::natural;
        node().natural = static_cast<std::uint64_t>(v);
      }
      break;
    }
    case Json::value_t::number_unsigned:
      node().kind = detail::Kind::natural;
      node().natural = json.get<std::uint64_t>();
      break;
    case Json::value_t::number_float:
      node().kind = detail::Kind::floating;
      node().floating = json.get<double>();
      break;
    case Json::value_t::string: {
      const auto& text = json.get_ref<const std::string&>();
      node().kind = detail::Kind::string;
      const auto offset = static_cast<std::uint32_t>(doc.strings.size());
      append_text(doc.strings, text);
      node().string = {offset, static_cast<std::uint32_t>(doc.strings.size() - offset)};
      break;
    }
    case Json::value_t::array:
    case Json::value_t::object: {
      // The root has depth 0, so max_depth containers inside one another are accepted and one more
      // is refused. Scalars don't count towards the depth. The false is passed up through every
      // level and leaves the tree half built.
      if (depth >= detail::max_depth) return false;
      const bool is_object = json.is_object();
      node().kind = is_object ? detail::Kind::object : detail::Kind::array;
      node().count = static_cast<std::uint32_t>(json.size());
      if (is_object) {
        for (const auto& member : *json.get_ptr<const Json::object_t*>()) {
          if (!add_nodes(member.second, doc, depth + 1, member.first)) return false;
        }
      } else {
        for (const auto& v : json) {
          if (!add_nodes(v, doc, depth + 1, {})) return false;
        }
      }
      break;
    }
    default:  // null, and the binary and discarded kinds that JSON text never holds
      node().kind = detail::Kind::null;
  }
  // Set only after the children have been added, so that it points past the whole subtree. For a
  // scalar or an empty container this is index + 1.
  node().next = static_cast<std::uint32_t>(doc.nodes.size());
  return true;
}

}  // namespace

const Json& raw(const Value& value) noexcept { return value.impl() ? value.impl()->json : null_json(); }
// Unlike the const overload, this creates the Impl if there is none, so even a caller that only
// looks at the result pays for an allocation.
Json& raw(Value& value) { return value.impl_for_writing().json; }
Value from_raw(Json json) {
  Value value;
  value.impl_for_writing().json = std::move(json);
  return value;
}

Value::Value() noexcept = default;
Value::Value(std::nullptr_t) noexcept {}
Value::Value(bool value) { impl_for_writing().json = value; }
Value::Value(double value) { impl_for_writing().json = value; }
Value::Value(std::string_view text) { impl_for_writing().json = std::string(text); }
// A null pointer gives an empty string, not a JSON null.
Value::Value(const char* text) { impl_for_writing().json = std::string(text ? text : ""); }
Value::Value(const std::string& text) { impl_for_writing().json = text; }
Value::Value(const Value& other) {
  if (other.impl_) impl_ = std::make_unique<Impl>(*other.impl_);
}
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) {
  // The copy is made before the old contents are released, so if copying throws, this value is
  // unchanged.
  if (this != &other) impl_ = other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr;
  return *this;
}
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

// The negative flag decides which of the two numbers is used; the other is ignored. This keeps the
// whole unsigned 64-bit range, which a signed number alone could not hold.
Value Value::from_integer(std::int64_t as_signed, bool negative, std::uint64_t as_unsigned) {
  Value value;
  if (negative) {
    value.impl_for_writing().json = as_signed;
  } else {
    value.impl_for_writing().json = as_unsigned;
  }
  return value;
}

// An Impl is created at the first write, and until then a missing one stands for null. The
// constructors and from_raw rely on this to get a place to store their value.
Value::Impl& Value::impl_for_writing() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return *impl_;
}

Result<Value> Value::parse(std::string_view text) {
  const detail::DocumentLease doc = detail::lease_document();
  if (auto parsed = detail::parse(text, *doc); !parsed.ok()) return std::move(parsed).error();
  // Building the value allocates and may throw, and the exception is turned into an error result
  // here. The leased document has to outlive this step, as make_value reads its nodes from the
  // root at index 0.
  try {
    return detail::make_value(*doc, 0);
  } catch (const std::exception& e) {
    return fail(std::string("reading JSON: ") + e.what());
  }
}

std::string Value::dump() const {
  std::string out;
  detail::write_value(out, *this);
  return out;
}

std::string Value::dump(MemberOrder order) const {
  std::string out;
  detail::write_value(out, *this, order);
  return out;
}

void Value::dump_to(std::string& out, MemberOrder order) const { detail::write_value(out, *this, order); }

std::string Value::pretty() const { return json::pretty(dump()); }

// True both for a value without an Impl and for one whose Impl holds a null, since raw() makes the
// two look alike.
bool Value::is_null() const noexcept { return raw(*this).is_null(); }

bool Value::has_non_finite_number() const noexcept {
  // Without recursion: a value built by hand may be nested arbitrarily deep.
  std::vector<const Json*> pending{&raw(*this)};
  while (!pending.empty()) {
    const Json* json = pending.back();
    pending.pop_back();
    // Only floating-point numbers can be infinite or NaN, so integers need no test. The first one
    // found ends the search.
    if (json->is_number_float() && !std::isfinite(json->get<double>())) return true;
    if (json->is_structured()) {
      for (const auto& item : *json) pending.push_back(&item);
    }
  }
  return false;
}
bool Value::is_boolean() const noexcept { return raw(*this).is_boolean(); }
bool Value::is_number() const noexcept { return raw(*this).is_number(); }
bool Value::is_string() const noexcept { return raw(*this).is_string(); }
bool Value::is_array() const noexcept { return raw(*this).is_array(); }
bool Value::is_object() const noexcept { return raw(*this).is_object(); }

// Member order counts, because ordered_json compares its members as a sequence: {"a":1,"b":2} is
// not equal to {"b":2,"a":1}. Numbers are compared across their types, so 1 equals 1.0.
bool operator==(const Value& a, const Value& b) noexcept { return raw(a) == raw(b); }

namespace detail {

Value make_value(const Document& doc, std::uint32_t index) { return from_raw(make_json(doc, index)); }

Result<void> from_value(const Value& value, Document& out) { return from_json(raw(value), out); }

Result<void> from_json(const Json& json, Document& out) {
  out.nodes.clear();
  out.strings.clear();
  out.source = {};
  // This makes a Reader over the tree treat it as a held value, so its errors carry no position;
  // the source cleared above has no text to count lines in.
  out.from_text = false;
  try {
    // After a failure, out may hold part of the tree, with containers whose next was not set, so
    // it must not be read.
    if (!add_nodes(json, out, 0, {})) return fail("recursion limit exceeded");
    return {};
  } catch (const std::exception& e) {
    return fail(std::string("reading JSON: ") + e.what());
  }
}

namespace {

using Members = Json::object_t::Container;

// The argument must be an object: get_ptr gives a null pointer for other types, and it is
// dereferenced without a check.
const Members& members_of(const Json& object) {
  return static_cast<const Members&>(*object.get_ptr<const Json::object_t*>());
}

// Appends to `order` the positions of the object's members ordered by name. A name that is not
// UTF-8 is written repaired, so it is ordered as written; its raw bytes break a tie with a name
// it now equals, and the position one between names given twice.
void append_by_name(const Members& members, std::vector<std::size_t>& order) {
  // The list is shared by all objects being written, so only the part added here may be sorted;
  // the earlier positions belong to the enclosing objects.
  const std::size_t begin = order.size();
  for (std::size_t i = 0; i < members.size(); ++i) order.push_back(i);
  // Taken after the loop, because the insertions may reallocate the vector and would invalidate an
  // iterator taken before.
  const auto first = order.begin() + static_cast<std::ptrdiff_t>(begin);
  const bool all_valid = std::all_of(members.begin(), members.end(),
                                     [](const auto& member) { return utf8::is_valid(member.first); });
  if (all_valid) {
    std::sort(first, order.end(), [&](std::size_t a, std::size_t b) {
      // Bytes are compared as unsigned, which is also how std::string compares them. With a signed
      // char, a name starting with a byte from 80 up would sort ahead of the ASCII names, and the
      // shortcut would contradict compare().
      const std::string& x = members[a].first;
      const std::string& y = members[b].first;
      // Most names differ in their first byte; comparing it here spares a call.
      if (!x.empty() && !y.empty() && x[0] != y[0])
        return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
      const int by_name = x.compare(y);
      return by_name != 0 ? by_name < 0 : a < b;
    });
    return;
  }
  // Repaired once up front and indexed like members, so the comparisons don't repair the same
  // names again and again.
  std::vector<std::string> written;
  written.reserve(members.size());
  for (const auto& member : members) written.push_back(utf8::repair(member.first));
  std::sort(first, order.end(), [&](std::size_t a, std::size_t b) {
    // A name of the single bad byte FF is written as U+FFFD, the bytes EF BF BD. Next to a member
    // really named U+FFFD the written forms tie, and the raw bytes put the real one first, as EF
    // is below FF.
    if (const int w = written[a].compare(written[b]); w != 0) return w < 0;
    if (const int raw = members[a].first.compare(members[b].first); raw != 0) return raw < 0;
    return a < b;
  });
}

}  // namespace

// Written without recursion: a value built by hand may be nested arbitrarily deep.
void write_value(std::string& out, const Value& value, MemberOrder order) {
  struct Frame {
    // Points into the value being written, which therefore must not change until the writing is
    // done.
    const Json* container;
    std::size_t next = 0;
    std::size_t order_begin = 0;  // by name: where the members' positions start in `positions`
  };
  std::vector<Frame> stack;
  // The writing order of the members of every object being written, innermost last.
  std::vector<std::size_t> positions;
  const bool by_name = order == MemberOrder::by_name;
  // Writes a scalar completely, but for a container only the opening bracket, and pushes a frame
  // from which the loop below writes the contents and the closing bracket.
  auto write_scalar_or_open = [&](const Json& j) {
    switch (j.type()) {
      case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: write_signed(out, j.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: write_unsigned(out, j.get<std::uint64_t>()); break;
      case Json::value_t::number_float: write_double(out, j.get<double>()); break;
      case Json::value_t::string: write_string(out, j.get_ref<const std::string&>()); break;
      case Json::value_t::array:
        out += '[';
        stack.push_back({&j, 0, positions.size()});
        break;
      case Json::value_t::object:
        out += '{';
        // The start is recorded before append_by_name adds this object's positions, so the frame
        // knows where its own part begins.
        stack.push_back({&j, 0, positions.size()});
        if (by_name) append_by_name(members_of(j), positions);
        break;
      default: out += "null";
    }
  };
  write_scalar_or_open(raw(value));
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Json& container = *top.container;
    // Also handles an empty container, which is closed in the round after it was opened, without a
    // comma.
    if (top.next == container.size()) {
      out += container.is_object() ? '}' : ']';
      // Inner containers close first, so the positions at the end of the list are the ones of this
      // object. For an array, or when not ordering by name, nothing was added and the size stays
      // as it is.
      positions.resize(top.order_begin);
      stack.pop_back();
      continue;
    }
    // Advanced before the item is written, because writing it may push a frame and invalidate top.
    // When the loop returns to this container, it goes on with the following item.
    const std::size_t i = top.next++;
    if (i > 0) out += ',';
    if (container.is_object()) {
      // For {"b":1,"a":2} by name, the object's positions are 1, 0, so i = 0 picks the member a
      // and i = 1 the member b. Without ordering, i is the position itself.
      const auto& member = members_of(container)[by_name ? positions[top.order_begin + i] : i];
      write_string(out, member.first);
      out += ':';
      write_scalar_or_open(member.second);  // may grow the stack; `top` is not used after this
    } else {
      write_scalar_or_open((*container.get_ptr<const Json::array_t*>())[i]);
    }
  }
}

Value value_from_own_text(std::string_view compact) {
  try {
    // Uses the library's own parser instead of detail::parse. A failure is not reported but turns
    // into a null value, so text from outside belongs in Value::parse.
    return from_raw(Json::parse(compact));
  } catch (const std::exception&) {
    return Value();  // the writers always make valid JSON; nothing to recover here
  }
}

}  // namespace detail
}  // namespace base::json
