/*
 * Tests the image operations a pipeline step runs on an opened source. Each operation takes a
 * source and ImageOptions, checks its parameters, fills the engine's imaging::Options and calls
 * the engine, and some failed encodes get a JPEG retry. EngineCalls records each engine call by
 * name with its options, and can make a call throw. With it the tests check which parameters are
 * refused before any engine work, which engine fields each operation sets, and the size and type
 * of what comes back. They also check how failures become Failure values and which step names map
 * to which operation.
 */
#include "operations/operations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/load.h"
#include "support/engine_calls.h"
#include "support/fixtures.h"

namespace tessarind::operations {
namespace {

using enum imaging::ImageType;

using testing::Encode;
using testing::EngineCalls;
using testing::Jpeg;
using testing::Open;
using testing::Pattern;

// A JPEG whose EXIF orientation is `orientation` (the pixels are not turned).
std::string OrientedJpeg(int width, int height, int orientation) {
  // The orientation is set as metadata on the in-memory image before Encode writes the JPEG.
  imaging::ImageRef image = Pattern(width, height);
  vips_image_set_int(image.get(), VIPS_META_ORIENTATION, orientation);
  return Encode(image.get(), ".jpg");
}

using Names = std::vector<std::string>;

// ---- parameter checks ----

TEST(OperationChecksTest, RefuseBeforeAnyEngineWork) {
  // Each case names an operation, options that lack or spoil a required parameter, and the exact
  // client message expected.
  struct Case {
    const char* name;
    Operation op;
    ImageOptions o;
    const char* message;
  };
  // Fit and enlarge need both sides. Extract is refused when either area side is missing, and crop
  // ignores the area fields when it looks for a side. Rotate 0 counts as no rotation, and zoom
  // away from the origin needs area sides. The unknown-type message keeps a leading space but
  // drops the newline, while svg, PDF and auto are refused as conversion targets.
  const Case kCases[] = {
      {"resize without a side", Resize, {}, "Missing required param: height or width"},
      {"fit with width only", Fit, {.Width = 100}, "Missing required params: height, width"},
      {"fit with height only", Fit, {.Height = 100}, "Missing required params: height, width"},
      {"enlarge with width only",
       Enlarge,
       {.Width = 100},
       "Missing required params: height, width"},
      {"enlarge with height only",
       Enlarge,
       {.Height = 100},
       "Missing required params: height, width"},
      {"extract with areawidth only",
       Extract,
       {.AreaWidth = 10},
       "Missing required params: areawidth or areaheight"},
      {"extract with areaheight only",
       Extract,
       {.AreaHeight = 10},
       "Missing required params: areawidth or areaheight"},
      {"crop without a side", Crop, {.AreaWidth = 10}, "Missing required param: height or width"},
      {"smartcrop without a side", SmartCrop, {}, "Missing required param: height or width"},
      {"rotate 0", Rotate, {.Width = 10}, "Missing required param: rotate"},
      {"thumbnail without a side", Thumbnail, {}, "Missing required params: width or height"},
      {"zoom without factor",
       Zoom,
       {.AreaWidth = 10, .Left = 10},
       "Missing required param: factor"},
      {"zoom at left 10 without an area",
       Zoom,
       {.Left = 10, .Factor = 2},
       "Missing required params: areawidth, areaheight"},
      {"zoom at top 1 without an area",
       Zoom,
       {.Top = 1, .Factor = 2},
       "Missing required params: areawidth, areaheight"},
      {"convert without type", Convert, {}, "Missing required param: type"},
      {"convert to svg", Convert, {.Type = "svg"}, "Invalid image type: svg"},
      {"convert to PDF", Convert, {.Type = "PDF"}, "Invalid image type: PDF"},
      {"convert to auto", Convert, {.Type = "auto"}, "Invalid image type: auto"},
      {"convert to an unknown type", Convert, {.Type = " bmp"}, "Invalid image type:  bmp"},
      {"newline in the type", Convert, {.Type = "we\nbp"}, "Invalid image type: webp"},
      {"watermark without text", Watermark, {.Font = "sans"}, "Missing required param: text"},
      {"watermarkimage without image", WatermarkImage, {}, "Missing required param: image"},
      {"blur without sigma or minampl",
       GaussianBlur,
       {},
       "Missing required param: sigma or minampl"},
  };
  // No engine work may happen: an unopened source would fail it anyway, and
  // the recorder would see the call.
  imaging::Source unopened;
  // Records the engine calls made during the loop, which must stay empty.
  EngineCalls engine;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto image = c.op(unopened, c.o);
    ASSERT_FALSE(image);
    // The failure must carry a client Error, not only a message; its message is printed if it does
    // not.
    ASSERT_NE(image.error().error(), nullptr) << image.error().message();
    EXPECT_EQ(image.error().error()->Message, c.message);
    // Every missing or bad parameter here is a 400.
    EXPECT_EQ(image.error().error()->Code, 400);
  }
  EXPECT_TRUE(engine.calls.empty());
}

// Fit checks the source's size before any engine work and answers 406, not the 400 used for a
// missing parameter.
TEST(OperationChecksTest, FitRefusesAnImageWithoutPixels) {
  imaging::Source unopened;  // reports 0 x 0
  EngineCalls engine;
  auto image = Fit(unopened, {.Width = 100, .Height = 100});
  ASSERT_FALSE(image);
  ASSERT_NE(image.error().error(), nullptr);
  EXPECT_EQ(*image.error().error(), (Error{"Width or height of requested image is zero", 406}));
  EXPECT_TRUE(engine.calls.empty());
}

// ---- engine fields ----

TEST(OperationFieldsTest, EachOperationSetsItsEngineFields) {
  using Check = std::function<void(const imaging::Options&)>;
  // Each case pairs an operation and its options with a check on the imaging::Options the engine
  // received.
  struct Case {
    const char* name;
    Operation op;
    ImageOptions o;
    Check check;
  };
  ImageOptions nocrop_false{.Width = 40};
  // Marking NoCrop as defined makes its false value an explicit nocrop=false, not an absent one.
  nocrop_false.IsDefinedField.NoCrop = true;
  ImageOptions nocrop_true = nocrop_false;
  // The same options with nocrop given as true.
  nocrop_true.NoCrop = true;

  ImageOptions enlarge_nocrop{.Width = 80, .Height = 60, .NoCrop = true};
  // Enlarge into 80 x 60 with nocrop given as true.
  enlarge_nocrop.IsDefinedField.NoCrop = true;

  ImageOptions smart{.Width = 30, .Height = 30, .Gravity = imaging::GravityNorth};
  // Gravity north is given and marked, so the smartcrop case shows it is overridden.
  smart.IsDefinedField.Gravity = true;

  ImageOptions zoom_area{.AreaWidth = 20, .Left = 10, .Factor = 2};
  zoom_area.IsDefinedField.Left = true;
  // Left 10 is marked given. Only a width of the area is set, unlike the check case that refuses
  // zoom with no area side at all.
  zoom_area.IsDefinedField.NoCrop = true;  // given as false

  const Case kCases[] = {
      {"resize: embeds, leaves crop off without nocrop",
       Resize,
       {.Width = 40},
       [](const imaging::Options& e) {
         EXPECT_TRUE(e.Embed);
         // Resize embeds by default, and only nocrop given as false turns cropping on.
         EXPECT_FALSE(e.Crop);
         EXPECT_EQ(e.Width, 40);
         // Height stays 0 when only a width is given. In OutputSizes below, width 32 on 64 x 48
         // comes out 32 x 24.
         EXPECT_EQ(e.Height, 0);
       }},
      {"resize: nocrop=false crops", Resize, nocrop_false,
       [](const imaging::Options& e) { EXPECT_TRUE(e.Crop); }},
      {"resize: nocrop=true does not", Resize, nocrop_true,
       [](const imaging::Options& e) { EXPECT_FALSE(e.Crop); }},
      {"enlarge: crops unless told not to",
       Enlarge,
       {.Width = 80, .Height = 60},
       [](const imaging::Options& e) {
         EXPECT_TRUE(e.Enlarge);
         // Enlarge crops when nocrop is absent, unlike resize.
         EXPECT_TRUE(e.Crop);
       }},
      {"enlarge: nocrop=true", Enlarge, enlarge_nocrop,
       [](const imaging::Options& e) {
         EXPECT_TRUE(e.Enlarge);
         EXPECT_FALSE(e.Crop);
       }},
      {"extract: the area is copied",
       Extract,
       {.AreaWidth = 20, .AreaHeight = 10, .Top = 5, .Left = 6},
       [](const imaging::Options& e) {
         EXPECT_EQ(e.AreaWidth, 20);
         EXPECT_EQ(e.AreaHeight, 10);
         EXPECT_EQ(e.Top, 5);
         EXPECT_EQ(e.Left, 6);
       }},
      {"crop",
       Crop,
       {.Height = 30},
       [](const imaging::Options& e) {
         EXPECT_TRUE(e.Crop);
         // With no gravity given, crop uses the centre.
         EXPECT_EQ(e.Gravity, imaging::GravityCentre);
       }},
      {"smartcrop: smart whatever gravity says", SmartCrop, smart,
       [](const imaging::Options& e) {
         EXPECT_TRUE(e.Crop);
         // The given north gravity is replaced by smart.
         EXPECT_EQ(e.Gravity, imaging::GravitySmart);
       }},
      {"flip", Flip, {}, [](const imaging::Options& e) { EXPECT_TRUE(e.Flip); }},
      {"flop", Flop, {}, [](const imaging::Options& e) { EXPECT_TRUE(e.Flop); }},
      {"zoom without top or left: no area",
       Zoom,
       {.AreaWidth = 20, .AreaHeight = 20, .Factor = 2},
       [](const imaging::Options& e) {
         EXPECT_EQ(e.Zoom, 2);
         // Without top or left the area fields are cleared, so zoom only scales and does not crop.
         EXPECT_EQ(e.AreaWidth, 0);
         EXPECT_EQ(e.AreaHeight, 0);
         EXPECT_FALSE(e.Crop);
       }},
      {"zoom at left 10 with areawidth only", Zoom, zoom_area,
       [](const imaging::Options& e) {
         EXPECT_EQ(e.Zoom, 2);
         EXPECT_EQ(e.Left, 10);
         // Top stays 0 because it was not given. AreaHeight 0 is accepted because one area side is
         // enough here.
         EXPECT_EQ(e.Top, 0);
         EXPECT_EQ(e.AreaWidth, 20);
         EXPECT_EQ(e.AreaHeight, 0);
         // NoCrop is marked defined while its value stays false, and the engine is asked to crop.
         EXPECT_TRUE(e.Crop);  // nocrop given as false
       }},
      {"convert: the type is trimmed and lower-cased",
       Convert,
       {.Type = " JPG "},
       [](const imaging::Options& e) { EXPECT_EQ(e.Type, JPEG); }},
      {"blur: a negative sigma passes but blurs nothing",
       GaussianBlur,
       {.Sigma = -1},
       [](const imaging::Options& e) {
         // Sigma -1 passes the check that refuses sigma with no minampl, yet reaches the engine as
         // 0, so nothing is blurred.
         EXPECT_EQ(e.GaussianBlur.Sigma, 0);
         EXPECT_EQ(e.GaussianBlur.MinAmpl, 0);
       }},
      {"blur",
       GaussianBlur,
       {.MinAmpl = 0.2},
       [](const imaging::Options& e) { EXPECT_EQ(e.GaussianBlur.MinAmpl, 0.2); }},
      {"autorotate ignores every parameter",
       AutoRotate,
       {.MaxPixels = 1, .Width = 10, .Quality = 90, .Flip = true, .Type = "png"},
       [](const imaging::Options& e) {
         // The options reach the engine as if none were given: no type, size, quality, pixel limit
         // or flip.
         EXPECT_EQ(e.Type, UnknownType);
         EXPECT_EQ(e.Width, 0);
         EXPECT_EQ(e.Quality, 0);
         EXPECT_EQ(e.MaxPixels, 0);
         EXPECT_FALSE(e.Flip);
         EXPECT_EQ(e.Extend, imaging::ExtendBlack);
       }},
  };
  // One 64 x 48 JPEG source is shared by every case, so each operation must leave it usable.
  imaging::Source source = Open(Jpeg(64, 48));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each case, so calls[0] is this case's only call.
    EngineCalls engine;
    auto image = c.op(source, c.o);
    ASSERT_TRUE(image) << image.error().message();
    // A final result carries no open source.
    EXPECT_FALSE(image->Source);
    // Each operation here, none of them intermediate, makes exactly one engine call, named
    // process.
    ASSERT_EQ(engine.names(), Names{"process"});
    c.check(engine.calls[0].options);
  }
}

