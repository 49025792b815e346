/*
 * Table-driven checks of the imaging helpers. Each ImageType maps to a name, extension, MIME type
 * and capability flags. Text parses back into a type, kernel or subsample mode, and engine enums
 * convert to libvips constants. Several cases pass out-of-range values made with static_cast; each
 * lookup must fall back to the value its row lists rather than fail. The last test pins down that
 * a default-constructed Options already means "use the defaults".
 */
#include "imaging/types.h"

#include <gtest/gtest.h>

namespace tessarind::imaging {
namespace {

using enum ImageType;

// The two out-of-range rows (11 and -1) expect the name "unknown" and the extension "unknown", not
// the empty extension of UnknownType. They also expect CanSave and hasAlpha to be true, so each
// lookup has its own fallback and one row cannot stand for all.
TEST(ImageTypeTest, Tables) {
  struct Case {
    ImageType type;
    std::string_view name, extension, mime;
    bool can_save, can_animate, has_pages, has_alpha;
  };
  // clang-format off
  const Case kCases[] = {
    {UnknownType, "unknown", "", "application/octet-stream", false, false, false, false},
    {JPEG, "jpeg", "jpg",  "image/jpeg",      true,  false, false, false},
    {PNG,  "png",  "png",  "image/png",       true,  false, false, true},
    {WEBP, "webp", "webp", "image/webp",      true,  true,  true,  true},
    {GIF,  "gif",  "gif",  "image/gif",       true,  true,  true,  true},
    {TIFF, "tiff", "tif",  "image/tiff",      true,  false, true,  true},
    {SVG,  "svg",  "svg",  "image/svg+xml",   false, false, false, true},
    {PDF,  "pdf",  "pdf",  "application/pdf", false, false, true,  true},
    {HEIF, "heif", "heif", "image/heif",      true,  false, true,  true},
    {AVIF, "avif", "avif", "image/avif",      true,  false, true,  true},
    {JXL,  "jxl",  "jxl",  "image/jxl",       true,  true,  true,  true},
    // Values the engine never produces.
    {static_cast<ImageType>(11), "unknown", "unknown", "application/octet-stream", true, false, false, true},
    {static_cast<ImageType>(-1), "unknown", "unknown", "application/octet-stream", true, false, false, true},
  };
  // clang-format on
  for (const auto& c : kCases) {
    // Tracing the integer, not a name, identifies a failing row even for cast values that have no
    // name.
    SCOPED_TRACE(static_cast<int>(c.type));
    EXPECT_EQ(String(c.type), c.name);
    EXPECT_EQ(Extension(c.type), c.extension);
    EXPECT_EQ(MIME(c.type), c.mime);
    EXPECT_EQ(CanSave(c.type), c.can_save);
    EXPECT_EQ(canAnimate(c.type), c.can_animate);
    EXPECT_EQ(hasPages(c.type), c.has_pages);
    EXPECT_EQ(hasAlpha(c.type), c.has_alpha);
  }
}

// Parsing trims surrounding whitespace (" JPG ", "\tpng\n") and ignores case. It accepts "jpg" for
// JPEG but rejects "tif" and "heic". A NUL inside the view counts as text, so "png\0" of length 4
// is not "png".
TEST(ImageTypeTest, ParseType) {
  const std::pair<std::string_view, ImageType> kCases[] = {
      {" JPG ", JPEG},
      {"Jpeg", JPEG},
      {"jpeg", JPEG},
      {"\tpng\n", PNG},
      {"WEBP", WEBP},
      {"gif", GIF},
      {"tiff", TIFF},
      {"tif", UnknownType},
      {"svg", SVG},
      {"pdf", PDF},
      {"heif", HEIF},
      {"heic", UnknownType},
      {"avif", AVIF},
      {"jxl", JXL},
      {"unknown", UnknownType},
      {"auto", UnknownType},
      {"", UnknownType},
      {"jp g", UnknownType},
      {std::string_view("png\0", 4), UnknownType},
  };
  for (const auto& [text, want] : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseType(text), want);
  }
}

// Unlike ParseType, the MIME lookup is exact: a different case, a parameter or a leading space
// each give UnknownType.
TEST(ImageTypeTest, TypeOfMIME) {
  const std::pair<std::string_view, ImageType> kCases[] = {
      {"image/jpeg", JPEG},
      {"IMAGE/JPEG", UnknownType},
      {"image/jpeg; q=1", UnknownType},
      {" image/png", UnknownType},
      {"image/svg+xml", SVG},
      {"application/pdf", PDF},
      {"image/avif", AVIF},
      {"image/jxl", JXL},
      {"application/octet-stream", UnknownType},
      {"", UnknownType},
  };
  for (const auto& [text, want] : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(TypeOfMIME(text), want);
  }
}

// Both parsers trim and ignore case. Words that name no fixed member ("default", "yes", "bicubic",
// empty) give nullopt, not a default value.
TEST(EnumerationTest, ParseKernelAndSubsample) {
  const std::pair<std::string_view, std::optional<Kernel>> kKernels[] = {
      {"LANCZOS3", KernelLanczos3}, {" nearest", KernelNearest},  {"linear", KernelLinear},
      {"cubic", KernelCubic},       {"Mitchell", KernelMitchell}, {"lanczos2", KernelLanczos2},
      {"default", std::nullopt},    {"", std::nullopt},           {"bicubic", std::nullopt},
  };
  for (const auto& [text, kernel] : kKernels) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseKernel(text), kernel);
  }
  const std::pair<std::string_view, std::optional<Subsample>> kSubsamples[] = {
      {" Off", SubsampleOff}, {"ON", SubsampleOn}, {"auto", SubsampleAuto},
      {"yes", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& [text, mode] : kSubsamples) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseSubsample(text), mode);
  }
}

