/*
 * Tests platform::numbers::parseDouble and shortestText. parseDouble accepts a string_view only
 * when all of it is one decimal number or an inf/nan spelling within double range, and rejects
 * leading blanks, doubled signs and hex that strtod would take. shortestText writes the fewest
 * digits that read back to the same double and, where std::to_chars exists, must match its output
 * exactly. sameDouble compares results bit for bit.
 */
#include "platform/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace number_text_test {

namespace nt = platform::numbers;

// A bitwise compare tells -0 from 0; NaNs are compared only by sign, since their payload bits may
// differ.
bool sameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(NumberText, ParsesTheWholeTextOrNothing) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Overflow and underflow to zero are both rejected, while 4e-320 is kept as a subnormal;
  // 1.7976931348623159e308 rounds past the largest double, so it fails too.
  for (const Case& c : std::initializer_list<Case>{
           {"1", 1},
           {"-0", -0.0},
           {"+1.5", 1.5},
           {".5", 0.5},
           {"5.", 5},
           {"00012", 12},
           {"1.5e+3", 1500},
           {"1E2", 100},
           {"0.1e-2", 0.001},
           {"1.7976931348623157e308", 1.7976931348623157e308},
           {"4e-320", 4e-320},  // subnormal
           {"inf", inf},
           {"-INF", -inf},
           {"+Infinity", inf},
           {"nan", nan},
           {"-nan", -nan},
           {"NaN(123)", nan},
           // Beyond the range, either way.
           {"1e400", std::nullopt},
           {"-1e400", std::nullopt},
           {"1.7976931348623159e308", std::nullopt},
           {"1e-400", std::nullopt},
           // Junk after the number, or no number.
           {"1e", std::nullopt},
           {"1e+", std::nullopt},
           {"1e5x", std::nullopt},
           {"1..2", std::nullopt},
           {"1_000", std::nullopt},
           {"infx", std::nullopt},
           {"nan(", std::nullopt},
           {"1 ", std::nullopt},
           {"", std::nullopt},
           {".", std::nullopt},
           {"-", std::nullopt},
           {"+", std::nullopt},
           {".e1", std::nullopt},
           // What strtod would take.
           {" 1", std::nullopt},
           {"\t1", std::nullopt},
           {"++1", std::nullopt},
           {"+-1", std::nullopt},
           {"--1", std::nullopt},
           {"- 1", std::nullopt},
           {"0x10", std::nullopt},
           {"-0X1p3", std::nullopt},
       }) {
    const auto got = nt::parseDouble(c.text);
    // Presence is compared first, so a missing value is reported before anything is dereferenced.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_TRUE(sameDouble(*got, *c.value)) << '"' << c.text << "\" gave " << *got;
    }
  }
  // The text's end is the view's end, not a terminating zero.
  EXPECT_EQ(nt::parseDouble(std::string_view("12", 1)), 1.0);
  // The zero byte inside the view is junk after the 1, not an end.
  EXPECT_FALSE(nt::parseDouble(std::string_view("1\0" "2", 3)));
}

TEST(NumberText, ShortestTextReadsBackTheSameDouble) {
  struct Case {
    double value;
    const char* text;
  };
  // Fixed or exponent form is chosen by length, with ties going to fixed: 0.001 and 1e-03 both
  // have five characters, so fixed wins, whereas 0.0001 has six against five for 1e-04. Exponents
  // have at least two digits.
  for (const Case& c : std::initializer_list<Case>{
           {1, "1"},
           {-0.0, "-0"},
           {0.5, "0.5"},
           {0.1, "0.1"},
           {1e20, "1e+20"},
           {1e15, "1e+15"},
           {171839716541198208.0, "171839716541198208"},  // every digit, as %.0f writes it
           {123456, "123456"},
           {1e-5, "1e-05"},
           {0.0001, "1e-04"},
           {0.001, "0.001"},
           {1734000000.123456, "1734000000.123456"},
           {1.7976931348623157e308, "1.7976931348623157e+308"},
           {5e-324, "5e-324"},
           {-2.5e-100, "-2.5e-100"},
           // Powers of two whose shortest digits round up, away from the nearest 17-digit text.
           {0x1p-24, "5.960464477539063e-08"},
           {-0x1p-44, "-5.684341886080802e-14"},
           {0x1p89, "6.189700196426902e+26"},
           {0x1p976, "6.386688990511104e+293"},
           {0x1p-1017, "7.120236347223045e-307"},
           {0x1p-1022, "2.2250738585072014e-308"},
           {0x1p-1074, "5e-324"},
           {0x1p63, "9223372036854775808"},
           {std::numeric_limits<double>::infinity(), "inf"},
           {-std::numeric_limits<double>::infinity(), "-inf"},
           {std::numeric_limits<double>::quiet_NaN(), "nan"},
       }) {
    EXPECT_EQ(nt::shortestText(c.value), c.text);
  }
#if defined(__cpp_lib_to_chars)
  // Where the standard library formats doubles, the texts are its texts.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    // Raw bits are mostly huge or tiny magnitudes, so odd iterations take a 53-bit integer scaled
    // by 2^-60 through 2^19 to reach everyday values.
    if (i % 2) value = std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(bits % 80) - 60);
    // NaNs are skipped, leaving only values whose text must read back bit for bit.
    if (std::isnan(value)) continue;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    ASSERT_EQ(nt::shortestText(value), std::string(buf, end)) << bits;
    ASSERT_TRUE(sameDouble(*nt::parseDouble(nt::shortestText(value)), value)) << bits;
  }
#endif
}

TEST(NumberText, ShortestTextOfEveryPowerOfTwo) {
  // Random bits almost never land on a power of two, where the gap below is half the gap above.
  for (int e = -1074; e <= 1023; ++e) {
    const double value = std::ldexp(1.0, e);
    const std::string text = nt::shortestText(value);
    const auto back = nt::parseDouble(text);
    ASSERT_TRUE(back && sameDouble(*back, value)) << "2^" << e << ": " << text;
#if defined(__cpp_lib_to_chars)
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    ASSERT_EQ(text, std::string(buf, end)) << "2^" << e;
#endif
  }
}

}  // namespace number_text_test
