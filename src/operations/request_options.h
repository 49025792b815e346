#pragma once

// The options of an image request's operation, from its query and its
// Accept header for the opened source: "auto" output types negotiated,
// the type checked, the pixel limit applied. The service uses it to know
// which overlays a request names before its image work; the image worker
// to build the options of the job it runs.

#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "imaging/source.h"
#include "operations/error.h"
#include "operations/params.h"

namespace tessarind::operations {

// The options of a query as far as they can be had without the image: built
// from the query, with an output type other than "auto" checked. The client
// error to answer with when they cannot be built.
tl::expected<ImageOptions, Error> queryOptions(std::string_view rawQuery);

// The options for this source: "auto" types resolved (`vary`: the reply
// depends on Accept), the pixel limit (megapixels) applied.
struct PreparedOptions {
  ImageOptions options;
  bool vary = false;
};
tl::expected<PreparedOptions, Error> prepareOptions(std::string_view rawQuery,
                                                    std::string_view accept,
                                                    const imaging::Source& source,
                                                    double maxAllowedPixels);

// "jxl", "avif" or "webp" from the Accept header (header order decides), or
// the source's own type when it is jpeg, png or gif, else "png" with an alpha
// channel and "jpeg" without.
std::string autoType(std::string_view accept, const imaging::Source& source);
// "jxl", "avif", "webp" or "": the first acceptable one of the three in the
// Accept text (a q of 0 or below refuses a piece; wildcards match nothing).
std::string determineAcceptMimeType(std::string_view accept);
// Resolves "auto" in the pipeline steps and gives the last step the request's
// type when it has none of its own; true when a step said "auto".
bool pipelineTypes(ImageOptions& o, std::string_view accept, const imaging::Source& source);
// pipelineTypes with "auto" resolved by `autoName`: without the image, a step's
// types are checked as they will be with it.
bool resolveStepTypes(ImageOptions& o, const std::function<std::string()>& autoName);

}  // namespace tessarind::operations