// Checks how Watermark copies the text options into the engine's watermark record.
TEST(OperationFieldsTest, TextWatermarkRecord) {
  ImageOptions o{.Left = 7,
                 .Margin = 3,
                 .DPI = 200,
                 .TextWidth = 50,
                 .NoReplicate = true,
                 .Opacity = 0.5f,
                 .Text = "hello",
                 .Font = "sans 8",
                 .Color = {255, 0, 0, 128},
                 .Gravity = imaging::GravityNorth};
  o.IsDefinedField.Gravity = true;
  // Gravity and Left are marked given. The second call below marks nothing and gets no placement.
  o.IsDefinedField.Left = true;
  imaging::Source source = Open(Jpeg(64, 48));
  EngineCalls engine;
  auto image = Watermark(source, o);
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(engine.calls.size(), 1u);
  const imaging::Options& e = engine.calls[0].options;
  // The engine's own gravity stays centre, and the given north goes only to the watermark
  // placement.
  EXPECT_EQ(e.Gravity, imaging::GravityCentre);
  const imaging::Watermark& w = e.Watermark;
  EXPECT_EQ(w.Text, "hello");
  EXPECT_EQ(w.Font, "sans 8");
  EXPECT_EQ(w.Width, 50);
  EXPECT_EQ(w.DPI, 200);
  EXPECT_EQ(w.Margin, 3);
  EXPECT_FLOAT_EQ(w.Opacity, 0.5f);
  EXPECT_TRUE(w.NoReplicate);
  // Red, drawn opaque: the fourth colour component is dropped.
  EXPECT_EQ(w.Background.R, 255);
  EXPECT_EQ(w.Background.G, 0);
  EXPECT_EQ(w.Background.B, 0);
  EXPECT_EQ(w.Background.A, 0);
  EXPECT_FALSE(w.Background.HasAlpha);
  EXPECT_EQ(w.Placement.Gravity, imaging::GravityNorth);
  EXPECT_TRUE(w.Placement.Set);
  EXPECT_EQ(w.Placement.Left, 7);
  // Top was neither set nor marked, so it stays 0 while Left carries the given 7.
  EXPECT_EQ(w.Placement.Top, 0);
  EXPECT_TRUE(w.Placement.Absolute);
  EXPECT_EQ(w.Placement.Margin, 3);
  // A text watermark leaves the image-watermark record empty.
  EXPECT_TRUE(e.WatermarkImage.Buf.empty());

  // Nothing given beyond the text: no colour, no placement.
  engine.calls.clear();
  // Even the two components of Color {1, 2} do not reach the background.
  ASSERT_TRUE(Watermark(source, {.Text = "hi", .Color = {1, 2}}));
  ASSERT_EQ(engine.calls.size(), 1u);
  const imaging::Watermark& plain = engine.calls[0].options.Watermark;
  EXPECT_EQ(plain.Background.R + plain.Background.G + plain.Background.B, 0);
  EXPECT_FALSE(plain.Placement.Set);
  EXPECT_FALSE(plain.Placement.Absolute);
  EXPECT_FALSE(plain.NoReplicate);
}

