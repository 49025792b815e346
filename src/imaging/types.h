#pragma once

// The engine's vocabulary: image formats, the small enumerations of the
// options, the plain records inside the options or returned by the engine, and
// the options record itself. Nothing here touches an image; every function is
// pure and safe on any thread.

#include <vips/vips.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarind::imaging {

class Cancellation;  // cancellation.h

// ---- image formats ----

enum class ImageType : std::int64_t {
  UnknownType = 0,
  JPEG = 1,
  PNG = 2,
  WEBP = 3,
  GIF = 4,
  TIFF = 5,
  SVG = 6,
  PDF = 7,
  HEIF = 8,
  AVIF = 9,
  JXL = 10,
};

// The format's name ("jpeg", "png", ...); "unknown" for 0 and any value
// without a name.
std::string_view String(ImageType t) noexcept;
// File extension: "" for 0, "jpg" for JPEG, "tif" for TIFF, else String(t).
std::string_view Extension(ImageType t) noexcept;
// MIME type; "application/octet-stream" for 0 and values without an entry.
std::string_view MIME(ImageType t) noexcept;
// False for 0, SVG and PDF only.
bool CanSave(ImageType t) noexcept;
// GIF, WebP and JPEG XL.
bool canAnimate(ImageType t) noexcept;
// WebP, GIF, TIFF, PDF, HEIF, AVIF and JPEG XL.
bool hasPages(ImageType t) noexcept;
// Whether the format can carry an alpha channel: false for 0 and JPEG only.
bool hasAlpha(ImageType t) noexcept;

// Trims, lower-cases, maps "jpg" to JPEG, else matches a name exactly.
ImageType ParseType(std::string_view name);
// Exact, byte-for-byte match of a MIME type (no trimming, no parameters).
ImageType TypeOfMIME(std::string_view mime) noexcept;

// ---- resampling kernel ----

enum Kernel : std::int64_t {
  KernelDefault = 0,
  KernelNearest = 1,
  KernelLinear = 2,
  KernelCubic = 3,
  KernelMitchell = 4,
  KernelLanczos2 = 5,
  KernelLanczos3 = 6,
};

// Trims and lower-cases; none for any unknown name, "default" and the empty
// text included.
std::optional<Kernel> ParseKernel(std::string_view name);
// The libvips kernel to pass, or none for KernelDefault and any unknown value.
std::optional<VipsKernel> vipsKernel(Kernel k) noexcept;

// ---- gravity ----

enum Gravity : std::int64_t {
  GravityCentre = 0,
  GravityNorth = 1,
  GravityEast = 2,
  GravitySouth = 3,
  GravityWest = 4,
  GravitySmart = 5,
  GravityNorthEast = 6,
  GravitySouthEast = 7,
  GravitySouthWest = 8,
  GravityNorthWest = 9,
};

// ---- embed extension: libvips's own numbering ----

enum Extend : std::int64_t {
  ExtendBlack = 0,
  ExtendCopy = 1,
  ExtendRepeat = 2,
  ExtendMirror = 3,
  ExtendWhite = 4,
  ExtendBackground = 5,
};

// Values outside 1..5 are passed as black.
VipsExtend vipsExtend(Extend e) noexcept;

// ---- output colour space ----

enum Interpretation : std::int64_t {
  InterpretationSRGB = 0,
  InterpretationBW = 1,
};

// b-w for 1, sRGB for every other value.
VipsInterpretation vipsInterpretation(Interpretation i) noexcept;

// ---- chroma subsampling of JPEG, HEIF and AVIF ----

enum Subsample : std::int64_t {
  SubsampleAuto = 0,
  SubsampleOn = 1,
  SubsampleOff = 2,
};

// Trims and lower-cases "auto", "on" or "off"; none otherwise.
std::optional<Subsample> ParseSubsample(std::string_view name);
// The libvips mode to pass, or none for auto (libvips's default) and unknown values.
std::optional<VipsForeignSubsample> vipsSubsample(Subsample s) noexcept;

// ---- plain records ----

// A colour of 8-bit channels. All fields zero means that no colour was given.
struct Color {
  std::uint8_t R = 0;
  std::uint8_t G = 0;
  std::uint8_t B = 0;
  std::uint8_t A = 0;
  bool HasAlpha = false;  // A was given
};

// HasAlpha and A below 255.
bool translucent(const Color& c) noexcept;

// Where a watermark goes (see Placement::position in geometry.h).
struct Placement {
  imaging::Gravity Gravity = GravityCentre;  // anchor inside the image, shrunk by the margin
  bool Set = false;                          // a placement was asked for
  std::int64_t Left = 0;                     // absolute x
  std::int64_t Top = 0;                      // absolute y
  bool Absolute = false;                     // use Left and Top as they are
  std::int64_t Margin = 0;                   // distance kept from every edge; below 0 counts as 0
};

// Both 0: no blur; either above 0 blurs.
struct GaussianBlur {
  double Sigma = 0;
  double MinAmpl = 0;
};

