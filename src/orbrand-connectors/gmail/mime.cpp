// Writing an outgoing mail as MIME text: headers with RFC 2047 words, file names in the RFC 2231
// form, base64 bodies in lines of 76, CR LF throughout.
//
// Header lines are written whole. Only a line that would pass the 998 octets relays must accept
// is folded (a long subject, a long recipient list, a long file name): encoded words are split
// between whole characters, address lists after ", ", parameter lists after "; " with a long
// parameter continued in RFC 2231 sections. Every other line stays exactly as written whole.

#include <array>
#include <utility>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "orbrand_policy/mailbox.hpp"

namespace orbrand_connectors::gmail {
namespace {

constexpr std::string_view crlf = "\r\n";
// Folded lines are filled up to this width where the pieces allow it.
constexpr std::size_t fold_width = 76;
// The bytes of text one encoded word of at most 75 characters holds: 60 base64 letters.
constexpr std::size_t word_bytes = 45;

bool is_ascii(std::string_view text) {
  for (const unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string without_line_breaks(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The text in pieces of at most `most` bytes, cut between whole UTF-8 characters (a byte that is
// no character's start counts as one).
std::vector<std::string_view> character_pieces(std::string_view text, std::size_t most) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = 0;
    while (end < text.size()) {
      std::size_t next = end;
      (void)base::utf8::decode(text, next);
      if (next > most && end > 0) break;
      end = next;
    }
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

// The text as encoded words of at most 75 characters each, joined by a folding line break.
std::string encoded_words(std::string_view text) {
  std::string out;
  for (const auto piece : character_pieces(text, word_bytes)) {
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base::base64::encode(piece) + "?=";
  }
  return out;
}

// A header whose value is a list of pieces: written whole when the line fits, else with a line
// break after each separator where the current line would pass `fold_width`.
std::string folded_list(std::string_view name, const std::vector<std::string>& pieces, std::string_view separator) {
  std::string whole(name);
  whole += ": ";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) whole += separator;
    whole += pieces[i];
  }
  if (whole.size() <= header_line_limit) return whole;

  const std::string_view mark = separator.substr(0, separator.size() - 1);  // ", " ends a line as ","
  std::string out(name);
  out += ": ";
  std::size_t line = out.size();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (i > 0) {
      // The piece's first line decides whether it still fits on this one.
      const std::size_t first = std::min(piece.find('\r'), piece.size());
      if (line + separator.size() + first > fold_width) {
        out += mark;
        out += "\r\n ";
        line = 1;
      } else {
        out += separator;
        line += separator.size();
      }
    }
    out += piece;
    const auto last = piece.rfind('\n');
    line = last == std::string::npos ? line + piece.size() : piece.size() - last - 1;
  }
  return out;
}

// A display name, quoted when it needs to be.
std::string display_name(std::string_view name) {
  if (!is_ascii(name)) return encode_word(name);
  static constexpr std::string_view atext_extra = " `!#$%&'*+-/=?^_{|}~";
  bool plain = true;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    plain = plain && (letter || atext_extra.find(c) != std::string_view::npos);
  }
  if (plain) return std::string(name);
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '\\') quoted += "\\\\";
    else if (c == '"') quoted += "\\\"";
    else quoted += c;
  }
  quoted += "\"";
  return quoted;
}

base::Result<orbrand_policy::Mailbox> mailbox(std::string_view text) {
  auto parsed = orbrand_policy::Mailbox::parse(text);
  if (!parsed) return base::fail("«" + without_line_breaks(text) + "» is not an email address");
  return std::move(*parsed);
}

// One address for a folded list: a display name too long for a line of its own becomes encoded
// words on lines of their own, the address on the next.
base::Result<std::string> folded_address(std::string_view text) {
  const auto parsed = TRY(mailbox(text));
  std::string whole = TRY(address(text));
  if (whole.size() + 3 <= header_line_limit) return whole;
  return encoded_words(parsed.name) + "\r\n <" + parsed.address + ">";
}

