/*
 * Maps the engine's image formats and option enumerations to names, MIME types, extensions and
 * libvips values, and parses text back into them. A single table of formats serves both
 * directions. String and MIME look an entry up by type, while ParseType and TypeOfMIME scan the
 * same rows by text, so one row makes a format nameable and parseable at once. The name parsers
 * trim and lower-case their input first, but the MIME lookup does not.
 */
#include "imaging/types.h"

#include "imaging/ascii.h"

namespace tessarind::imaging {
namespace {

// One row per nameable format. UnknownType has no row, which is how every lookup ends in its
// fallback.
struct TypeEntry {
  ImageType type;
  std::string_view name;
  std::string_view mime;
};

// clang-format off
constexpr TypeEntry kImageTypes[] = {
  {ImageType::JPEG, "jpeg", "image/jpeg"},
  {ImageType::PNG,  "png",  "image/png"},
  {ImageType::WEBP, "webp", "image/webp"},
  {ImageType::GIF,  "gif",  "image/gif"},
  {ImageType::TIFF, "tiff", "image/tiff"},
  {ImageType::SVG,  "svg",  "image/svg+xml"},
  {ImageType::PDF,  "pdf",  "application/pdf"},
  {ImageType::HEIF, "heif", "image/heif"},
  {ImageType::AVIF, "avif", "image/avif"},
  {ImageType::JXL,  "jxl",  "image/jxl"},
};

// Only these names parse. KernelDefault has no row, so "default" gives none, like an unknown name.
constexpr std::pair<std::string_view, Kernel> kKernelNames[] = {
  {"nearest",  KernelNearest},
  {"linear",   KernelLinear},
  {"cubic",    KernelCubic},
  {"mitchell", KernelMitchell},
  {"lanczos2", KernelLanczos2},
  {"lanczos3", KernelLanczos3},
};

constexpr std::pair<std::string_view, Subsample> kSubsampleNames[] = {
  {"auto", SubsampleAuto},
  {"on",   SubsampleOn},
  {"off",  SubsampleOff},
};
// clang-format on

const TypeEntry* Find(ImageType t) noexcept {
  // A linear scan of at most ten rows. It returns null for UnknownType and for any value without a
  // row.
  for (const auto& e : kImageTypes)
    if (e.type == t) return &e;
  return nullptr;
}

// Trims white space at both ends and lower-cases ASCII letters.
std::string Normalize(std::string_view s) { return asciiLower(trimBlanks(s)); }

}  // namespace

std::string_view String(ImageType t) noexcept {
  const TypeEntry* e = Find(t);
  return e ? e->name : "unknown";
}

std::string_view Extension(ImageType t) noexcept {
  switch (t) {
    case ImageType::UnknownType: return "";
    case ImageType::JPEG: return "jpg";
    case ImageType::TIFF: return "tif";
    // The remaining formats, and values without a row, take the table name: PNG gives "png", and
    // an unnamed value gives "unknown".
    default: return String(t);
  }
}

std::string_view MIME(ImageType t) noexcept {
  const TypeEntry* e = Find(t);
  return e ? e->mime : "application/octet-stream";
}

bool CanSave(ImageType t) noexcept {
  return t != ImageType::UnknownType && t != ImageType::SVG && t != ImageType::PDF;
}

bool canAnimate(ImageType t) noexcept {
  return t == ImageType::GIF || t == ImageType::WEBP || t == ImageType::JXL;
}

bool hasPages(ImageType t) noexcept {
  switch (t) {
    case ImageType::WEBP:
    case ImageType::GIF:
    case ImageType::TIFF:
    case ImageType::PDF:
    case ImageType::HEIF:
    case ImageType::AVIF:
    case ImageType::JXL: return true;
    default: return false;
  }
}

bool hasAlpha(ImageType t) noexcept { return t != ImageType::UnknownType && t != ImageType::JPEG; }

ImageType ParseType(std::string_view name) {
  const std::string n = Normalize(name);
  // The alias is checked before the table because the table's JPEG name is "jpeg". For example, "
  // JPG " normalizes to "jpg" and gives JPEG.
  if (n == "jpg") return ImageType::JPEG;
  for (const auto& e : kImageTypes)
    if (e.name == n) return e.type;
  return ImageType::UnknownType;
}

ImageType TypeOfMIME(std::string_view mime) noexcept {
  // The match is byte for byte, so "IMAGE/PNG" or "image/png; q=1" give UnknownType.
  for (const auto& e : kImageTypes)
    if (e.mime == mime) return e.type;
  return ImageType::UnknownType;
}

std::optional<Kernel> ParseKernel(std::string_view name) {
  const std::string n = Normalize(name);
  for (const auto& [key, kernel] : kKernelNames)
    if (key == n) return kernel;
  return std::nullopt;
}

std::optional<VipsKernel> vipsKernel(Kernel k) noexcept {
  switch (k) {
    case KernelNearest: return VIPS_KERNEL_NEAREST;
    case KernelLinear: return VIPS_KERNEL_LINEAR;
    case KernelCubic: return VIPS_KERNEL_CUBIC;
    case KernelMitchell: return VIPS_KERNEL_MITCHELL;
    case KernelLanczos2: return VIPS_KERNEL_LANCZOS2;
    case KernelLanczos3: return VIPS_KERNEL_LANCZOS3;
    default: return std::nullopt;
  }
}

VipsExtend vipsExtend(Extend e) noexcept {
  // ExtendBlack (0) also takes this branch and becomes black. Values 1..5 are cast straight
  // through, relying on Extend sharing libvips's numbering.
  if (e < ExtendCopy || e > ExtendBackground) return VIPS_EXTEND_BLACK;
  return static_cast<VipsExtend>(e);
}

VipsInterpretation vipsInterpretation(Interpretation i) noexcept {
  return i == InterpretationBW ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
}

std::optional<Subsample> ParseSubsample(std::string_view name) {
  const std::string n = Normalize(name);
  for (const auto& [key, mode] : kSubsampleNames)
    if (key == n) return mode;
  return std::nullopt;
}

std::optional<VipsForeignSubsample> vipsSubsample(Subsample s) noexcept {
  switch (s) {
    case SubsampleOn: return VIPS_FOREIGN_SUBSAMPLE_ON;
    case SubsampleOff: return VIPS_FOREIGN_SUBSAMPLE_OFF;
    // SubsampleAuto gives none, so the caller passes nothing and libvips's own default applies.
    default: return std::nullopt;
  }
}

// Without HasAlpha a colour counts as opaque whatever A holds, so the zero Color is not
// translucent.
bool translucent(const Color& c) noexcept { return c.HasAlpha && c.A < 255; }

}  // namespace tessarind::imaging
