#pragma once

// The operation catalogue: each image route's operation, the table of step
// names for pipelines, and Process, the one place where the engine runs (with
// one JPEG retry after an encode failure, and the abort guard).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "imaging/source.h"
#include "imaging/types.h"
#include "operations/error.h"
#include "operations/params.h"

namespace tessarind::operations {

// The result of an operation.
struct Image {
  std::string Body;  // the encoded image or Info's JSON; empty for an intermediate result
  std::string Mime;  // MIME type of Body; empty for an intermediate result
  std::int64_t Width =
      0;  // one frame's size as the engine reports it; 0 for Info and intermediates
  std::int64_t Height = 0;
  std::unique_ptr<imaging::Source>
      Source;  // an intermediate pipeline step's unencoded image, owned
};

// The operations (each an Operation, see params.h).
Expected<Image> Resize(imaging::Source& source, ImageOptions o);
Expected<Image> Fit(imaging::Source& source, ImageOptions o);
Expected<Image> Enlarge(imaging::Source& source, ImageOptions o);
Expected<Image> Extract(imaging::Source& source, ImageOptions o);
Expected<Image> Crop(imaging::Source& source, ImageOptions o);
Expected<Image> SmartCrop(imaging::Source& source, ImageOptions o);
Expected<Image> Rotate(imaging::Source& source, ImageOptions o);
Expected<Image> AutoRotate(imaging::Source& source, ImageOptions o);
Expected<Image> Flip(imaging::Source& source, ImageOptions o);
Expected<Image> Flop(imaging::Source& source, ImageOptions o);
Expected<Image> Thumbnail(imaging::Source& source, ImageOptions o);
Expected<Image> Zoom(imaging::Source& source, ImageOptions o);
Expected<Image> Convert(imaging::Source& source, ImageOptions o);
Expected<Image> Watermark(imaging::Source& source, ImageOptions o);
Expected<Image> WatermarkImage(imaging::Source& source, ImageOptions o);
Expected<Image> GaussianBlur(imaging::Source& source, ImageOptions o);
Expected<Image> Info(imaging::Source& source, ImageOptions o);
// The pipeline (pipeline.cc).
Expected<Image> Pipeline(imaging::Source& source, ImageOptions o);

// The most steps a pipeline runs.
inline constexpr std::size_t kMaxPipelineSteps = 10;
// The pipeline's checks of its list before any image work: its length, then
// step by step the operation (from the table) and the options (from the
// step's params, with the request's pixel limit and cancellation, and the
// step's fetched overlay). The first failure ends them; no image is touched.
Status ValidatePipeline(PipelineOperations& steps, const ImageOptions& request);

// The sixteen pipeline step names (exact, case-sensitive) to their operations.
const std::map<std::string_view, Operation>& operationsByName();

// Runs the engine once: Transform for an intermediate step, else Process with
// one JPEG retry after an encode failure of WebP, HEIF, AVIF or JPEG XL. An
// exception out of an engine call fails this call alone.
Expected<Image> Process(imaging::Source& source, imaging::Options o, bool intermediate);

// The size of an iw x ih image fitted into fw x fh; each side at least 1.
std::pair<std::int64_t, std::int64_t> calculateDestinationFitDimension(std::int64_t iw,
                                                                       std::int64_t ih,
                                                                       std::int64_t fw,
                                                                       std::int64_t fh);

}  // namespace tessarind::operations
