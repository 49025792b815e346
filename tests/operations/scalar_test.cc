#include "operations/scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "operations/text.h"

namespace tessarind::operations {
namespace {

// ---- the number reader ----

TEST(ParseFloatTest, Accepts) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kMin = std::numeric_limits<double>::denorm_min();
  const struct {
    std::string_view text;
    double want;
  } kCases[] = {
      {"0", 0},
      {"1", 1},
      {"+1", 1},
      {"-1.5", -1.5},
      {".5", 0.5},
      {"5.", 5},
      {"007", 7},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"25e-2", 0.25},
      {"0.1", 0.1},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", kMin},
      {"1e-400", 0},  // below the smallest subnormal: zero, not an error
      {"0e99999999999999999999", 0},
      {"0.000001e310", 1e304},
      {"inf", kInf},
      {"+Inf", kInf},
      {"-INFINITY", -kInf},
      {"InFiNiTy", kInf},
      {"0x1p4", 16},
      {"0X1P-2", 0.25},
      {"-0x.8p1", -1},
      {"0x1.p0", 1},
      {"0x1_0p0", 16},
      {"0xa_b_cp0", 0xabc},
      {"0x1p1_0", 1024},
      {"0x0000000000000000000000001p0", 1},
      {"0x123456789abcdef12p0", 0x123456789abcdef12p0},  // more digits than the mantissa holds
      {"0x1.fffffffffffffp1023", std::numeric_limits<double>::max()},
      {"0x1.fffffffffffff7ffp0", 0x1.fffffffffffffp0},          // below half: down
      {"0x1.fffffffffffff8p0", 2},                              // tie: to even
      {"0x1.00000000000008p0", 1},                              // tie: to even
      {"0x1.00000000000018p0", 0x1.0000000000002p0},            // tie: to even
      {"0x1.000000000000080000000001p0", 0x1.0000000000001p0},  // just above half: up
      {"0x1p-1074", kMin},
      {"0x1p-1075", 0},  // half the smallest subnormal: to even
      {"0x1.0000000000001p-1075", kMin},
      {"0x1.8p-1074", 2 * kMin},  // tie between one and two: to even
      {"0x1p-1022", std::numeric_limits<double>::min()},
      {"0x0p99999999999", 0},
      {"0x1p-99999999999", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto got = parseFloat(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(std::signbit(*got), std::signbit(c.want));
  }
  for (const std::string_view text : {"nan", "NaN", "NAN"})
    EXPECT_TRUE(std::isnan(parseFloat(text).value()));
  EXPECT_TRUE(std::signbit(parseFloat("-1e-400").value()));
  EXPECT_TRUE(std::signbit(parseFloat("-0x0p0").value()));
}

TEST(ParseFloatTest, Rejects) {
  const struct {
    std::string_view text;
    std::string_view reason;
  } kCases[] = {
      {"", "invalid syntax"},
      {" 1", "invalid syntax"},
      {"1 ", "invalid syntax"},
      {"abc", "invalid syntax"},
      {"+", "invalid syntax"},
      {".", "invalid syntax"},
      {"-.e1", "invalid syntax"},
      {"1.2.3", "invalid syntax"},
      {"1,5", "invalid syntax"},
      {"1e", "invalid syntax"},
      {"1e+", "invalid syntax"},
      {"1e5.5", "invalid syntax"},
      {"1_000", "invalid syntax"},  // underscores only in the hexadecimal form
      {"1e1_0", "invalid syntax"},
      {"\xEF\xBC\x91", "invalid syntax"},  // a full-width digit
      {"+nan", "invalid syntax"},
      {"-NaN", "invalid syntax"},
      {"nan1", "invalid syntax"},
      {"infin", "invalid syntax"},
      {"infinityy", "invalid syntax"},
      {"++1", "invalid syntax"},
      {"0x", "invalid syntax"},
      {"0x1", "invalid syntax"},  // no binary exponent
      {"0x1.8", "invalid syntax"},
      {"0xp1", "invalid syntax"},
      {"0x.p1", "invalid syntax"},
      {"0x1p", "invalid syntax"},
      {"0x1p+", "invalid syntax"},
      {"0x1p1.5", "invalid syntax"},
      {"0x1pa", "invalid syntax"},
      {"0x_1p0", "invalid syntax"},
      {"0x1_p0", "invalid syntax"},
      {"0x1__0p0", "invalid syntax"},
      {"0x1_.8p0", "invalid syntax"},
      {"0x1._8p0", "invalid syntax"},
      {"0x1p_1", "invalid syntax"},
      {"0x1p1_", "invalid syntax"},
      {"0x1.8.p0", "invalid syntax"},
      {"0b101", "invalid syntax"},
      {"1e400", "out of range"},
      {"-1e400", "out of range"},
      {"1.8e308", "out of range"},
      {"100000e304", "out of range"},
      {"0x1p1024", "out of range"},
      {"-0x1.fffffffffffff8p1023", "out of range"},  // rounds up past the largest double
      {"0x1p99999999999", "out of range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto got = parseFloat(c.text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(),
              "cannot read " + quoted(c.text) + " as a number: " + std::string(c.reason));
    EXPECT_FALSE(got.error().Is(ErrUnsupportedValue));
  }
}

// Compares with the C library on texts of both grammars that strtod reads the
// same way (in the "C" locale), far beyond what a table can list.
TEST(ParseFloatTest, AgreesWithStrtodOnGeneratedNumbers) {
  std::mt19937 random(1);
  const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const auto digits = [&](int n, bool hex) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "0123456789abcdef"[below(hex ? 16 : 10)];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    const bool hex = i % 2 == 1;
    std::string text = hex ? "0x" : "";
    text += digits(1 + below(30), hex) + "." + digits(below(30), hex);
    text += (hex ? "p" : "e") + std::to_string(below(2400) - 1200);
    SCOPED_TRACE(text);
    const double want = std::strtod(text.c_str(), nullptr);
    const auto got = parseFloat(text);
    if (std::isinf(want)) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, want);
    }
  }
}

// ---- the boolean words ----

// The words the parameters, the command line and the environment share. The
// empty text is none of them: each caller decides what it means.
TEST(ParseBoolTest, Words) {
  const struct {
    std::string_view text;
    std::optional<bool> word;
  } kCases[] = {
      {"1", true},           {"t", true},
      {"T", true},           {"TRUE", true},
      {"true", true},        {"True", true},
      {"0", false},          {"f", false},
      {"F", false},          {"FALSE", false},
      {"false", false},      {"False", false},
      {"", std::nullopt},    {"tRUE", std::nullopt},
      {"yes", std::nullopt}, {" 1", std::nullopt},
      {"on", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseBoolWord(c.text), c.word);
    const auto parameter = parseBool(c.text);
    if (c.word) {
      EXPECT_EQ(parameter.value(), *c.word);
    } else if (c.text.empty()) {
      EXPECT_EQ(parameter.value(), false);  // a parameter given without a value
    } else {
      EXPECT_TRUE(parameter.error().Is(ErrUnsupportedValue));
    }
  }
}

}  // namespace
}  // namespace tessarind::operations
