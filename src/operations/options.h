#pragma once

// The mapping of a request's ImageOptions to the engine's options, and the
// aspect-ratio rule (also used by the placeholder reply).

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "imaging/types.h"
#include "operations/params.h"

namespace tessarind::operations {

// The common mapping: a field-by-field copy plus the background colour, the
// focus point (only when both sides were given), the aspect ratio (when
// exactly one side is set) and the blur. Pure; cannot fail.
imaging::Options ImagingOptions(const ImageOptions& o);

// A ratio "w:h" of whole numbers.
struct AspectRatio {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const AspectRatio&, const AspectRatio&) = default;
};

// Lower-cased and trimmed, split at colons; fewer than two parts give none; a
// part that is not a whole decimal number counts as 0.
std::optional<AspectRatio> parseAspectRatio(std::string_view text);

// Exactly one of width and height is not 0, and the ratio text is not empty.
bool shouldTransformByAspectRatio(std::int64_t width, std::int64_t height,
                                  std::string_view aspectratio);

// The other side from the given one: a given width always wins. Unchanged
// without a ratio or with a side of the ratio 0 or below.
std::pair<std::int64_t, std::int64_t> transformByAspectRatio(std::int64_t width,
                                                             std::int64_t height,
                                                             std::optional<AspectRatio> ratio);

}  // namespace tessarind::operations