// Checks the image-watermark record built from the options and the fetched overlay, then when the
// overlay is tiled.
TEST(OperationFieldsTest, ImageWatermarkRecordAndOverlay) {
  // An 8 x 8 four-band pattern, encoded as PNG, serves as the overlay bytes.
  const std::string overlay = Encode(Pattern(8, 8, 4).get(), ".png");
  imaging::Source source = Open(Jpeg(64, 48));

  ImageOptions o{.Top = 4,
                 .Left = 5,
                 .Margin = 2,
                 .Opacity = 0.5f,
                 .Image = "mark.png",
                 .Scale = 0.25,
                 .Gravity = imaging::GravitySouth};
  o.IsDefinedField.Gravity = true;
  o.IsDefinedField.Left = true;
  o.Overlay = overlay;  // fetched before the image work
  {
    EngineCalls engine;
    auto image = WatermarkImage(source, o);
    ASSERT_TRUE(image) << image.error().message();
    ASSERT_EQ(engine.calls.size(), 1u);
    const imaging::Options& e = engine.calls[0].options;
    // As for text watermarks, the given gravity goes to the placement and the engine's gravity
    // stays centre.
    EXPECT_EQ(e.Gravity, imaging::GravityCentre);
    const imaging::WatermarkImage& w = e.WatermarkImage;
    // The overlay bytes are passed through unchanged.
    EXPECT_EQ(w.Buf, overlay);
    EXPECT_EQ(w.Left, 5);
    EXPECT_EQ(w.Top, 4);
    EXPECT_FLOAT_EQ(w.Opacity, 0.5f);
    EXPECT_EQ(w.Scale, 0.25);
    EXPECT_EQ(w.Margin, 2);
    EXPECT_EQ(w.Placement.Gravity, imaging::GravitySouth);
    EXPECT_TRUE(w.Placement.Set);
    EXPECT_EQ(w.Placement.Margin, 2);
    // Left and Top place the overlay through its own fields, not the placement.
    EXPECT_EQ(w.Placement.Left, 0);
    EXPECT_EQ(w.Placement.Top, 0);
    EXPECT_FALSE(w.Placement.Absolute);
    // An image watermark leaves the text record empty.
    EXPECT_TRUE(e.Watermark.Text.empty());
  }

  // Tiling only for an explicit noreplicate=false.
  struct Case {
    const char* name;
    bool given;
    bool value;
    bool replicate;
  };
  const Case kCases[] = {
      {"absent", false, false, false},
      {"noreplicate=true", true, true, false},
      {"noreplicate=false", true, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ImageOptions r{.NoReplicate = c.value, .Image = "mark.png"};
    // given sets the defined mark apart from the value, so an absent noreplicate differs from one
    // given as false.
    r.IsDefinedField.NoReplicate = c.given;
    r.Overlay = overlay;
    EngineCalls engine;
    ASSERT_TRUE(WatermarkImage(source, r));
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].options.WatermarkImage.Replicate, c.replicate);
  }
}

