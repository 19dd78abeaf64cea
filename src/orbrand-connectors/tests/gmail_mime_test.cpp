// The MIME writer judged by two parsers we did not write: Python's email package under its strict
// policy (it raises on every defect) and mblaze's mshow. What they read back must equal what went
// in: subjects, display names and addresses, the reply headers, file names and file bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace gmail = orbrand_connectors::gmail;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orbrand_connectors::Outgoing;

// Reads the message from standard input and tells what it holds, one JSON object. File names are
// read with the RFC 2231 reader of the package's older API: the newer one takes the first of
// `filename` and `filename*`, where RFC 6266 asks readers to prefer the second.
constexpr const char* oracle = R"PY(
import email, email.utils, hashlib, json, sys
from email import policy
from email.parser import BytesParser
raw = sys.stdin.buffer.read()
msg = BytesParser(policy=policy.strict).parsebytes(raw)
def file_name(part):
    params = part.get_params(header="content-disposition") or []
    extended = [v for k, v in params if k == "filename" and isinstance(v, tuple)]
    if extended:
        return email.utils.collapse_rfc2231_value(extended[0])
    plain = [v for k, v in params if k == "filename"]
    return plain[0] if plain else None
old = email.message_from_bytes(raw, policy=policy.compat32)
old_parts = [p for p in old.walk() if p.get_params(header="content-disposition")]
def addresses(name):
    value = msg[name]
    return None if value is None else [[a.display_name, a.addr_spec] for a in value.addresses]
def text(name):
    value = msg[name]
    return None if value is None else str(value)
lines = raw.split(b"\r\n")
files = []
if msg.is_multipart():
    for part, same in zip(msg.iter_attachments(), old_parts):
        files.append({"name": file_name(same), "type": part.get_content_type(),
                      "sha256": hashlib.sha256(part.get_payload(decode=True)).hexdigest()})
print(json.dumps({
    "subject": text("Subject"), "from": addresses("From"), "to": addresses("To"), "cc": addresses("Cc"),
    "bcc": addresses("Bcc"), "in_reply_to": text("In-Reply-To"), "references": text("References"),
    "body": msg.get_body(("plain",)).get_content(), "files": files,
    "longest": max(len(line) for line in lines), "ends_crlf": raw.endswith(b"\r\n"),
    "lone_breaks": raw.replace(b"\r\n", b"").count(b"\n") + raw.replace(b"\r\n", b"").count(b"\r"),
    "defects": sum(len(part.defects) for part in msg.walk())}))
)PY";

// Runs the oracle with the message on standard input and parses the JSON it prints. The strict
// policy makes Python raise on a defect, so a malformed message shows up here as a non-zero exit,
// with Python's own error text in the failure. The null Json returned then holds none of the
// expected values, so the caller's checks cannot pass by accident.
Json read_back(const std::string& message) {
  const auto out = testing_support::run({"/usr/bin/python3", "-c", oracle}, message);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.exit_code == 0 ? Json::parse(out.out) : Json();
}

// The tool prints the hex digest first and the file name after it; a SHA-256 is 32 bytes, so the
// first 64 characters are the digest alone.
std::string sha256sum(const fs::path& file) {
  const auto out = testing_support::run({"/usr/bin/sha256sum", "-b", file.string()});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out.substr(0, 64);
}

// The header as mshow decodes it, its line as it prints it ("Subject: …").
std::string mshow_header(const std::string& message, const std::string& name) {
  testing_support::TempHome home;
  const fs::path file = home.path() / "message.eml";
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file before mshow opens it. The folder has to outlive the run, so `home` stays in scope
  // until the output has been read.
  std::ofstream(file, std::ios::binary) << message;
  const auto out = testing_support::run({"/usr/bin/mshow", "-q", "-h", name, file.string()});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out;
}

