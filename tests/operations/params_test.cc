/*
 * Tests the two ways of building an ImageOptions: from URL query parameters and from the "params"
 * object of a pipeline step. Helpers wrap one parameter into a query or a step. ExpectBuild then
 * compares the result, through a full text rendering, with the preset record plus the expected
 * change, or checks the error's kind and message ending. The tests cover the table of parameter
 * coercions as a whole, error messages, each coercion rule (integer, number, flag, text, range,
 * padding) and a replay of stored fuzz inputs through the targets' own check functions.
 */
#include "operations/params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "operations/scalar.h"
#include "param_readers.h"

namespace tessarind::operations {
namespace {

using nlohmann::json;
using Mutate = std::function<void(ImageOptions&)>;

// Every field of the record as one line each, so that a comparison shows the
// field that differs (ImageOptions has no equality of its own).
std::string Describe(const ImageOptions& o) {
  // The defined flags print as a run of 0/1 digits in a fixed order, so a change in one flag shows
  // up as a changed digit at its position.
  std::ostringstream out;
  const auto& d = o.IsDefinedField;
  out << "defined=" << d.Flip << d.Flop << d.Force << d.Embed << d.NoCrop << d.NoReplicate
      << d.NoRotation << d.NoProfile << d.StripMetadata << d.Interlace << d.Palette << d.Gravity
      << d.Top << d.Left << d.FocusX << d.FocusY << "\n";
  out << "MaxPixels=" << o.MaxPixels << "\nIntermediate=" << o.Intermediate << "\nWidth=" << o.Width
      << "\nHeight=" << o.Height << "\nAreaWidth=" << o.AreaWidth << "\nAreaHeight=" << o.AreaHeight
      << "\nQuality=" << o.Quality << "\nCompression=" << o.Compression << "\nRotate=" << o.Rotate
      << "\nTop=" << o.Top << "\nLeft=" << o.Left << "\nMargin=" << o.Margin
      << "\nFactor=" << o.Factor << "\nDPI=" << o.DPI << "\nTextWidth=" << o.TextWidth
      << "\nFlip=" << o.Flip << "\nFlop=" << o.Flop << "\nForce=" << o.Force
      << "\nEmbed=" << o.Embed << "\nNoCrop=" << o.NoCrop << "\nNoReplicate=" << o.NoReplicate
      << "\nNoRotation=" << o.NoRotation << "\nNoProfile=" << o.NoProfile
      << "\nStripMetadata=" << o.StripMetadata << "\nOpacity=" << o.Opacity << "\nSigma=" << o.Sigma
      << "\nMinAmpl=" << o.MinAmpl << "\nText=" << o.Text << "\nImage=" << o.Image
      << "\nFont=" << o.Font << "\nType=" << o.Type << "\nAspectRatio=" << o.AspectRatio
      << "\nColor=";
  // int(c) makes each element print as a number even if its type is a character type.
  for (const auto c : o.Color) out << int(c) << ",";
  out << "\nBackground=";
  for (const auto c : o.Background) out << int(c) << ",";
  out << "\nInterlace=" << o.Interlace << "\nPalette=" << o.Palette << "\nLossless=" << o.Lossless
      << "\nSpeed=" << o.Speed << "\nKernel=" << o.Kernel << "\nPage=" << o.Page
      << "\nDensity=" << o.Density << "\nAnimated=" << o.Animated << "\nScale=" << o.Scale
      << "\nPadding=" << o.Padding[0] << "," << o.Padding[1] << "," << o.Padding[2] << ","
      << o.Padding[3] << "\nSubsample=" << o.Subsample << "\nFocusX=" << o.FocusX
      << "\nFocusY=" << o.FocusY << "\nFilename=" << o.Filename << "\nExtend=" << o.Extend
      << "\nGravity=" << o.Gravity << "\nColorspace=" << o.Colorspace
      << "\nOperations=" << o.Operations.size() << "\n";
  return out.str();
}

// A JSON value for a trace, whatever bytes its strings hold.
std::string Show(const json& value) {
  // An indent of -1 gives the compact form, and the replace handler substitutes invalid UTF-8
  // instead of throwing, so a trace of a value holding a raw byte such as \xFF still prints.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The record every successful build is measured against. A build with no parameters yields Extend
// = ExtendCopy, as the last check of TextOnlyRules confirms.
ImageOptions Preset() {
  ImageOptions o;
  o.Extend = imaging::ExtendCopy;
  return o;
}

// One parameter name with a one-element value list.
Expected<ImageOptions> FromQuery(std::string_view name, std::string_view value) {
  return buildParamsFromQuery({{std::string(name), {std::string(value)}}});
}

// One pipeline step whose "params" hold one member.
Expected<ImageOptions> FromStep(std::string_view name, const json& value) {
  // Only Params is set on the step; its other members keep their defaults.
  PipelineOperation step;
  step.Params = json::object({{std::string(name), value}});
  return buildParamsFromOperation(step);
}

// kUnsupported means the error Is ErrUnsupportedValue and ends in ", error: unsupported value".
// kNumberError means any other error whose message ends in ": invalid syntax".
enum class Outcome { kOk, kUnsupported, kNumberError };

// Checks a build against its expected outcome; for kOk, the whole record must
// equal the preset with `want` applied.
void ExpectBuild(const Expected<ImageOptions>& got, Outcome outcome, const Mutate& want = {}) {
  switch (outcome) {
    case Outcome::kOk: {
      // An ASSERT inside this void helper returns only from the helper, so the calling test
      // carries on with its next case.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ImageOptions expected = Preset();
      if (want) want(expected);
      // Comparing the rendered texts instead of the records means a failure prints the differing
      // field lines.
      EXPECT_EQ(Describe(*got), Describe(expected));
      break;
    }
    case Outcome::kUnsupported:
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrUnsupportedValue)) << got.error().message();
      EXPECT_TRUE(got.error().message().ends_with(", error: unsupported value"))
          << got.error().message();
      break;
    case Outcome::kNumberError:
      ASSERT_FALSE(got.has_value());
      EXPECT_FALSE(got.error().Is(ErrUnsupportedValue)) << got.error().message();
      EXPECT_TRUE(got.error().message().ends_with(": invalid syntax")) << got.error().message();
      break;
  }
}

// ---- the builders ----

TEST(ParamsTest, EveryParameterWritesItsOwnField) {
  // Each case gives a query text and the change it must make to the preset. A false flag only
  // marks the field as defined, and "top" = "0" marks Top as defined while its value stays 0.
  const struct {
    std::string_view name;
    std::string_view value;
    Mutate want;
  } kCases[] = {
      {"width", "300", [](ImageOptions& o) { o.Width = 300; }},
      {"height", "200", [](ImageOptions& o) { o.Height = 200; }},
      {"quality", "90", [](ImageOptions& o) { o.Quality = 90; }},
      {"top", "0", [](ImageOptions& o) { o.IsDefinedField.Top = true; }},
      {"left", "7", [](ImageOptions& o) { o.Left = 7, o.IsDefinedField.Left = true; }},
      {"areawidth", "11", [](ImageOptions& o) { o.AreaWidth = 11; }},
      {"areaheight", "12", [](ImageOptions& o) { o.AreaHeight = 12; }},
      {"compression", "6", [](ImageOptions& o) { o.Compression = 6; }},
      {"rotate", "90", [](ImageOptions& o) { o.Rotate = 90; }},
      {"margin", "5", [](ImageOptions& o) { o.Margin = 5; }},
      {"factor", "2", [](ImageOptions& o) { o.Factor = 2; }},
      {"dpi", "72", [](ImageOptions& o) { o.DPI = 72; }},
      {"textwidth", "13", [](ImageOptions& o) { o.TextWidth = 13; }},
      {"opacity", "0.25", [](ImageOptions& o) { o.Opacity = 0.25f; }},
      {"flip", "true", [](ImageOptions& o) { o.Flip = o.IsDefinedField.Flip = true; }},
      {"flop", "1", [](ImageOptions& o) { o.Flop = o.IsDefinedField.Flop = true; }},
      {"nocrop", "false", [](ImageOptions& o) { o.IsDefinedField.NoCrop = true; }},
      {"noprofile", "t", [](ImageOptions& o) { o.NoProfile = o.IsDefinedField.NoProfile = true; }},
      {"norotation", "T",
       [](ImageOptions& o) { o.NoRotation = o.IsDefinedField.NoRotation = true; }},
      {"noreplicate", "TRUE",
       [](ImageOptions& o) { o.NoReplicate = o.IsDefinedField.NoReplicate = true; }},
      {"force", "True", [](ImageOptions& o) { o.Force = o.IsDefinedField.Force = true; }},
      {"embed", "true", [](ImageOptions& o) { o.Embed = o.IsDefinedField.Embed = true; }},
      {"stripmeta", "true",
       [](ImageOptions& o) { o.StripMetadata = o.IsDefinedField.StripMetadata = true; }},
      {"text", " hello ", [](ImageOptions& o) { o.Text = " hello "; }},
      {"image", "https://x/y.png", [](ImageOptions& o) { o.Image = "https://x/y.png"; }},
      {"font", "sans 12", [](ImageOptions& o) { o.Font = "sans 12"; }},
      {"type", "Nonsense", [](ImageOptions& o) { o.Type = "Nonsense"; }},
      {"color", "255,0,0",
       [](ImageOptions& o) {
         o.Color = {255, 0, 0};
       }},
      {"colorspace", "bw", [](ImageOptions& o) { o.Colorspace = imaging::InterpretationBW; }},
      {"gravity", "south",
       [](ImageOptions& o) { o.Gravity = imaging::GravitySouth, o.IsDefinedField.Gravity = true; }},
      {"background", "#102030",
       [](ImageOptions& o) {
         o.Background = {16, 32, 48};
       }},
      {"extend", "white", [](ImageOptions& o) { o.Extend = imaging::ExtendWhite; }},
      {"sigma", "1.5", [](ImageOptions& o) { o.Sigma = 1.5; }},
      {"minampl", "0.2", [](ImageOptions& o) { o.MinAmpl = 0.2; }},
      {"operations", R"([{"operation":"flip"}])", [](ImageOptions& o) { o.Operations.resize(1); }},
      {"interlace", "true",
       [](ImageOptions& o) { o.Interlace = o.IsDefinedField.Interlace = true; }},
      {"aspectratio", "16:9", [](ImageOptions& o) { o.AspectRatio = "16:9"; }},
      {"palette", "true", [](ImageOptions& o) { o.Palette = o.IsDefinedField.Palette = true; }},
      {"speed", "4", [](ImageOptions& o) { o.Speed = 4; }},
      {"lossless", "true", [](ImageOptions& o) { o.Lossless = true; }},
      {"kernel", "mitchell", [](ImageOptions& o) { o.Kernel = imaging::KernelMitchell; }},
      {"page", "2", [](ImageOptions& o) { o.Page = 2; }},
      {"density", "300", [](ImageOptions& o) { o.Density = 300; }},
      {"animated", "true", [](ImageOptions& o) { o.Animated = true; }},
      {"scale", "0.5", [](ImageOptions& o) { o.Scale = 0.5; }},
      {"padding", "1,2,3,4",
       [](ImageOptions& o) {
         o.Padding = {1, 2, 3, 4};
       }},
      {"subsample", "off", [](ImageOptions& o) { o.Subsample = imaging::SubsampleOff; }},
      {"focusx", "10", [](ImageOptions& o) { o.FocusX = 10, o.IsDefinedField.FocusX = true; }},
      {"focusy", "20", [](ImageOptions& o) { o.FocusY = 20, o.IsDefinedField.FocusY = true; }},
      {"filename", "out.jpg", [](ImageOptions& o) { o.Filename = "out.jpg"; }},
  };
  // The size check, together with the count of 1 for each name, proves the table covers every
  // registered coercion exactly once.
  ASSERT_EQ(std::size(kCases), paramCoercions().size());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paramCoercions().count(c.name), 1u);
    ExpectBuild(FromQuery(c.name, c.value), Outcome::kOk, c.want);
    // The same value as a JSON string of a pipeline step reads the same way.
    ExpectBuild(FromStep(c.name, std::string(c.value)), Outcome::kOk, c.want);
  }
}