// The overlay can be unusable in three ways, and each is refused before any engine call.
TEST(OperationFieldsTest, WatermarkImageFetchFailures) {
  imaging::Source source = Open(Jpeg(16, 16));
  EngineCalls engine;
  {
    // No overlay fetched: the image parameter names no usable source.
    auto image = WatermarkImage(source, {.Image = "x"});
    ASSERT_FALSE(image);
    ASSERT_NE(image.error().error(), nullptr);
    EXPECT_EQ(*image.error().error(), ErrImageParamSource());
  }
  {
    ImageOptions o{.Image = "x"};
    // A failed fetch is passed up as it is: a plain Failure with its own message and no client
    // Error.
    o.Overlay = Expected<std::string>(Fail(Failure::Plain("remote said 404")));
    auto image = WatermarkImage(source, o);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().error(), nullptr);
    EXPECT_EQ(image.error().message(), "remote said 404");
  }
  {
    ImageOptions o{.Image = "x"};
    // Bytes that were fetched but are empty get a 400 of their own.
    o.Overlay = std::string();
    auto image = WatermarkImage(source, o);
    ASSERT_FALSE(image);
    ASSERT_NE(image.error().error(), nullptr);
    EXPECT_EQ(*image.error().error(), (Error{"Unable to read watermark image", 400}));
  }
  // Every refusal above comes before the engine, so the recorder saw nothing.
  EXPECT_TRUE(engine.calls.empty());
}

