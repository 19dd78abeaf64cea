/*
 * Writes the syntax of a PDF file: single values through write, whole numbered objects through
 * Writer. The Writer notes the byte offset of each object as it begins, and finish turns those
 * offsets into the cross-reference stream that lets a reader jump to any object. Objects must
 * therefore be written in number order, and bytes already written must not move. After finish the
 * buffer has been given away and the Writer is spent.
 */
#include "proof_pdf_objects.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "orbrand_engine/proof_pdf.hpp"

namespace orbrand_engine::proof_pdf {

std::string literal(std::string_view bytes) {
  // Parentheses that pair up within the string need no escape; find the ones that do not.
  std::vector<std::size_t> open;
  // Filled only at the first parenthesis, which spares most strings the allocation; the lookup
  // below tests for a parenthesis first, so the empty vector is never indexed. For "a)b(c)" only
  // the first ")" is marked, and the result is (a\)b(c)).
  std::vector<bool> unpaired;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '(' && bytes[i] != ')') continue;
    if (unpaired.empty()) unpaired.assign(bytes.size(), false);
    if (bytes[i] == '(') {
      open.push_back(i);
    } else if (open.empty()) {
      unpaired[i] = true;
    } else {
      open.pop_back();
    }
  }
  // What is still open at the end never found its closing partner.
  for (std::size_t i : open) unpaired[i] = true;

  std::string out;
  out.reserve(bytes.size() + 2);
  out += '(';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      // A bare carriage return inside a string would be read as a line feed.
      out += "\\r";
    } else {
      if ((c == '(' || c == ')') && unpaired[i]) out += '\\';
      out += c;
    }
  }
  out += ')';
  return out;
}

// Fixed notation, because PDF numbers have no exponent form. The shortest digits that read back as
// the same float are written: 16 gives "16", not "16.0".
std::string number(float value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // Only a float beyond the buffer could fail, and a page holds none.
  if (error != std::errc{}) return "0";
  std::string text(buffer, end);
  if (text == "-0") text = "0";
  return text;
}

namespace objects {
namespace {

// Whitespace, control bytes, bytes from 0x7F up and PDF's delimiters would end or garble a name;
// "#" is excluded because it starts an escape.
bool regular(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>[]{}/%#").find(c) == std::string_view::npos;
}

// Other bytes become "#" and two hexadecimal digits: "A B" is written /A#20B. The unsigned copy
// keeps the shift from giving a negative index for bytes above 0x7F.
void write_name(std::string& out, std::string_view name) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '/';
  for (const char c : name) {
    if (regular(c)) {
      out += c;
    } else {
      const auto u = static_cast<unsigned char>(c);
      out += '#';
      out += digits[u >> 4];
      out += digits[u & 0xF];
    }
  }
}

void write_integer(std::string& out, std::uint64_t v) {
  // A 64-bit number has at most 20 digits, so the conversion cannot fail.
  char buffer[24];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, end);
}

// Big-endian, as the cross-reference stream's fields are.
void put_field(std::string& out, std::uint64_t value, int width) {
  // The highest byte goes first: 300 in four bytes is 00 00 01 2C. A value too large for `width`
  // loses its upper bytes, so the caller picks a width that fits.
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

}  // namespace

// Arrays and dictionaries call write again for each item, so values nest freely. References always
// name generation 0, as finish records for each object.
void write(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::int64_t v) const {
      char buffer[24];
      const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, v);
      out.append(buffer, end);
    }
    void operator()(float v) const { out += number(v); }
    void operator()(const Name& v) const { write_name(out, v.text); }
    void operator()(const String& v) const { out += literal(v.bytes); }
    void operator()(const Ref& v) const {
      write_integer(out, v.number);
      out += " 0 R";
    }
    void operator()(const Array& v) const {
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ' ';
        write(out, v.items[i]);
      }
      out += ']';
    }
    void operator()(const Dict& v) const {
      out += "<<";
      for (const auto& [key, item] : v.entries) {
        out += ' ';
        write_name(out, key);
        out += ' ';
        write(out, item);
      }
      out += " >>";
    }
  };
  std::visit(Visitor{out}, value.held);
}

Writer::Writer(std::string_view version) {
  out_ += "%PDF-";
  out_ += version;
  out_ += "\n%\xBB\xAD\xC0\xDE\n";
}

base::Result<void> Writer::begin(std::uint32_t number) {
  // A refused number leaves both the buffer and the offsets untouched.
  if (number != offsets_.size() + 1)
    return base::fail("PDF object " + std::to_string(number) + " written out of order, after object " +
                      std::to_string(offsets_.size()));
  // Taken before the number is written, as the offset has to point at the first digit of "n 0
  // obj".
  offsets_.push_back(out_.size());
  write_integer(out_, number);
  out_ += " 0 obj\n";
  return {};
}

base::Result<void> Writer::object(std::uint32_t number, const Value& value) {
  if (auto started = begin(number); !started) return started;
  write(out_, value);
  out_ += "\nendobj\n";
  return {};
}

base::Result<void> Writer::stream(std::uint32_t number, Dict dict, std::string_view data) {
  if (auto started = begin(number); !started) return started;
  // Counts the data alone, without the line feeds around it that belong to the stream keywords.
  dict.entries.emplace_back("Length", static_cast<std::int64_t>(data.size()));
  write(out_, dict);
  out_ += "\nstream\n";
  out_ += data;
  out_ += "\nendstream\nendobj\n";
  return {};
}

base::Result<std::string> Writer::finish(Ref root, Ref info) && {
  // The cross-reference stream is itself the next object. With three objects written it is number
  // 4, Root and Info must lie in 1 to 3, and `size` is 5, counting object 0.
  const auto xref = static_cast<std::uint32_t>(offsets_.size() + 1);
  for (const Ref r : {root, info}) {
    if (r.number == 0 || r.number >= xref)
      return base::fail("PDF trailer refers to object " + std::to_string(r.number) + ", which was not written");
  }
  const std::uint64_t xref_offset = out_.size();
  // Four bytes address any file below 4 GiB; a larger one takes eight.
  const int offset_width = xref_offset > std::numeric_limits<std::uint32_t>::max() ? 8 : 4;
  const std::uint32_t size = xref + 1;

  std::string entries;
  entries.reserve(static_cast<std::size_t>(size) * static_cast<std::size_t>(offset_width + 3));
  // Object 0 heads the list of free objects, with the highest generation.
  put_field(entries, 0, 1);
  put_field(entries, 0, offset_width);
  put_field(entries, 0xFFFF, 2);
  // The stream lists its own offset too. It is added only for this loop and removed before
  // stream() is called, because begin would otherwise expect the next number and refuse this one.
  offsets_.push_back(xref_offset);
  for (const std::uint64_t offset : offsets_) {
    // Type 1 is an object in use: its offset follows, then its generation, 0.
    put_field(entries, 1, 1);
    put_field(entries, offset, offset_width);
    put_field(entries, 0, 2);
  }

  // W must match the widths given to put_field above. Without an Index entry the table is read as
  // starting at object 0 with no gaps.
  Dict dict{{
      {"Type", Name{"XRef"}},
      {"Size", static_cast<std::int64_t>(size)},
      {"W", Array{{1, offset_width, 2}}},
      {"Root", root},
      {"Info", info},
  }};
  offsets_.pop_back();
  if (auto written = stream(xref, std::move(dict), entries); !written) return written.error();
  out_ += "startxref\n";
  write_integer(out_, xref_offset);
  out_ += "\n%%EOF\n";
  return std::move(out_);
}

}  // namespace objects
}  // namespace orbrand_engine::proof_pdf