TEST(ParamsTest, QueryOfSeveralParameters) {
  ExpectBuild(buildParamsFromQuery({{"width", {"300"}}, {"height", {"200"}}}), Outcome::kOk,
              [](ImageOptions& o) {
                o.Width = 300;
                o.Height = 200;
              });
  // An empty query and an empty pipeline step both build the preset unchanged.
  ExpectBuild(buildParamsFromQuery({}), Outcome::kOk);
  ExpectBuild(buildParamsFromOperation(PipelineOperation{}), Outcome::kOk);
}

TEST(ParamsTest, UnknownNamesAreSkippedAndTheFirstValueCounts) {
  // Names are matched exactly, so "Width" and "width " are skipped like any unknown name, together
  // with file, url, key and sign, even though their values would be invalid.
  ExpectBuild(buildParamsFromQuery({{"Width", {"abc"}},
                                    {"width ", {"abc"}},
                                    {"foo", {"abc"}},
                                    {"file", {"a.jpg"}},
                                    {"url", {"http://x"}},
                                    {"key", {"k"}},
                                    {"sign", {"s"}}}),
              Outcome::kOk);
  // Only the first of several values is read, so the "2" is never checked.
  ExpectBuild(buildParamsFromQuery({{"width", {"1", "2"}}}), Outcome::kOk,
              [](ImageOptions& o) { o.Width = 1; });
  // A name without a value reads as the empty text.
  ExpectBuild(buildParamsFromQuery({{"flip", {}}}), Outcome::kOk,
              [](ImageOptions& o) { o.IsDefinedField.Flip = true; });
}