// ---- results ----

TEST(OperationResultTest, OutputSizes) {
  // Runs each operation for real on a 64 x 48 JPEG and decodes the body to confirm the reported
  // size.
  struct Case {
    const char* name;
    Operation op;
    ImageOptions o;
    std::int64_t width, height;
  };
  // Resize to width 32 keeps 4:3, since 48 * 32 / 64 = 24. Smartcrop to width 20 keeps the full
  // height of 48, rotate 90 swaps to 48 x 64, and fitting 64 x 48 into 32 x 32 gives 32 x 24. Zoom
  // by factor 1 comes out at 128 x 96.
  const Case kCases[] = {
      {"resize with width only", Resize, {.Width = 32}, 32, 24},
      {"resize to a box embeds", Resize, {.Width = 32, .Height = 32}, 32, 32},
      {"crop", Crop, {.Width = 30, .Height = 30}, 30, 30},
      {"smartcrop", SmartCrop, {.Width = 20}, 20, 48},
      {"enlarge", Enlarge, {.Width = 128, .Height = 128}, 128, 128},
      {"extract", Extract, {.AreaWidth = 20, .AreaHeight = 10, .Top = 5, .Left = 5}, 20, 10},
      {"rotate 90", Rotate, {.Rotate = 90}, 48, 64},
      {"thumbnail", Thumbnail, {.Width = 16}, 16, 12},
      {"zoom by factor 1", Zoom, {.Factor = 1}, 128, 96},
      {"fit into a square", Fit, {.Width = 32, .Height = 32}, 32, 24},
      {"flip", Flip, {}, 64, 48},
      {"blur", GaussianBlur, {.Sigma = 2}, 64, 48},
  };
  imaging::Source source = Open(Jpeg(64, 48));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto image = c.op(source, c.o);
    ASSERT_TRUE(image) << image.error().message();
    // No type was asked for, so the output keeps the input's JPEG type.
    EXPECT_EQ(image->Mime, "image/jpeg");
    EXPECT_EQ(image->Width, c.width);
    EXPECT_EQ(image->Height, c.height);
    EXPECT_FALSE(image->Source);
    // Decoding the body shows the reported size matches the pixels actually written.
    auto decoded = testing::Decode(image->Body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(vips_image_get_width(decoded.get()), c.width);
    EXPECT_EQ(vips_image_get_height(decoded.get()), c.height);
  }
}

// With Intermediate set, Crop calls transform instead of process. The result has no body, MIME
// type or size, only an open source of the cropped image that carries the requested png type.
TEST(OperationResultTest, IntermediateGivesAnOpenSourceOnly) {
  imaging::Source source = Open(Jpeg(64, 48));
  EngineCalls engine;
  auto image = Crop(source, {.Intermediate = true, .Width = 30, .Height = 20, .Type = "png"});
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(engine.names(), Names{"transform"});
  EXPECT_TRUE(image->Body.empty());
  EXPECT_TRUE(image->Mime.empty());
  EXPECT_EQ(image->Width, 0);
  EXPECT_EQ(image->Height, 0);
  ASSERT_TRUE(image->Source);
  EXPECT_EQ(image->Source->Size(), (imaging::Size{30, 20}));
  EXPECT_EQ(image->Source->Type(), PNG);
}

TEST(OperationResultTest, AutoRotateIgnoresParameters) {
  // Orientation 6 on a 40 x 20 image comes out 20 x 40 after AutoRotate.
  imaging::Source source = Open(OrientedJpeg(40, 20, 6));
  auto plain = AutoRotate(source, {});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Mime, "image/jpeg");
  EXPECT_EQ(plain->Width, 20);
  EXPECT_EQ(plain->Height, 40);
  // Every option given, NoRotation included, is ignored: the output bytes match the plain call
  // exactly.
  auto asked = AutoRotate(
      source, {.MaxPixels = 1, .Width = 5, .Quality = 10, .NoRotation = true, .Type = "png"});
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_EQ(asked->Mime, plain->Mime);
  EXPECT_EQ(asked->Width, plain->Width);
  EXPECT_EQ(asked->Height, plain->Height);
  EXPECT_EQ(asked->Body, plain->Body);
}

// Converts a four-band PNG to each writable type and checks both the reported MIME type and the
// type sniffed from the bytes. "JPG " shows the name is trimmed and matched without regard to
// case.
TEST(OperationResultTest, ConvertToEachWritableType) {
  struct Case {
    const char* type;
    imaging::ImageType want;
  };
  const Case kCases[] = {
      {"jpeg", JPEG}, {"JPG ", JPEG}, {"png", PNG},   {"webp", WEBP}, {"gif", GIF},
      {"tiff", TIFF}, {"heif", HEIF}, {"avif", AVIF}, {"jxl", JXL},
  };
  imaging::Source source = Open(Encode(Pattern(24, 16, 4).get(), ".png"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    auto image = Convert(source, {.Type = c.type});
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->Mime, imaging::MIME(c.want));
    EXPECT_EQ(imaging::DetermineType(image->Body), c.want);
    EXPECT_EQ(image->Width, 24);
    EXPECT_EQ(image->Height, 16);
  }
}

