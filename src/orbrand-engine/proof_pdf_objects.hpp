#pragma once
// A small serialiser of PDF objects: numbered objects written in order into one buffer, and the
// cross-reference stream that ends the file. Only what the audit record's PDF needs: integers,
// reals, names, literal strings, references, arrays, dictionaries and uncompressed streams.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace orbrand_engine::proof_pdf::objects {

struct Name {
  std::string text;  // without the slash; only regular characters
};
// A literal string of raw bytes.
struct String {
  std::string bytes;
};
struct Ref {
  std::uint32_t number = 0;
};

struct Value;
struct Array {
  std::vector<Value> items;
};
// Keys are written in the order given.
struct Dict {
  std::vector<std::pair<std::string, Value>> entries;
};

struct Value {
  std::variant<std::int64_t, float, Name, String, Ref, Array, Dict> held;

  Value(std::int64_t v) : held(v) {}
  Value(int v) : held(std::int64_t{v}) {}
  Value(float v) : held(v) {}
  Value(Name v) : held(std::move(v)) {}
  Value(String v) : held(std::move(v)) {}
  Value(Ref v) : held(v) {}
  Value(Array v) : held(std::move(v)) {}
  Value(Dict v) : held(std::move(v)) {}
};

// Appends a value in PDF syntax.
void write(std::string& out, const Value& value);

class Writer {
 public:
  // Starts the file: the header of the version and the comment line that marks it binary.
  explicit Writer(std::string_view version);

  // Each object must take the next number, starting at 1.
  base::Result<void> object(std::uint32_t number, const Value& value);
  // A stream object: `dict` gets /Length last; the data is written as it is.
  base::Result<void> stream(std::uint32_t number, Dict dict, std::string_view data);

  // Ends the file with a cross-reference stream as the next object, carrying Root and Info,
  // and gives the whole file.
  base::Result<std::string> finish(Ref root, Ref info) &&;

  // Room for a file of about this many bytes, so that a long document is not copied as it grows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // The bytes so far, for sizing tests.
  std::size_t size() const { return out_.size(); }

 private:
  base::Result<void> begin(std::uint32_t number);

  std::string out_;
  std::vector<std::uint64_t> offsets_;  // of objects 1, 2, ...
};

}  // namespace orbrand_engine::proof_pdf::objects