// A text watermark. Each default applies only when the field is zero or empty.
struct Watermark {
  std::string Text;              // empty: no text watermark
  std::string Font;              // empty: "sans 10"
  std::int64_t Width = 0;        // wrap width in pixels; 0: image width / 6
  std::int64_t DPI = 0;          // 0: 150
  std::int64_t Margin = 0;       // spacing between repeated texts; 0: Width
  float Opacity = 0;             // 0: 0.25; above 1 counts as 1
  bool NoReplicate = false;      // draw once instead of tiling
  Color Background;              // text colour; zero: black
  imaging::Placement Placement;  // used when Set or Absolute; Margin 0 takes the watermark's
};

// An image watermark.
struct WatermarkImage {
  std::string Buf;               // the encoded overlay; empty: no image watermark
  std::int64_t Left = 0;         // x when neither tiled nor placed
  std::int64_t Top = 0;          // y likewise
  float Opacity = 0;             // 0: opaque; below 1 scales the overlay's alpha
  imaging::Placement Placement;  // used when Set
  double Scale = 0;              // above 0: overlay width = this fraction of the image width
  bool Replicate = false;        // tile the overlay over the whole image
  std::int64_t Margin = 0;       // spacing between tiles; below 0 counts as 0
};

struct Size {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// What an encoding engine call gives back.
struct Result {
  std::string Body;                         // the encoded image
  ImageType Type = ImageType::UnknownType;  // the output format
  imaging::Size Size;                       // one frame; for an animation the page height
};

// libvips's tracked-memory statistics.
struct MemStats {
  std::int64_t Mem = 0;      // bytes currently allocated through the tracked allocator
  std::int64_t MemHigh = 0;  // highest Mem since start
  std::int64_t Allocs = 0;   // live tracked allocations
  std::int64_t Files = 0;    // files libvips holds open
};

// Every processing and encoding option of one engine call. Passed by value; the
// zero value re-encodes in the source's format (or the default output format)
// with every default, the automatic EXIF rotation included.
struct Options {
  // ---- geometry ----
  std::int64_t Width = 0;       // target box width; 0 or below: not given
  std::int64_t Height = 0;      // target box height; 0 or below: not given
  std::int64_t AreaWidth = 0;   // width of the area to extract; 0: the box width
  std::int64_t AreaHeight = 0;  // height of the area to extract; 0: the box height
  std::int64_t Top = 0;         // y of the extract; any of Top, Left, AreaWidth, AreaHeight
  std::int64_t Left = 0;        // non-zero asks for an extract
  // ---- encoding ----
  std::int64_t Quality = 0;      // 0: 75 (PNG: not passed)
  std::int64_t Compression = 0;  // PNG compression level; 0: 6
  // ---- transformation ----
  std::int64_t Zoom = 0;       // above 0: enlarge by the whole factor Zoom + 1 both ways
  std::int64_t Speed = 0;      // WebP, AVIF and JPEG XL effort 9 - Speed; 0 or below: default
  std::int64_t Rotate = 0;     // degrees; any non-zero value also turns the exact resize into a fit
  bool Crop = false;           // cover the box and cut the overflow
  bool Embed = false;          // centre the scaled image on a canvas of the box size
  bool Enlarge = false;        // allow a result larger than the source
  bool Force = false;          // scale to exactly the box, ignoring the aspect ratio
  bool Flip = false;           // mirror left to right
  bool Flop = false;           // mirror top to bottom
  bool NoAutoRotate = false;   // do not apply the EXIF orientation
  bool NoProfile = false;      // convert through the ICC profile to sRGB, then drop it
  bool StripMetadata = false;  // convert through the ICC profile, keep no metadata
  bool Interlace = false;      // interlaced PNG, progressive JPEG
  bool Palette = false;        // palette-based PNG
  bool Lossless = false;       // lossless WebP, HEIF, AVIF and JPEG XL
  imaging::Gravity Gravity = GravityCentre;  // crop anchor; GravitySmart asks for a smart crop
  imaging::Extend Extend = ExtendBlack;      // fill of an embed
  Color Background;  // flattening, background extend, padding; zero: none / white
  imaging::Interpretation Interpretation = InterpretationSRGB;  // output colour space
  imaging::Kernel Kernel = KernelDefault;  // resize kernel; 0: libvips's default
  std::int64_t Page = 0;                   // page counted from 1; 0 and 1: the first
  std::int64_t Density = 0;                // SVG and PDF DPI; 0 or below: the loader's default
  std::int64_t FocusX = 0;                 // focus point in pixels of the oriented, rotated source
  std::int64_t FocusY = 0;
  bool HasFocus = false;                         // FocusX and FocusY were given
  imaging::Subsample Subsample = SubsampleAuto;  // JPEG, HEIF, AVIF chroma subsampling
  std::array<std::int64_t, 4> Padding{};         // top, right, bottom, left; all 0: none
  bool Animated = false;                         // keep every frame when the output can animate
  // Output format; 0: the source's, else PNG with alpha, else JPEG.
  ImageType Type = ImageType::UnknownType;
  double MaxPixels = 0;  // largest pixel count of any intermediate; 0 or below: no limit
  imaging::GaussianBlur GaussianBlur;
  imaging::Watermark Watermark;
  imaging::WatermarkImage WatermarkImage;
  // Raised when nobody waits for the result any more (not owned; null: never).
  const Cancellation* Cancel = nullptr;
};

}  // namespace tessarind::imaging