// ---- the fit size ----

TEST(FitTest, DestinationDimension) {
  // The largest int64, used to make the products in the calculation overflow.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    // Image sides iw and ih, box sides fw and fh.
    std::int64_t iw, ih, fw, fh;
    std::int64_t width, height;
  };
  // 4000 x 3000 into 800 x 800: the width binds and 3000 * 800 / 4000 = 600. 4 x 2 into 3 x 10: 2
  // * 3 / 4 = 1.5 rounds to 2. 300 x 200 into 1000 x 201: the height binds and 300 * 201 / 200 =
  // 301.5 rounds to 302. A result side never drops below 1, even for a negative box side.
  const Case kCases[] = {
      {4000, 3000, 800, 800, 800, 600}, {3000, 4000, 800, 800, 600, 800},
      {400, 300, 800, 600, 800, 600},                         // a tie: the height binds
      {10000, 1, 100, 100, 100, 1},                           // 0.01 becomes 1
      {1, 10000, 100, 100, 1, 100},     {4, 2, 3, 10, 3, 2},  // 1.5 rounds away from zero
      {300, 200, 1000, 201, 302, 201},                        // 301.5 likewise
      {400, 300, -100, 100, 1, 1},                            // negative sides from a pipeline step
      {2, 1, kMax, kMax, kMax, kMax},  // the products overflow: no undefined behaviour
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.iw << "x" << c.ih << " in " << c.fw << "x" << c.fh);
    EXPECT_EQ(calculateDestinationFitDimension(c.iw, c.ih, c.fw, c.fh),
              std::make_pair(c.width, c.height));
  }
}

// Fit swaps the box sides when the image will end up turned by a quarter. Orientation 6, or a
// rotate that reduces to 90 or 270, swaps them, and both together cancel. Rotate is taken down to
// a multiple of 90 and modulo 360: 100 gives 90, 45 gives 0, -90 and 630 give 270. Orientation 4,
// norotation and aspectratio leave the box as given.
TEST(FitTest, BoxFollowsOrientationAndRotation) {
  struct Case {
    const char* name;
    int orientation;
    ImageOptions o;
    std::int64_t width, height;
  };
  const Case kCases[] = {
      {"plain", 1, {.Width = 80, .Height = 80}, 80, 60},
      {"rotate 90", 1, {.Width = 80, .Height = 80, .Rotate = 90}, 60, 80},
      {"rotate 100 counts as 90", 1, {.Width = 80, .Height = 80, .Rotate = 100}, 60, 80},
      {"rotate 45 counts as 0", 1, {.Width = 80, .Height = 80, .Rotate = 45}, 80, 60},
      {"rotate 180", 1, {.Width = 80, .Height = 80, .Rotate = 180}, 80, 60},
      {"rotate -90 counts as 270", 1, {.Width = 80, .Height = 80, .Rotate = -90}, 60, 80},
      {"rotate 630 counts as 270", 1, {.Width = 80, .Height = 80, .Rotate = 630}, 60, 80},
      {"orientation 6", 6, {.Width = 80, .Height = 80}, 60, 80},
      {"orientation 6 with norotation", 6, {.Width = 80, .Height = 80, .NoRotation = true}, 80, 60},
      {"orientation 6 and rotate 90", 6, {.Width = 80, .Height = 80, .Rotate = 90}, 80, 60},
      {"orientation 4 does not swap", 4, {.Width = 80, .Height = 80}, 80, 60},
      {"aspectratio is ignored", 1, {.Width = 80, .Height = 80, .AspectRatio = "1:1"}, 80, 60},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case loads its own 400 x 300 JPEG carrying that case's orientation tag.
    imaging::Source source = Open(OrientedJpeg(400, 300, c.orientation));
    EngineCalls engine;
    auto image = Fit(source, c.o);
    ASSERT_TRUE(image) << image.error().message();
    ASSERT_EQ(engine.calls.size(), 1u);
    const imaging::Options& e = engine.calls[0].options;
    EXPECT_EQ(e.Width, c.width);
    EXPECT_EQ(e.Height, c.height);
    // Fit always reaches the engine as an embed into the computed size.
    EXPECT_TRUE(e.Embed);
  }
}

// ---- info ----

TEST(InfoTest, JsonForEachFormat) {
  // FormatSamples gives one encoded image per format with its expected fields. The JSON must match
  // byte for byte, member order included.
  for (const auto& sample : testing::FormatSamples()) {
    SCOPED_TRACE(sample.name);
    imaging::Source source = Open(sample.bytes);
    // The JPEG XL loader always attaches the ICC profile it decodes to.
    const bool profile = sample.type == JXL;
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    const std::string want =
        "{\"width\":" + std::to_string(sample.width) +
        ",\"height\":" + std::to_string(sample.height) + ",\"type\":\"" + sample.name +
        "\",\"space\":\"srgb\"" + ",\"hasAlpha\":" + flag(sample.alpha) +
        ",\"hasProfile\":" + flag(profile) + ",\"channels\":" + std::to_string(sample.bands) +
        ",\"orientation\":" + std::to_string(sample.orientation) +
        ",\"pages\":" + std::to_string(sample.pages) + "}";
    auto image = Info(source, {});
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->Body, want);
    EXPECT_EQ(image->Mime, "application/json");
    // Info reports its numbers in the body, and the result's own width and height stay 0.
    EXPECT_EQ(image->Width, 0);
    EXPECT_EQ(image->Height, 0);
  }
}