base::Result<std::string> address_header(std::string_view name, std::span<const std::string> list) {
  std::vector<std::string> pieces;
  pieces.reserve(list.size());
  for (const auto& entry : list) pieces.push_back(TRY(address(entry)));
  std::string line = folded_list(name, pieces, ", ");
  if (line.find('\r') == std::string::npos) return line;
  pieces.clear();
  for (const auto& entry : list) pieces.push_back(TRY(folded_address(entry)));
  return folded_list(name, pieces, ", ");
}

// Unstructured text such as References: folded at its spaces when too long.
std::string spaced_header(std::string_view name, std::string_view value) {
  const std::string whole = std::string(name) + ": " + std::string(value);
  if (whole.size() <= header_line_limit) return whole;
  std::vector<std::string> words;
  std::string_view rest = value;
  for (;;) {
    const auto space = rest.find(' ');
    if (space != 0) words.emplace_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  // folded_list with a one-space separator: a break replaces the space itself.
  std::string out = std::string(name) + ":";
  std::size_t line = out.size();
  for (const auto& word : words) {
    if (line > name.size() + 1 && line + 1 + word.size() > fold_width) {
      out += "\r\n";
      line = 0;
    }
    out += " ";
    out += word;
    line += 1 + word.size();
  }
  return out;
}

std::string percent_encoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (kept) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Splits a value into sections of at most `most` characters, never inside a "%XX".
std::vector<std::string_view> sections(std::string_view value, std::size_t most) {
  std::vector<std::string_view> out;
  while (!value.empty()) {
    std::size_t end = std::min(most, value.size());
    if (end < value.size()) {
      if (end >= 1 && value[end - 1] == '%') end -= 1;
      else if (end >= 2 && value[end - 2] == '%') end -= 2;
    }
    out.push_back(value.substr(0, end));
    value.remove_prefix(end);
  }
  return out;
}

// The parameters naming a file, as list pieces: `base`="fallback" and, when the name is not plain
// printable ASCII, `base`*=UTF-8''… . A parameter too long for a line of its own is continued in
// numbered sections.
std::vector<std::string> file_parameters(std::string_view base, std::string_view file_name) {
  std::string fallback;
  for (std::size_t pos = 0; pos < file_name.size();) {
    const std::size_t start = pos;
    const auto c = base::utf8::decode(file_name, pos);
    const bool printable = c && *c >= 0x20 && *c <= 0x7E && *c != '"' && *c != '\\';
    if (printable) fallback.append(file_name.substr(start, pos - start));
    else fallback += '_';
  }
  constexpr std::size_t section = 60;
  std::vector<std::string> out;
  const std::string quoted = std::string(base) + "=\"" + fallback + "\"";
  if (quoted.size() + 3 <= header_line_limit) {
    out.push_back(quoted);
  } else {
    std::size_t n = 0;
    for (const auto part : sections(fallback, section))
      out.push_back(std::string(base) + "*" + std::to_string(n++) + "=\"" + std::string(part) + "\"");
  }
  if (fallback == file_name) return out;
  const std::string encoded = percent_encoded(file_name);
  const std::string extended = std::string(base) + "*=UTF-8''" + encoded;
  if (extended.size() + 3 <= header_line_limit) {
    out.push_back(extended);
    return out;
  }
  std::size_t n = 0;
  for (const auto part : sections(encoded, section)) {
    out.push_back(std::string(base) + "*" + std::to_string(n) + "*=" + (n == 0 ? "UTF-8''" : "") + std::string(part));
    ++n;
  }
  return out;
}

void append_base64_lines(std::string& out, std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 57 bytes make one full line of 76 letters.
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  const std::size_t letters = (size + 2) / 3 * 4;
  out.reserve(out.size() + letters + (letters + 75) / 76 * 2);
  std::size_t i = 0;
  while (i < size) {
    const std::size_t line_end = std::min(size, i + 57);
    for (; i + 3 <= line_end; i += 3) {
      const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
      const std::array<char, 4> quad = {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63],
                                        alphabet[n & 63]};
      out.append(quad.data(), 4);
    }
    if (i < line_end) {
      const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (i + 1 < line_end ? std::uint32_t{data[i + 1]} << 8 : 0);
      out += alphabet[n >> 18];
      out += alphabet[(n >> 12) & 63];
      out += i + 1 < line_end ? alphabet[(n >> 6) & 63] : '=';
      out += '=';
      i = line_end;
    }
    out += crlf;
  }
}