// The message quotes the parameter name and its value, escaping the newline and the raw byte, and
// appends the reader's own error text.
TEST(ParamsTest, FailureNamesTheParameterAndItsValue) {
  const struct {
    std::string_view name;
    std::string_view value;
    std::string_view message;
  } kCases[] = {
      {"width", "abc",
       R"(error while processing parameter "width" with value "abc", error: cannot read "abc" as a number: invalid syntax)"},
      {"flip", "yes\n\xFF",
       R"(error while processing parameter "flip" with value "yes\n\xff", error: unsupported value)"},
      {"operations", R"([{"name":"x"}])",
       R"(error while processing parameter "operations" with value "[{\"name\":\"x\"}]", error: invalid operations JSON: unknown member "name" in a pipeline step)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = FromQuery(c.name, c.value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
  }

  // A JSON value appears in its JSON form, so a string keeps its own quotes and escapes instead of
  // being quoted a second time.
  const struct {
    json value;
    std::string_view shown;
  } kJSON[] = {
      {true, "true"},        {nullptr, "null"}, {2.5, "2.5"}, {json::array({1, "a"}), R"([1,"a"])"},
      {"a\"b", R"("a\"b")"},
  };
  for (const auto& c : kJSON) {
    SCOPED_TRACE(Show(c.value));
    const auto got = FromStep("kernel", c.value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "error while processing parameter \"kernel\" with value " +
                                         std::string(c.shown) + ", error: unsupported value");
    EXPECT_TRUE(got.error().Is(ErrUnsupportedValue));
  }
}

TEST(ParamsTest, EitherOfTwoInvalidParametersIsReported) {
  // Either message is accepted, so the test does not depend on which parameter is processed first.
  const auto got = buildParamsFromQuery({{"flip", {"yes"}}, {"page", {"0"}}});
  ASSERT_FALSE(got.has_value());
  const std::string& message = got.error().message();
  EXPECT_TRUE(
      message ==
          R"(error while processing parameter "flip" with value "yes", error: unsupported value)" ||
      message ==
          R"(error while processing parameter "page" with value "0", error: unsupported value)")
      << message;
}

// ---- the rules ----

TEST(CoerceTest, IntegerRuleForTexts) {
  // Texts read as numbers and then round half away from zero with the sign dropped. For example,
  // "-2.5" gives 3 and "2.4" gives 2. Exponents and hex floats are accepted, and the empty text
  // gives 0. Any surrounding space or stray character is a syntax error, while a value that
  // reaches 2^63 or is infinite or NaN is unsupported. "+nan" is a syntax error while "NaN" is
  // unsupported.
  const struct {
    std::string_view text;
    Outcome outcome;
    std::int64_t want;
  } kCases[] = {
      {"300", Outcome::kOk, 300},
      {"-300", Outcome::kOk, 300},  // the sign of a text is dropped
      {"2.5", Outcome::kOk, 3},
      {"-2.5", Outcome::kOk, 3},
      {"2.4", Outcome::kOk, 2},
      {"1e3", Outcome::kOk, 1000},
      {"0x1p4", Outcome::kOk, 16},
      {"", Outcome::kOk, 0},
      {"0.49999999999999994", Outcome::kOk, 1},                    // as the double sum rounds
      {"9223372036854774784", Outcome::kOk, 9223372036854774784},  // the largest double below 2^63
      {" 300", Outcome::kNumberError, 0},
      {"300 ", Outcome::kNumberError, 0},
      {"abc", Outcome::kNumberError, 0},
      {"1_000", Outcome::kNumberError, 0},
      {"+nan", Outcome::kNumberError, 0},
      // Beyond the 64-bit range: refused.
      {"9223372036854775807", Outcome::kUnsupported, 0},  // reads as 2^63
      {"1e300", Outcome::kUnsupported, 0},
      {"-inf", Outcome::kUnsupported, 0},
      {"NaN", Outcome::kUnsupported, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ExpectBuild(FromQuery("width", c.text), c.outcome, [&](ImageOptions& o) { o.Width = c.want; });
    if (c.outcome == Outcome::kOk) {
      // parseInt called directly must agree with what the builder stored.
      const auto direct = parseInt(c.text);
      ASSERT_TRUE(direct.has_value());
      EXPECT_EQ(*direct, c.want);
    }
  }
}

// JSON numbers keep their sign and truncate toward zero (2.7 gives 2, -2.7 gives -2), unlike
// texts, where "2.7" gives 3 and "-300" gives 300. INT64_MIN is accepted, but 9.3e18 and
// UINT64_MAX lie outside the signed range and are refused. Non-numbers are unsupported.
TEST(CoerceTest, IntegerRuleForJSONAndWholeNumbers) {
  const struct {
    json value;
    Outcome outcome;
    std::int64_t want;
  } kCases[] = {
      {-300, Outcome::kOk, -300},
      {2.7, Outcome::kOk, 2},
      {-2.7, Outcome::kOk, -2},
      {"2.7", Outcome::kOk, 3},
      {"-300", Outcome::kOk, 300},
      {-9223372036854775807 - 1, Outcome::kOk, std::numeric_limits<std::int64_t>::min()},
      {9.3e18, Outcome::kUnsupported, 0},
      {-1e300, Outcome::kUnsupported, 0},
      {std::numeric_limits<std::uint64_t>::max(), Outcome::kUnsupported, 0},
      {true, Outcome::kUnsupported, 0},
      {nullptr, Outcome::kUnsupported, 0},
      {json::array(), Outcome::kUnsupported, 0},
      {json::object(), Outcome::kUnsupported, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Show(c.value));
    ExpectBuild(FromStep("width", c.value), c.outcome, [&](ImageOptions& o) { o.Width = c.want; });
  }
  // coerceTypeInt accepts a plain int64 as well as a pointer to a JSON value, and a JSON NaN is
  // refused.
  EXPECT_EQ(coerceTypeInt(std::int64_t{-42}).value(), -42);
  const json nan = std::nan("");
  EXPECT_TRUE(coerceTypeInt(&nan).error().Is(ErrUnsupportedValue));
}

// Texts drop their sign here too. "1e300" overflows the float opacity to infinity and is kept,
// while "1e400" fails to read and is refused. Scale must be a positive whole number: "-3" becomes
// 3 through the sign drop, but JSON -2 keeps its sign and is refused.
TEST(CoerceTest, NumberRule) {
  const struct {
    std::string_view name;
    json value;
    Outcome outcome;
    Mutate want;
  } kCases[] = {
      {"opacity", "0.5", Outcome::kOk, [](ImageOptions& o) { o.Opacity = 0.5f; }},
      {"opacity", "-0.5", Outcome::kOk, [](ImageOptions& o) { o.Opacity = 0.5f; }},
      {"opacity", "0.1", Outcome::kOk, [](ImageOptions& o) { o.Opacity = 0.1f; }},
      {"opacity", "1e300", Outcome::kOk,
       [](ImageOptions& o) { o.Opacity = std::numeric_limits<float>::infinity(); }},
      {"opacity", "abc", Outcome::kUnsupported, {}},
      {"opacity", " 1", Outcome::kUnsupported, {}},  // every reader failure becomes unsupported
      {"opacity", "1e400", Outcome::kUnsupported, {}},
      {"sigma", "", Outcome::kOk, {}},
      {"sigma", -1.5, Outcome::kOk,
       [](ImageOptions& o) { o.Sigma = -1.5; }},  // JSON keeps its sign
      {"sigma", 3, Outcome::kOk, [](ImageOptions& o) { o.Sigma = 3; }},
      {"sigma", false, Outcome::kUnsupported, {}},
      {"minampl", "-0x1p-2", Outcome::kOk, [](ImageOptions& o) { o.MinAmpl = 0.25; }},
      {"scale", "10", Outcome::kOk, [](ImageOptions& o) { o.Scale = 10; }},
      {"scale", "-3", Outcome::kOk, [](ImageOptions& o) { o.Scale = 3; }},
      {"scale", "0", Outcome::kUnsupported, {}},
      {"scale", "", Outcome::kUnsupported, {}},
      {"scale", "10.5", Outcome::kUnsupported, {}},
      {"scale", -2, Outcome::kUnsupported, {}},
      {"scale", "nan", Outcome::kUnsupported, {}},
      {"scale", "inf", Outcome::kUnsupported, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " = " + Show(c.value));
    ExpectBuild(FromStep(c.name, c.value), c.outcome, c.want);
  }
}

// The cases show the texts "1", "True" and "TRUE" read as true, "F" and "FALSE" read as false, and
// the empty text reads as false. Other words, mixed casing such as "tRUE", trailing spaces, JSON
// numbers and null are unsupported.
TEST(CoerceTest, FlagRule) {
  const struct {
    json value;
    Outcome outcome;
    bool want;
  } kCases[] = {
      {"", Outcome::kOk, false},
      {"1", Outcome::kOk, true},
      {"True", Outcome::kOk, true},
      {"F", Outcome::kOk, false},
      {"FALSE", Outcome::kOk, false},
      {true, Outcome::kOk, true},
      {false, Outcome::kOk, false},
      {"yes", Outcome::kUnsupported, false},
      {"on", Outcome::kUnsupported, false},
      {"true ", Outcome::kUnsupported, false},
      {"tRUE", Outcome::kUnsupported, false},
      {1, Outcome::kUnsupported, false},
      {nullptr, Outcome::kUnsupported, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Show(c.value));
    ExpectBuild(FromStep("flip", c.value), c.outcome, [&](ImageOptions& o) {
      o.Flip = c.want;
      o.IsDefinedField.Flip = true;  // given, whatever its value
    });
  }
  // An integer, even 1, is not a flag.
  EXPECT_TRUE(coerceTypeBool(std::int64_t{1}).error().Is(ErrUnsupportedValue));
}

// These rules accept only JSON strings. Gravity and extend texts are trimmed and lower-cased. An
// unknown gravity still marks Gravity as defined while leaving its value alone. "repeat" maps to
// mirror and "LastPixel" to copy. An empty kernel or an unknown kernel name is refused.
TEST(CoerceTest, TextOnlyRules) {
  const struct {
    std::string_view name;
    json value;
    Outcome outcome;
    Mutate want;
  } kCases[] = {
      {"text", "", Outcome::kOk, {}},
      {"text", 5, Outcome::kUnsupported, {}},
      {"colorspace", "BW", Outcome::kOk, {}},
      {"colorspace", " bw", Outcome::kOk, {}},
      {"colorspace", true, Outcome::kUnsupported, {}},
      {"gravity", "  North\t", Outcome::kOk,
       [](ImageOptions& o) { o.Gravity = imaging::GravityNorth, o.IsDefinedField.Gravity = true; }},
      {"gravity", "SOUTHWEST", Outcome::kOk,
       [](ImageOptions& o) {
         o.Gravity = imaging::GravitySouthWest, o.IsDefinedField.Gravity = true;
       }},
      // Unicode white space is trimmed, and letters are lower-cased by Unicode
      // (U+212A, the Kelvin sign, lower-cases to k).
      {"gravity", "\xE3\x80\x80north\xC2\xA0", Outcome::kOk,
       [](ImageOptions& o) { o.Gravity = imaging::GravityNorth, o.IsDefinedField.Gravity = true; }},
      {"extend", "BLAC\xE2\x84\xAA", Outcome::kOk,
       [](ImageOptions& o) { o.Extend = imaging::ExtendBlack; }},
      {"gravity", "north\xFF", Outcome::kOk,
       [](ImageOptions& o) { o.IsDefinedField.Gravity = true; }},
      {"gravity", "centre", Outcome::kOk, [](ImageOptions& o) { o.IsDefinedField.Gravity = true; }},
      {"gravity", "xyz", Outcome::kOk, [](ImageOptions& o) { o.IsDefinedField.Gravity = true; }},
      {"gravity", 1, Outcome::kUnsupported, {}},
      {"extend", "repeat", Outcome::kOk, [](ImageOptions& o) { o.Extend = imaging::ExtendMirror; }},
      {"extend", "LastPixel", Outcome::kOk,
       [](ImageOptions& o) { o.Extend = imaging::ExtendCopy; }},
      {"extend", " Black ", Outcome::kOk, [](ImageOptions& o) { o.Extend = imaging::ExtendBlack; }},
      {"extend", "background", Outcome::kOk,
       [](ImageOptions& o) { o.Extend = imaging::ExtendBackground; }},
      {"extend", "", Outcome::kOk, [](ImageOptions& o) { o.Extend = imaging::ExtendMirror; }},
      {"extend", nullptr, Outcome::kUnsupported, {}},
      {"kernel", "Lanczos3", Outcome::kOk,
       [](ImageOptions& o) { o.Kernel = imaging::KernelLanczos3; }},
      {"kernel", "", Outcome::kUnsupported, {}},
      {"kernel", "bicubic", Outcome::kUnsupported, {}},
      {"subsample", " ON ", Outcome::kOk,
       [](ImageOptions& o) { o.Subsample = imaging::SubsampleOn; }},
      {"subsample", "yes", Outcome::kUnsupported, {}},
      {"color", "red", Outcome::kOk, {}},  // no colour, no error
      {"color", 255, Outcome::kUnsupported, {}},
      {"background", json::array({1, 2, 3}), Outcome::kUnsupported, {}},
      {"operations", json::array(), Outcome::kUnsupported, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " = " + Show(c.value));
    ExpectBuild(FromStep(c.name, c.value), c.outcome, c.want);
  }
  // "extend" absent means copy, the preset.
  EXPECT_EQ(buildParamsFromQuery({})->Extend, imaging::ExtendCopy);
}

// Page must be at least 1 and density between 1 and 2400. A focus text drops its sign ("-5" gives
// 5), but JSON -5 keeps it and is refused.
TEST(CoerceTest, RangeRules) {
  const struct {
    std::string_view name;
    json value;
    Outcome outcome;
    Mutate want;
  } kCases[] = {
      {"page", "1", Outcome::kOk, [](ImageOptions& o) { o.Page = 1; }},
      {"page", "", Outcome::kUnsupported, {}},
      {"page", "0", Outcome::kUnsupported, {}},
      {"page", -3, Outcome::kUnsupported, {}},
      {"page", "x", Outcome::kNumberError, {}},  // the integer rule's failure comes first
      {"density", "1", Outcome::kOk, [](ImageOptions& o) { o.Density = 1; }},
      {"density", "2400", Outcome::kOk, [](ImageOptions& o) { o.Density = 2400; }},
      {"density", "2401", Outcome::kUnsupported, {}},
      {"density", "0", Outcome::kUnsupported, {}},
      {"focusx", "-5", Outcome::kOk,
       [](ImageOptions& o) { o.FocusX = 5, o.IsDefinedField.FocusX = true; }},
      {"focusy", 0, Outcome::kOk, [](ImageOptions& o) { o.IsDefinedField.FocusY = true; }},
      {"focusx", -5, Outcome::kUnsupported, {}},
      {"focusy", "1e300", Outcome::kUnsupported, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " = " + Show(c.value));
    ExpectBuild(FromStep(c.name, c.value), c.outcome, c.want);
  }
}

// One value fills all four sides, two alternate as {a, b, a, b}, and four are taken in order;
// three or five parts are refused. Each text part may have spaces around it but must be a whole
// number from 0 to 10000, with no decimal point or exponent. A JSON float truncates, so 7.9 gives
// 7.
TEST(CoerceTest, Padding) {
  using Sides = std::array<std::int64_t, 4>;
  const struct {
    json value;
    std::optional<Sides> want;
  } kCases[] = {
      {"10", Sides{10, 10, 10, 10}},
      {"10,20", Sides{10, 20, 10, 20}},
      {" 1 , 2 ,3, 4 ", Sides{1, 2, 3, 4}},
      {"0,10000", Sides{0, 10000, 0, 10000}},
      {"+5", Sides{5, 5, 5, 5}},
      {7.9, Sides{7, 7, 7, 7}},
      {12, Sides{12, 12, 12, 12}},
      {"1,2,3", std::nullopt},
      {"1,2,3,4,5", std::nullopt},
      {"", std::nullopt},
      {"1,", std::nullopt},
      {"-1", std::nullopt},
      {"10001", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {-1, std::nullopt},
      {1e30, std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Show(c.value));
    if (c.want) {
      ExpectBuild(FromStep("padding", c.value), Outcome::kOk,
                  [&](ImageOptions& o) { o.Padding = *c.want; });
    } else {
      ExpectBuild(FromStep("padding", c.value), Outcome::kUnsupported);
    }
  }
  ImageOptions o;
  // A coercion taken straight from the table can be called with a raw int64 and returns a truthy
  // result on success.
  ASSERT_TRUE(paramCoercions().at("padding")(o, std::int64_t{3}));
  EXPECT_EQ(o.Padding, (Sides{3, 3, 3, 3}));
}

// ---- stored inputs of the fuzz targets ----

// Each file in regressions/ is an input of a fuzz target of the parameter
// readers; its name begins with the target's name. The inputs run through
// the target's own calls and checks (a broken check aborts with its
// description; the sanitizers of the test build report the rest).
TEST(ParamsRegressionTest, StoredInputs) {
  // The directory is found from this source file's path through __FILE__, so the source tree must
  // be present where the test runs.
  const auto dir = std::filesystem::path(__FILE__).parent_path() / "regressions";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Markdown files in the directory are not inputs and are skipped.
    if (entry.path().extension() == ".md") continue;
    SCOPED_TRACE(name);
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (name.starts_with("params_fuzz-")) {
      fuzz::CheckParamsInput(data);
    } else if (name.starts_with("operations_json_fuzz-")) {
      fuzz::CheckOperationsJSONInput(data);
    } else if (name.starts_with("color_fuzz-")) {
      fuzz::CheckColorInput(data);
    } else {
      // A file whose name matches no target fails the test and is not counted.
      ADD_FAILURE() << "no fuzz target of that name";
      continue;
    }
    ++replayed;
  }
  // At least one input must have run, so an empty or misplaced directory fails instead of passing
  // silently.
  EXPECT_GT(replayed, 0) << "no stored input in " << dir;
}

}  // namespace
}  // namespace tessarind::operations