// The header lines of the message head, unfolded lines kept as written.
std::vector<std::string> head_lines(const std::string& message) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto end = message.find("\r\n", at);
    // An empty line ends the head, so `end == at` stops the loop before the body. For "A: 1\r\nB:
    // 2\r\n\r\nbody" the breaks are found at 4, 10 and 12; the third equals `at`, leaving two
    // lines. A folded header comes out as several entries, one for each physical line.
    if (end == std::string::npos || end == at) break;
    out.push_back(message.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// Matches a whole physical line, never a part of one: CR LF must stand on both sides, except that
// the first line of the message has none before it. The search covers the entire message, so the
// headers of attachment parts are found too, but a header that was folded is not.
bool has_line(const std::string& message, const std::string& line) {
  return message.find("\r\n" + line + "\r\n") != std::string::npos || message.starts_with(line + "\r\n");
}

// A complete, valid message by default, so each test changes only the fields it is about. `build`
// changes nothing in the object, and a test may alter a field and build again.
struct Mail {
  std::string from = "kari@gmail.com";
  std::vector<std::string> to = {"ola@example.no"};
  std::vector<std::string> cc, bcc;
  std::string subject = "Hei";
  std::string body = "Takk for sist.\n";
  std::vector<Outgoing> files;
  std::optional<gmail::Reply> reply;

  // The designated initialisers must follow the order in which the target struct declares its
  // members. `reply` is handed over as a pointer into this object, null when there is none, so it
  // is valid only as long as this Mail is.
  base::Result<std::string> build() const {
    return gmail::build_message({.from = from,
                                 .to = to,
                                 .cc = cc,
                                 .bcc = bcc,
                                 .subject = subject,
                                 .body = body,
                                 .attachments = files,
                                 .reply = reply ? &*reply : nullptr});
  }
};

// Goes first in each test that calls read_back; the path must stay the same as the one run there.
#define REQUIRE_PYTHON() REQUIRE_PROGRAM("/usr/bin/python3")

TEST(GmailMime, SubjectsAndAddressesReadBackUnderTheStrictPolicy) {
  REQUIRE_PYTHON();
  REQUIRE_PROGRAM("/usr/bin/mshow");
  Mail mail;
  mail.subject = "Kvittering for \xc3\xb8l";
  // One address for each way of writing a name: none at all, a dot that calls for quotes, a comma
  // already inside quotes, letters outside ASCII, and a hyphen that needs no quoting.
  mail.to = {"kari@example.no", "Ola N. Nordmann <ola@example.no>", "\"Nordmann, Ola\" <ola2@example.no>",
             "K\xc3\xa5re \xc3\x98 <kare@example.no>", "Per-Ivar <per@example.no>"};
  // Without the C++ escapes the input is "Back\\slash \"q\"" in quotes, which stands for the name
  // Back\slash "q". The writer has to undo the quoting and apply it again without doubling a
  // backslash.
  mail.cc = {"\"Back\\\\slash \\\"q\\\"\" <q@example.no>"};
  mail.bcc = {"skjult@example.no"};
  const std::string message = MUST(mail.build());
  const auto got = read_back(message);
  EXPECT_EQ(got["subject"], mail.subject);
  // One letter outside ASCII puts the whole subject into a single encoded word, ASCII part
  // included.
  EXPECT_TRUE(has_line(message, "Subject: =?UTF-8?B?" + base::base64::encode(mail.subject) + "?="));
  EXPECT_EQ(got["from"], Json::parse(R"([["","kari@gmail.com"]])"));
  EXPECT_EQ(got["to"], Json::parse(R"([["","kari@example.no"],["Ola N. Nordmann","ola@example.no"],
      ["Nordmann, Ola","ola2@example.no"],["Kåre Ø","kare@example.no"],["Per-Ivar","per@example.no"]])"));
  EXPECT_EQ(got["cc"], Json::parse(R"([["Back\\slash \"q\"","q@example.no"]])"));
  EXPECT_EQ(got["bcc"], Json::parse(R"([["","skjult@example.no"]])"));
  // Names are written anew rather than copied: "Ola N. Nordmann" came in bare and gains quotes
  // because of its dot, Per-Ivar stays bare, and a name outside ASCII becomes an encoded word,
  // which must not stand inside quotes.
  EXPECT_TRUE(has_line(message,
                       "To: kari@example.no, \"Ola N. Nordmann\" <ola@example.no>, \"Nordmann, Ola\" "
                       "<ola2@example.no>, =?UTF-8?B?S8OlcmUgw5g=?= <kare@example.no>, Per-Ivar <per@example.no>"));
  // The body went in with a bare LF; the writer turned it into CR LF before encoding, and decoding
  // base64 leaves that as it is.
  EXPECT_EQ(got["body"], "Takk for sist.\r\n");
  EXPECT_EQ(got["defects"], 0);
  EXPECT_EQ(mshow_header(message, "subject"), "Subject: " + mail.subject + "\n");
  EXPECT_EQ(mshow_header(message, "to"),
            "To: kari@example.no, \"Ola N. Nordmann\" <ola@example.no>, \"Nordmann, Ola\" <ola2@example.no>, "
            "K\xc3\xa5re \xc3\x98 <kare@example.no>, Per-Ivar <per@example.no>\n");

  // Each CR and each LF becomes one space of its own, so CR LF leaves two spaces and the final LF
  // a trailing one. A subject therefore cannot end its header line and start another.
  mail.subject = "Linje\r\nbrudd\rher\n";
  const auto broken = read_back(MUST(mail.build()));
  EXPECT_EQ(broken["subject"], "Linje  brudd her ");
}