// The body with every line ended by CR LF: CR LF first read as LF, a lone CR kept.
std::string crlf_text(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 16);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    if (body[i] == '\n') out += crlf;
    else out += body[i];
  }
  return out;
}

}  // namespace

std::string boundary() { return "orbrand-" + base::Uuid::v4().to_simple(); }

std::string encode_word(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  return "=?UTF-8?B?" + base::base64::encode(text) + "?=";
}

std::string base64_lines(std::string_view bytes) {
  std::string out;
  append_base64_lines(out, bytes);
  return out;
}

base::Result<std::string> address(std::string_view text) {
  const auto parsed = TRY(mailbox(text));
  if (parsed.name.empty()) return parsed.address;
  return display_name(parsed.name) + " <" + parsed.address + ">";
}

base::Result<std::string> addresses(std::span<const std::string> list) {
  std::string out;
  for (const auto& entry : list) {
    if (!out.empty()) out += ", ";
    out += TRY(address(entry));
  }
  return out;
}

base::Result<std::string> build_message(const OutgoingMail& mail) {
  std::vector<std::string> lines;
  const std::string from(mail.from);
  lines.push_back(TRY(address_header("From", std::span<const std::string>(&from, 1))));
  lines.push_back(TRY(address_header("To", mail.to)));
  if (!mail.cc.empty()) lines.push_back(TRY(address_header("Cc", mail.cc)));
  if (!mail.bcc.empty()) lines.push_back(TRY(address_header("Bcc", mail.bcc)));

  const std::string subject = without_line_breaks(mail.subject);
  lines.push_back("Subject: " + encode_word(subject));
  if (lines.back().size() > header_line_limit) lines.back() = "Subject: " + encoded_words(subject);

  if (mail.reply && mail.reply->message_id) {
    const std::string in_reply_to = without_line_breaks(*mail.reply->message_id);
    const std::string references = std::string(base::utf8::trim_white_space(
        without_line_breaks(mail.reply->references.value_or("")) + " " + in_reply_to));
    lines.push_back(spaced_header("In-Reply-To", in_reply_to));
    lines.push_back(spaced_header("References", references));
  }
  lines.push_back("MIME-Version: 1.0");

  const std::string body = crlf_text(mail.body);
  const std::string parts_boundary = mail.attachments.empty() ? std::string() : boundary();
  if (mail.attachments.empty()) {
    lines.push_back("Content-Type: text/plain; charset=UTF-8");
    lines.push_back("Content-Transfer-Encoding: base64");
  } else {
    lines.push_back("Content-Type: multipart/mixed; boundary=\"" + parts_boundary + "\"");
  }

  std::size_t size = 0;
  for (const auto& line : lines) size += line.size() + 2;
  std::size_t payload = body.size();
  for (const auto& file : mail.attachments) payload += file.data.size() + file.name.size() * 8 + 256;
  std::string out;
  out.reserve(size + 2 + payload / 57 * 78 + 512);
  for (const auto& line : lines) {
    out += line;
    out += crlf;
  }
  out += crlf;
  if (mail.attachments.empty()) {
    append_base64_lines(out, body);
    return out;
  }
  const std::string delimiter = "--" + parts_boundary + "\r\n";
  out += delimiter;
  out += "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  append_base64_lines(out, body);
  for (const auto& file : mail.attachments) {
    out += delimiter;
    std::vector<std::string> type = file_parameters("name", file.name);
    type.insert(type.begin(), file.mime);
    out += folded_list("Content-Type", type, "; ");
    out += crlf;
    std::vector<std::string> disposition = file_parameters("filename", file.name);
    disposition.insert(disposition.begin(), "attachment");
    out += folded_list("Content-Disposition", disposition, "; ");
    out += "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    append_base64_lines(out, file.data);
  }
  out += "--" + parts_boundary + "--\r\n";
  return out;
}

}  // namespace orbrand_connectors::gmail