// Values without a libvips counterpart (KernelDefault, SubsampleAuto, cast kernel 7, cast
// subsample 3) give an empty result. Extend instead falls back to VIPS_EXTEND_BLACK for cast
// values 6 and -1, and the cast interpretation 2 gives sRGB.
TEST(EnumerationTest, LibvipsValues) {
  EXPECT_FALSE(vipsKernel(KernelDefault));
  EXPECT_FALSE(vipsKernel(static_cast<Kernel>(7)));
  EXPECT_EQ(vipsKernel(KernelNearest), VIPS_KERNEL_NEAREST);
  EXPECT_EQ(vipsKernel(KernelLanczos3), VIPS_KERNEL_LANCZOS3);

  EXPECT_EQ(vipsExtend(ExtendCopy), VIPS_EXTEND_COPY);
  EXPECT_EQ(vipsExtend(ExtendBackground), VIPS_EXTEND_BACKGROUND);
  EXPECT_EQ(vipsExtend(static_cast<Extend>(6)), VIPS_EXTEND_BLACK);
  EXPECT_EQ(vipsExtend(static_cast<Extend>(-1)), VIPS_EXTEND_BLACK);

  EXPECT_EQ(vipsInterpretation(InterpretationBW), VIPS_INTERPRETATION_B_W);
  EXPECT_EQ(vipsInterpretation(static_cast<Interpretation>(2)), VIPS_INTERPRETATION_sRGB);

  EXPECT_FALSE(vipsSubsample(SubsampleAuto));
  EXPECT_FALSE(vipsSubsample(static_cast<Subsample>(3)));
  EXPECT_EQ(vipsSubsample(SubsampleOn), VIPS_FOREIGN_SUBSAMPLE_ON);
  EXPECT_EQ(vipsSubsample(SubsampleOff), VIPS_FOREIGN_SUBSAMPLE_OFF);
}

// A colour is translucent only when HasAlpha is set and A is below 255; A is ignored when HasAlpha
// is false.
TEST(ColorTest, Translucent) {
  EXPECT_FALSE(translucent(Color{}));
  EXPECT_FALSE(translucent(Color{.A = 0, .HasAlpha = false}));
  EXPECT_FALSE(translucent(Color{.A = 255, .HasAlpha = true}));
  EXPECT_TRUE(translucent(Color{.A = 254, .HasAlpha = true}));
  EXPECT_TRUE(translucent(Color{.A = 0, .HasAlpha = true}));
}

// Every field's zero value is its default, so callers may leave fields unset; watermark text and
// image buffer start empty.
TEST(OptionsTest, ZeroValueMeansDefaults) {
  const Options o;
  EXPECT_EQ(o.Type, UnknownType);
  EXPECT_EQ(o.Gravity, GravityCentre);
  EXPECT_EQ(o.Extend, ExtendBlack);
  EXPECT_EQ(o.Kernel, KernelDefault);
  EXPECT_FALSE(o.NoAutoRotate);
  EXPECT_TRUE(o.Watermark.Text.empty());
  EXPECT_TRUE(o.WatermarkImage.Buf.empty());
}

}  // namespace
}  // namespace tessarind::imaging
