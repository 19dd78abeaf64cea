#include "base/json.hpp"
#include <gtest/gtest.h>
namespace t {
enum class Color { red, green, blue };
struct Inner { std::string a; std::optional<std::uint8_t> b; };
struct Outer { Inner inner; std::vector<Color> colors; bool on = false; base::json::Value payload; double d = 0; };
}
template <> inline constexpr auto base::json::describe<t::Color> = base::json::enumeration<t::Color>("red", "green", "blue");
template <> inline constexpr auto base::json::describe<t::Inner> = base::json::record("Inner",
  base::json::field("a", &t::Inner::a), base::json::field("b", &t::Inner::b, base::json::omit_when_absent));
template <> inline constexpr auto base::json::describe<t::Outer> = base::json::record("Outer",
  base::json::field("inner", &t::Outer::inner), base::json::field("colors", &t::Outer::colors),
  base::json::field("on", &t::Outer::on, base::json::only_when_true),
  base::json::field("payload", &t::Outer::payload), base::json::field("d", &t::Outer::d));
TEST(Json, Smoke) {
  auto r = base::json::read<t::Outer>(R"({"inner":{"a":"x","b":5},"colors":["red",{"blue":null}],"payload":{"z":1,"a":[1,2.5,"s"]},"d":3})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(base::json::write(*r), R"({"inner":{"a":"x","b":5},"colors":["red","blue"],"payload":{"z":1,"a":[1,2.5,"s"]},"d":3.0})");
  auto e = base::json::read<t::Outer>(R"({"inner":{"a":"x","b":256}})");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "invalid value: integer `256`, expected u8 at line 1 column 25");
}
