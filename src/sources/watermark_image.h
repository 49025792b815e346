#pragma once

// The overlay of an image watermark: its bytes, from a remote URL or from
// below the mount.

#include <string>
#include <string_view>

#include "operations/error.h"
#include "sources/image_sources.h"

namespace tessarind::sources {

using operations::Expected;

// An http(s) URL is fetched with FetchRemoteImage; any other text is a path
// below the mount, used as it came (no second decoding).
// ErrImageParamSource without -mount.
Expected<std::string> FetchWatermarkImage(const ImageSources& sources, std::string_view image);

}  // namespace tessarind::sources
