// The pairing code: the level it is raised to, its drawn size, and what a real scanner reads
// back from the drawn image.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "orbrand_app/qr.hpp"
#include "testing/support.hpp"

namespace {

using orbrand::settings::qr;
using orbrand::settings::qr_image;

// What /usr/bin/zbarimg reads from the drawn image, written as a grey PGM file.
std::string scanned(const std::string& text) {
  const auto code = qr(text);
  if (!code) return "<no code>";
  const auto image = qr_image(*code);
  const testing_support::TempHome home;
  const auto file = home.path() / "code.pgm";
  {
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << image.side << ' ' << image.side << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
  }
  return testing_support::run({"/usr/bin/zbarimg", "--raw", "-q", file.string()}).out;
}

TEST(PairingCode, AScannerReadsTheUrlBack) {
  REQUIRE_PROGRAM("/usr/bin/zbarimg");
  const std::string short_url = "https://p.no/a?k=Zx9";
  std::string long_url = "https://pair.example.test/phone?offer=";
  while (long_url.size() < 300) long_url += "Ab3-_9zQ";
  long_url.resize(300);
  for (const auto& url : {short_url, long_url}) EXPECT_EQ(scanned(url), url + "\n") << url.size();
}

TEST(PairingCode, RaisedOnlyWithinTheMediumVersion) {
  struct Case {
    std::string text;
    int version;
    char level;
  };
  const Case cases[] = {
      // Version 2 holds 16 bytes at Q but not at H (14).
      {"https://x.no/abc", 2, 'Q'},
      // Version 1 holds 7 bytes at H.
      {"abcdefg", 1, 'H'},
      // 26 bytes fill version 2 at M; Q and H need version 3.
      {std::string(26, 'x'), 2, 'M'},
  };
  for (const auto& c : cases) {
    const auto code = qr(c.text);
    ASSERT_TRUE(code) << c.text;
    EXPECT_EQ(code->version, c.version) << c.text;
    EXPECT_EQ(code->level, c.level) << c.text;
    EXPECT_EQ(code->size, 17 + 4 * c.version) << c.text;
  }
}

TEST(PairingCode, DrawnWithCellsAndQuietZone) {
  const auto code = qr(std::string(30, 'y'));  // too much for version 2 at M
  ASSERT_TRUE(code);
  ASSERT_EQ(code->version, 3);
  const auto image = qr_image(*code);
  EXPECT_EQ(image.side, 111);
  ASSERT_EQ(image.pixels.size(), 111u * 111u);
  const auto px = [&](int x, int y) { return image.pixels[static_cast<std::size_t>(y * image.side + x)]; };
  EXPECT_EQ(px(11, 11), 255);  // quiet zone
  EXPECT_EQ(px(12, 12), 0);    // the finder pattern's corner, a whole 3 px cell
  EXPECT_EQ(px(14, 14), 0);
  EXPECT_EQ(px(15, 15), 255);  // the finder's light ring
  EXPECT_EQ(px(98, 98), 255);  // the last row and column of the margin
  EXPECT_FALSE(code->at(-1, 0));
  EXPECT_FALSE(code->at(0, code->size));
}

TEST(PairingCode, AnyBytesEncodeOrLeaveNoCode) {
  EXPECT_FALSE(qr(std::string(2400, 'x')));  // beyond version 40 at M
  EXPECT_FALSE(qr(""));
  EXPECT_TRUE(qr(std::string("a\0b\xff\xfe", 5)));
  EXPECT_TRUE(qr("ærø ✓ \x01"));
}

}  // namespace