// A grey JPEG tagged with orientation 6 and a PNG with an embedded sRGB profile check the space,
// channels, orientation and hasProfile fields.
TEST(InfoTest, GreyOrientedWithProfileAndIgnoresParameters) {
  imaging::ImageRef grey = Pattern(30, 20, 1);
  vips_image_set_int(grey.get(), VIPS_META_ORIENTATION, 6);
  const std::string profile = testing::BuiltinProfile("srgb");
  imaging::ImageRef rgb = Pattern(30, 20, 3);
  // Copies the built-in profile bytes into the image's ICC metadata, so the encoded PNG carries
  // them.
  vips_image_set_blob_copy(rgb.get(), VIPS_META_ICC_NAME, profile.data(), profile.size());

  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  // The grey image reports space b-w and one channel. The PNG was given no orientation tag and
  // reports 0.
  const Case kCases[] = {
      {"grey, orientation 6", Encode(grey.get(), ".jpg"),
       R"({"width":30,"height":20,"type":"jpeg","space":"b-w","hasAlpha":false,"hasProfile":false,)"
       R"("channels":1,"orientation":6,"pages":1})"},
      {"with a profile", Encode(rgb.get(), ".png"),
       R"({"width":30,"height":20,"type":"png","space":"srgb","hasAlpha":false,"hasProfile":true,)"
       R"("channels":3,"orientation":0,"pages":1})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    imaging::Source source = Open(c.bytes);
    EngineCalls engine;
    // Info looks at no parameter: no check, no engine work, no pixel limit.
    auto image = Info(source, {.MaxPixels = 1, .Width = 5, .Rotate = 90, .Type = "svg"});
    ASSERT_TRUE(image) << image.error().message();
    // The stored 30 x 20 is reported even with orientation 6, with no turn applied.
    EXPECT_EQ(image->Body, c.want);
    EXPECT_TRUE(engine.calls.empty());
  }
}

// ---- the JPEG retry ----

TEST(OperationRetryTest, EncodeFailureOfModernFormatsFallsBackToJpeg) {
  // WebP cannot hold an image wider than 16383 pixels; JPEG can.
  imaging::Source wide = Open(Encode(Pattern(16400, 2).get(), ".png"));
  EngineCalls engine;
  // 16400 is above the WebP limit, so the WebP encode fails and the JPEG retry succeeds at full
  // size.
  auto image = Convert(wide, {.Type = "webp"});
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->Mime, "image/jpeg");
  EXPECT_EQ(imaging::DetermineType(image->Body), JPEG);
  EXPECT_EQ(image->Width, 16400);
  EXPECT_EQ(image->Height, 2);
  // Two engine calls are recorded: process asking for WEBP, then retry asking for JPEG.
  ASSERT_EQ(engine.names(), (Names{"process", "retry"}));
  EXPECT_EQ(engine.calls[0].options.Type, WEBP);
  EXPECT_EQ(engine.calls[1].options.Type, JPEG);
}

TEST(OperationRetryTest, WhichFailuresAreRetried) {
  // A quality above 100 makes every lossy saver refuse, JPEG's included, and
  // compression 10 makes the PNG saver refuse.
  struct Case {
    const char* name;
    imaging::Options o;
    Names calls;
    const char* message_start;
  };
  // WebP, HEIF, AVIF and JXL encode failures are retried as JPEG. Quality 101 fails JPEG as well,
  // so the final message is the JPEG one. PNG, JPEG, an unset type (which encodes as JPEG) and a
  // pixel-limit failure get one call and keep their first message.
  const Case kCases[] = {
      {"webp", {.Quality = 101, .Type = WEBP}, {"process", "retry"}, "cannot encode image as jpeg"},
      {"heif", {.Quality = 101, .Type = HEIF}, {"process", "retry"}, "cannot encode image as jpeg"},
      {"avif", {.Quality = 101, .Type = AVIF}, {"process", "retry"}, "cannot encode image as jpeg"},
      {"jxl", {.Quality = 101, .Type = JXL}, {"process", "retry"}, "cannot encode image as jpeg"},
      {"png is not retried",
       {.Compression = 10, .Type = PNG},
       {"process"},
       "cannot encode image as png"},
      {"jpeg is not retried",
       {.Quality = 101, .Type = JPEG},
       {"process"},
       "cannot encode image as jpeg"},
      {"an unset type is not retried",
       {.Quality = 101},
       {"process"},
       "cannot encode image as jpeg"},
      {"other failures are not retried",
       {.Type = WEBP, .MaxPixels = 10},
       {"process"},
       "image resolution is too big"},
  };
  imaging::Source source = Open(Jpeg(16, 16));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EngineCalls engine;
    auto image = Process(source, c.o, false);
    ASSERT_FALSE(image);
    EXPECT_EQ(engine.names(), c.calls);
    // Encoder and limit failures are plain messages with no client Error.
    EXPECT_EQ(image.error().error(), nullptr);
    // rfind from position 0 checks that the message starts with the expected text.
    EXPECT_EQ(image.error().message().rfind(c.message_start, 0), 0u) << image.error().message();
  }
}

