// Hexadecimal and strict base64, against tables and Debian's python3 (binascii, base64).

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::string_literals;

TEST(Hex, EncodesAndDecodes) {
  EXPECT_EQ(base::hex::encode(""), "");
  // The s suffix keeps the length of the literal. As a plain C string it would end at the leading
  // \x00 and arrive empty.
  EXPECT_EQ(base::hex::encode("\x00\x01\x7f\x80\xff"s), "00017f80ff");
  struct Row {
    const char* name;
    std::string text;
    // An optional separates a refusal from an empty result: the empty text decodes to an empty
    // string, while bad text gives nullopt.
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"empty", "", ""s},
      {"lower", "00017f80ff", "\x00\x01\x7f\x80\xff"s},
      {"upper and mixed", "DEADbeef", "\xde\xad\xbe\xef"s},
      {"odd length", "abc", std::nullopt},
      {"not a digit", "0g", std::nullopt},
      {"space inside", "de ad", std::nullopt},
      {"space around is not trimmed here", " dead", std::nullopt},
      {"sign", "+1", std::nullopt},
      {"non-ASCII", "d\xc3\xa6", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base::hex::decode(row.text), row.want);
  }
}

// The seven inputs run from 0 to 6 bytes, so each possible padding (none, one or two signs) occurs
// more than once.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(base::base64::encode(bytes), text);
    EXPECT_EQ(base::base64::decode(text), bytes);
    // Without padding, find returns npos and substr keeps the whole text. "Zg==" becomes "Zg", and
    // "Zm9v" stays as it is.
    std::string unpadded = text.substr(0, text.find('='));
    EXPECT_EQ(base::base64::encode_url(bytes), unpadded);
    EXPECT_EQ(base::base64::decode_url(unpadded), bytes);
  }
  // These 24 bits split into the six-bit values 62, 63, 62, 63, the two digits in which the
  // alphabets differ.
  EXPECT_EQ(base::base64::encode("\xfb\xff\xbf"s), "+/+/");
  EXPECT_EQ(base::base64::encode_url("\xfb\xff\xbf"s), "-_-_");
}

// Each byte string must have one accepted text. In "Zh==" the second digit is 33, binary 100001:
// its top two bits finish the byte "f" and the low four should be zero, as in "Zg==". A loose
// decoder would read both texts as "f".
TEST(Base64, RefusesAllButTheCanonicalText) {
  struct Row {
    const char* name;
    std::string text;
  };
  const Row standard[] = {
      {"padding missing", "Zg"},        {"one pad of two", "Zg="},       {"three pads", "Z==="},
      {"pad inside", "Zg==Zg=="},       {"stray bits after one byte", "Zh=="},
      {"stray bits after two bytes", "Zm9="}, {"URL alphabet", "-_-_"},  {"white space", "Zm9v\n"},
      {"space inside", "Zm 9v"},        {"one character over", "Zm9vY"}, {"only padding", "===="},
      {"NUL", "Zm9\0"s},                {"non-ASCII", "Zm9\xc3\xa6"},
  };
  for (const auto& row : standard) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base::base64::decode(row.text), std::nullopt);
  }
  // The URL form is written without padding, so padding is refused here although the standard form
  // requires it.
  const Row url[] = {
      {"padded", "Zg=="}, {"standard alphabet", "+/+/"}, {"stray bits", "Zh"}, {"one character over", "Zm9vY"},
      {"white space", " Zg"},
  };
  for (const auto& row : url) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base::base64::decode_url(row.text), std::nullopt);
  }
}

// Random bytes of every length from 1 to 70 through both alphabets, written by python's base64.
TEST(Base64, AgreesWithPython) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  std::mt19937 random(25);
  std::string input;
  std::vector<std::string> samples;
  // Starting at 1 matters to the reader below: an empty sample would print no visible text and
  // shift each later pair of tokens.
  for (int length = 1; length <= 70; ++length) {
    std::string bytes;
    for (int i = 0; i < length; ++i) bytes += static_cast<char>(random() & 0xff);
    samples.push_back(bytes);
    // Hex carries the raw bytes through a line-based pipe, where a sample could itself contain a
    // newline.
    input += base::hex::encode(bytes) + "\n";
  }
  // The input ends in a newline, so split leaves an empty last element, which [:-1] removes.
  const auto out = testing_support::python(
      "import sys, base64\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    b = bytes.fromhex(line)\n"
      "    print(base64.b64encode(b).decode(), base64.urlsafe_b64encode(b).decode().rstrip('='))\n",
      {}, input);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::istringstream lines(out.out);
  for (const auto& bytes : samples) {
    std::string standard, url;
    lines >> standard >> url;
    SCOPED_TRACE(standard);
    EXPECT_EQ(base::base64::encode(bytes), standard);
    EXPECT_EQ(base::base64::encode_url(bytes), url);
    EXPECT_EQ(base::base64::decode(standard), bytes);
    EXPECT_EQ(base::base64::decode_url(url), bytes);
  }
}

}  // namespace

namespace {

// The digest over pieces equals the one over the whole, wherever the pieces are cut, and both
// equal coreutils' sha256sum.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  REQUIRE_PROGRAM("/usr/bin/sha256sum");
  std::mt19937 random(5);
  // 200,003 is 3125 blocks of 64 bytes and 3 bytes more, so the digest has to finish from a partly
  // filled block.
  std::string bytes(200'003, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  const auto whole = base::sha256(bytes);
  const auto as_text = [](const std::array<std::uint8_t, 32>& d) {
    return base::hex::encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  };
  const auto run = testing_support::run({"/usr/bin/sha256sum", "-"}, bytes);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // sha256sum prints 64 hex digits followed by the file name; only the digits are compared.
  EXPECT_EQ(as_text(whole), run.out.substr(0, 64));
  // 64 is SHA-256's block size and 63 is just below it, so the cuts drift through the block.
  // 65,536 gives three full pieces and a rest of 3,395 bytes, and the last size passes everything
  // in one call.
  for (const std::size_t piece : {std::size_t{1} << 16, std::size_t{1}, std::size_t{63}, std::size_t{64}, bytes.size()}) {
    SCOPED_TRACE(piece);
    base::Sha256 hash;
    // substr shortens the last piece to what is left, so the step need not divide the length.
    for (std::size_t at = 0; at < bytes.size(); at += piece) hash.update(std::string_view(bytes).substr(at, piece));
    EXPECT_EQ(as_text(hash.finish()), as_text(whole));
  }
  // Finishing without any update must give the digest of the empty input.
  base::Sha256 empty;
  EXPECT_EQ(as_text(empty.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