TEST(GmailMime, AReplyCarriesInReplyToAndTheReferencesChain) {
  REQUIRE_PYTHON();
  // The last two fields are the expected header values, and nullopt means the header must be
  // absent. The id answered is appended to the earlier references: "<r1@x> <r2@x>" and "<m@x>"
  // give "<r1@x> <r2@x> <m@x>", and with no earlier references the id stands alone.
  const struct Case {
    const char* name;
    gmail::Reply reply;
    std::optional<std::string> in_reply_to, references;
  } cases[] = {
      {"with references", {"t1", "<m@x>", "<r1@x> <r2@x>"}, "<m@x>", "<r1@x> <r2@x> <m@x>"},
      {"without references", {"t1", "<m@x>", std::nullopt}, "<m@x>", "<m@x>"},
      {"line breaks become spaces", {std::nullopt, "<m@x>\r\n", "<r1@x>\r\n"}, "<m@x>  ", "<r1@x>   <m@x>"},
      {"no message id: neither header", {"t1", std::nullopt, "<r1@x>"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mail mail;
    mail.reply = c.reply;
    const std::string message = MUST(mail.build());
    const auto lines = head_lines(message);
    // Reads the raw line instead of Python's view of it, so that the exact run of spaces is
    // compared. The 2 skips the colon and the space after the name.
    auto line_of = [&](const std::string& name) -> std::optional<std::string> {
      for (const auto& line : lines)
        if (line.starts_with(name + ": ")) return line.substr(name.size() + 2);
      return std::nullopt;
    };
    EXPECT_EQ(line_of("In-Reply-To"), c.in_reply_to);
    EXPECT_EQ(line_of("References"), c.references);
    EXPECT_EQ(read_back(message)["defects"], 0);
  }
}

// Needs no outside parser, because `build` must fail before there is a message to read.
TEST(GmailMime, AddressesThatDoNotReadAreRefusedWithTheText) {
  const struct Case {
    const char* name;
    std::vector<std::string> cc;
    std::string error;
  } cases[] = {
      {"no at sign", {"nobody"}, "«nobody» is not an email address"},
      {"a header line smuggled in", {"ola@example.no\r\nBcc: eve@evil.example"},
       "«ola@example.no  Bcc: eve@evil.example» is not an email address"},
      {"two in one", {"a@example.no, b@example.no"}, "«a@example.no, b@example.no» is not an email address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mail mail;
    // The sender and the `to` address keep their valid defaults, so the error can only come from
    // this list. Each entry must hold exactly one address, and the error shows CR LF as two
    // spaces, which keeps it on one line.
    mail.cc = c.cc;
    EXPECT_EQ(mail.build().error().to_string(), c.error);
  }
  // The sender goes through the same check and gives the same wording.
  Mail bad_from;
  bad_from.from = "not an address";
  EXPECT_EQ(bad_from.build().error().to_string(), "«not an address» is not an email address");
}

TEST(GmailMime, AttachmentsKeepTheirNamesAndBytesForBothParsers) {
  REQUIRE_PYTHON();
  REQUIRE_PROGRAM("/usr/bin/sha256sum");
  REQUIRE_PROGRAM("/usr/bin/mshow");
  testing_support::TempHome home;
  std::string binary(70'000, '\0');
  // The product alone would repeat every 256 bytes; adding i / 13 shifts it by 19 or 20 from one
  // such block to the next, so lost or swapped blocks change the digest.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919 + i / 13) & 0xFF);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Faktura mars.pdf", "%PDF-1.4 faktura\n"}, {"Kvittering \xc3\xb8.pdf", binary}, {"tom.txt", ""}};
  Mail mail;
  for (const auto& [name, data] : files) {
    // Each file is also written to disk, so that sha256sum can digest the original bytes without
    // going through the writer.
    const fs::path path = home.path() / name;
    std::ofstream(path, std::ios::binary) << data;
    mail.files.push_back({name, name.ends_with(".pdf") ? "application/pdf" : "text/plain", data, path});
  }
  const std::string message = MUST(mail.build());

  EXPECT_TRUE(has_line(message, "Content-Type: application/pdf; name=\"Faktura mars.pdf\""));
  EXPECT_TRUE(has_line(message, "Content-Disposition: attachment; filename=\"Faktura mars.pdf\""));
  // A name outside ASCII is written twice: a plain form in which the two bytes of ø become one
  // underscore, for readers that know no better, and the exact UTF-8 form, percent-encoded, with
  // %20 for the space and %C3%B8 for ø.
  EXPECT_TRUE(has_line(message, "Content-Type: application/pdf; name=\"Kvittering _.pdf\"; "
                                "name*=UTF-8''Kvittering%20%C3%B8.pdf"));
  EXPECT_TRUE(has_line(message, "Content-Disposition: attachment; filename=\"Kvittering _.pdf\"; "
                                "filename*=UTF-8''Kvittering%20%C3%B8.pdf"));
  const auto lines = head_lines(message);
  ASSERT_FALSE(lines.empty());
  const std::string type = lines.back();
  ASSERT_TRUE(type.starts_with("Content-Type: multipart/mixed; boundary=\"orbrand-")) << type;
  // 33 is 32 characters of boundary after the fixed prefix, plus the closing quote.
  EXPECT_EQ(type.size(), std::string("Content-Type: multipart/mixed; boundary=\"orbrand-").size() + 33);

  const auto got = read_back(message);
  EXPECT_EQ(got["defects"], 0);
  // Stops the test on a wrong count, because the loop below indexes the array and reading past its
  // end is undefined. The loop also fixes the order: parts come out as the files went in.
  ASSERT_EQ(got["files"].size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    EXPECT_EQ(got["files"][i]["name"], files[i].first);
    EXPECT_EQ(got["files"][i]["sha256"], sha256sum(home.path() / files[i].first));
  }
  EXPECT_EQ(got["body"], "Takk for sist.\r\n");

  // mshow extracts every attachment into the folder it runs in.
  const fs::path mail_file = home.path() / "message.eml";
  std::ofstream(mail_file, std::ios::binary) << message;
  // A folder of its own keeps the originals and message.eml out of the listing below.
  const fs::path out = home.path() / "mshow";
  fs::create_directory(out);
  // The paths travel as $1 and $2, so the shell never parses them as code; the extra "sh" fills
  // $0.
  const auto shown = testing_support::run({"/bin/sh", "-c", "cd \"$1\" && /usr/bin/mshow -x \"$2\"", "sh",
                                           out.string(), mail_file.string()});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // Only contents are compared here, not names. Directory order is unspecified, which the sorting
  // evens out, and a multiset still counts two files with equal bytes as two.
  std::multiset<std::string> extracted, wanted;
  for (const auto& entry : fs::directory_iterator(out)) extracted.insert(sha256sum(entry.path()));
  for (const auto& [name, data] : files) wanted.insert(sha256sum(home.path() / name));
  EXPECT_EQ(extracted, wanted);
}

TEST(GmailMime, Base64LinesAreSeventySixLettersEndedByCrLf) {
  // Three bytes make four letters, so 57 bytes fill a line of 76. 56 bytes also give 76, the last
  // group being padded, while 58 leave one byte over, which becomes a second line of 4. No bytes
  // give no line at all.
  const struct Case {
    std::size_t bytes;
    std::vector<std::size_t> lines;
  } cases[] = {{0, {}}, {1, {4}}, {56, {76}}, {57, {76}}, {58, {76, 4}}, {114, {76, 76}}, {115, {76, 76, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string bytes(c.bytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 11);
    const std::string text = gmail::base64_lines(bytes);
    std::vector<std::size_t> got;
    std::string joined;
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find("\r\n", at);
      // Has to be an ASSERT: with npos, `end + 2` would wrap round to 1 and the loop would never
      // finish.
      ASSERT_NE(end, std::string::npos) << "every line ends in CR LF";
      got.push_back(end - at);
      joined += text.substr(at, end - at);
      at = end + 2;
    }
    EXPECT_EQ(got, c.lines);
    // The joined lines must equal the encoding done in one go, so padding may appear only at the
    // very end.
    EXPECT_EQ(joined, base::base64::encode(bytes));
  }
  EXPECT_EQ(gmail::encode_word("plain ASCII"), "plain ASCII");
  EXPECT_EQ(gmail::encode_word("\xc3\xb8"), "=?UTF-8?B?w7g=?=");
}

TEST(GmailMime, BodiesAreCrLfThroughoutAndEmptyBodiesHaveNoLines) {
  REQUIRE_PYTHON();
  Mail mail;
  // Three kinds of break in one body: CR LF is kept, the lone LF gains a CR, and the lone CR comes
  // back unchanged.
  mail.body = "one\r\ntwo\nthree\rfour";
  const auto got = read_back(MUST(mail.build()));
  EXPECT_EQ(got["body"], "one\r\ntwo\r\nthree\rfour");
  // Counted in the raw message, not in the decoded body; the CR inside the body is hidden by
  // base64.
  EXPECT_EQ(got["lone_breaks"], 0);
  EXPECT_EQ(got["ends_crlf"], true);

  mail.body = "";
  const std::string empty = MUST(mail.build());
  // With no attachments the body is the last thing in the message, so an empty one leaves it
  // ending at the blank line that closes the head.
  EXPECT_TRUE(empty.ends_with("Content-Transfer-Encoding: base64\r\n\r\n")) << empty;
}

// Lines over 998 octets are folded; what the parsers read back is unchanged.
TEST(GmailMime, LongHeadersAreFoldedAndDecodeBackExactly) {
  REQUIRE_PYTHON();
  REQUIRE_PROGRAM("/usr/bin/mshow");
  testing_support::TempHome home;
  Mail mail;
  mail.subject.clear();
  // 2000 letters of two bytes each are 4000 bytes, or 5336 letters of base64, so the subject needs
  // several encoded words.
  for (int i = 0; i < 2000; ++i) mail.subject += "\xc3\xb8";
  mail.to.clear();
  // Starts as an array so that pushing a pair of strings appends a two-element array, the shape
  // the oracle prints for an address. On an object the same call would add a key.
  Json want_to = Json::array();
  for (int i = 0; i < 100; ++i) {
    const std::string name = i % 2 ? "Person " + std::to_string(i) : "P\xc3\xa5l " + std::to_string(i);
    const std::string address = "person" + std::to_string(i) + "@example.no";
    mail.to.push_back(name + " <" + address + ">");
    want_to.push_back({name, address});
  }
  std::string long_name;
  // 800 bytes of UTF-8 grow to 2400 characters when percent-encoded; the ASCII name below is 1204
  // long, so both must be split over several lines.
  for (int i = 0; i < 400; ++i) long_name += "\xc3\xa6";
  long_name += " kvittering.pdf";
  std::string long_ascii(1200, 'k');
  long_ascii += ".txt";
  // Nothing is written at the path given here, so the attachment bytes have to come from the data
  // string. Cutting at 4 bytes keeps two whole letters of æ.
  for (const auto& name : {long_name, long_ascii})
    mail.files.push_back({name, "application/octet-stream", "data of " + name.substr(0, 4), home.path() / "x"});
  // The references start as an empty string, not nullopt, because the loop below appends through
  // the optional. Its 60 ids and 59 spaces come to 1549 characters.
  mail.reply = gmail::Reply{std::nullopt, "<m@x>", std::string()};
  for (int i = 0; i < 60; ++i)
    mail.reply->references->append((i ? " " : "") + ("<reference-" + std::to_string(i) + "@example.no>"));

  const std::string message = MUST(mail.build());
  const auto got = read_back(message);
  EXPECT_EQ(got["defects"], 0);
  // The oracle measures lines without their CR LF, over the whole message and not just its head.
  EXPECT_LE(got["longest"].get<std::size_t>(), gmail::header_line_limit);
  // Decoders drop the white space between neighbouring encoded words, so the pieces must join up
  // with no gap and no letter lost at a seam.
  EXPECT_EQ(got["subject"], mail.subject);
  EXPECT_EQ(mshow_header(message, "subject"), "Subject: " + mail.subject + "\n");
  EXPECT_EQ(got["to"], want_to);
  // Unfolding removes the CR LF but keeps the space after it, so a fold that added a blank of its
  // own would show here.
  EXPECT_EQ(got["references"], *mail.reply->references + " <m@x>");
  ASSERT_EQ(got["files"].size(), 2u);
  EXPECT_EQ(got["files"][0]["name"], long_name);
  EXPECT_EQ(got["files"][1]["name"], long_ascii);

  // A short line stays exactly as it is written whole.
  Mail short_mail;
  short_mail.subject = "\xc3\xb8";
  EXPECT_TRUE(has_line(MUST(short_mail.build()), "Subject: =?UTF-8?B?w7g=?="));
}

}  // namespace