// ---- the abort guard ----

TEST(OperationAbortTest, AnAbortingEngineCallFailsThatCallOnly) {
  // Each case makes the engine call throw something different. A standard exception keeps its
  // text. Engine errors, client errors and Failures pass through as themselves, and anything else
  // gets a fixed message.
  struct Case {
    const char* name;
    std::function<void()> abort;
    std::function<void(const Failure&)> check;
  };
  const Case kCases[] = {
      {"an exception's text", [] { throw std::runtime_error("vips_foo: bad things"); },
       [](const Failure& f) {
         EXPECT_EQ(f.message(), "vips_foo: bad things");
         EXPECT_EQ(f.error(), nullptr);
       }},
      {"an engine error itself", [] { throw imaging::Error(imaging::ErrResolutionTooBig); },
       [](const Failure& f) {
         EXPECT_TRUE(f.Is(imaging::ErrResolutionTooBig));
         EXPECT_EQ(f.message(), "image resolution is too big");
       }},
      {"a client error itself", [] { throw NewError("teapot", 418); },
       [](const Failure& f) {
         ASSERT_NE(f.error(), nullptr);
         EXPECT_EQ(*f.error(), (Error{"teapot", 418}));
       }},
      {"a failure itself",
       [] { throw Failure(imaging::Error(imaging::ErrEncode)).Wrap("deep inside"); },
       [](const Failure& f) { EXPECT_TRUE(f.Is(imaging::ErrEncode)); }},
      {"anything else", [] { throw 42; },
       [](const Failure& f) {
         EXPECT_EQ(f.message(), "libvips internal error");
         EXPECT_EQ(f.error(), nullptr);
       }},
  };
  // One source is shared by every case and both paths.
  imaging::Source source = Open(Jpeg(16, 16));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both the process path and the intermediate transform path must turn the throw into a
    // Failure.
    for (const bool intermediate : {false, true}) {
      SCOPED_TRACE(intermediate ? "transform" : "process");
      EngineCalls engine;
      // The abort runs inside the engine call and is given the call's name, which this callback
      // ignores.
      engine.AbortWith([&](std::string_view) { c.abort(); });
      auto image = Resize(source, {.Intermediate = intermediate, .Width = 8});
      ASSERT_FALSE(image);
      c.check(image.error());
      // The throw ends the operation after its single call, and nothing is retried.
      EXPECT_EQ(engine.calls.size(), 1u);
    }
  }
  // The source is still the caller's and still works.
  auto image = Resize(source, {.Width = 8});
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->Width, 8);
}

// Only the retry throws. The WebP encode fails as usual, the JPEG retry raises bad_alloc, and its
// what() text becomes the failure message.
TEST(OperationAbortTest, TheRetryIsGuardedToo) {
  imaging::Source wide = Open(Encode(Pattern(16400, 2).get(), ".png"));
  EngineCalls engine;
  engine.AbortWith([](std::string_view call) {
    if (call == "retry") throw std::bad_alloc();
  });
  auto image = Convert(wide, {.Type = "webp"});
  ASSERT_FALSE(image);
  EXPECT_EQ(engine.names(), (Names{"process", "retry"}));
  EXPECT_EQ(image.error().message(), std::bad_alloc().what());
}

// ---- the step names ----

TEST(OperationTableTest, StepNames) {
  // The table must hold exactly these sixteen names. info is not among them, watermarkImage keeps
  // its capital I, and blur is the step name of GaussianBlur.
  const std::map<std::string_view, Operation> want = {
      {"crop", Crop},
      {"resize", Resize},
      {"enlarge", Enlarge},
      {"extract", Extract},
      {"rotate", Rotate},
      {"autorotate", AutoRotate},
      {"flip", Flip},
      {"flop", Flop},
      {"thumbnail", Thumbnail},
      {"zoom", Zoom},
      {"convert", Convert},
      {"watermark", Watermark},
      {"watermarkImage", WatermarkImage},
      {"blur", GaussianBlur},
      {"smartcrop", SmartCrop},
      {"fit", Fit},
  };
  EXPECT_EQ(operationsByName(), want);
  // A count of 0 for each shows the lookup is exact: no lower-casing of Crop and no alias for
  // gaussianblur.
  for (const char* absent : {"info", "pipeline", "watermarkimage", "Crop", "gaussianblur"})
    EXPECT_EQ(operationsByName().count(absent), 0u) << absent;
}

}  // namespace
}  // namespace tessarind::operations
