/*
 * Turns a raw query and an Accept header into the options for one opened source. queryOptions
 * builds and checks the options. prepareOptions then resolves "auto" through autoType, which asks
 * determineAcceptMimeType and falls back to the source's own type, does the same for the pipeline
 * steps through resolveStepTypes, and finally enforces the pixel limit.
 */
#include "operations/request_options.h"

#include <cstddef>
#include <utility>

#include "imaging/types.h"
#include "operations/media_type.h"
#include "operations/query.h"
#include "operations/scalar.h"

namespace tessarind::operations {

tl::expected<ImageOptions, Error> queryOptions(std::string_view rawQuery) {
  auto built = buildParamsFromQuery(ParseQuery(rawQuery));
  if (!built)
    return tl::unexpected(
        NewError("Error while processing parameters, " + built.error().message(), 400));
  // Empty and "auto" pass unchecked here; "auto" is resolved against the image in prepareOptions.
  if (built->Type != "auto" && !built->Type.empty() &&
      !imaging::CanSave(imaging::ParseType(built->Type)))
    return tl::unexpected(ErrUnsupportedOutputType());
  return std::move(*built);
}

std::string determineAcceptMimeType(std::string_view accept) {
  while (true) {
    const std::size_t comma = accept.find(',');
    const std::string_view piece = accept.substr(0, comma);
    if (const auto media = ParseMediaType(piece)) {
      bool refused = false;
      if (const auto q = media->params.find("q"); q != media->params.end()) {
        const auto value = parseFloat(q->second);
        // Only a q that parses and is zero or below refuses the piece; an unreadable q leaves it
        // accepted.
        refused = value && *value <= 0;
      }
      if (!refused) {
        if (media->type == "image/jxl") return "jxl";
        if (media->type == "image/avif") return "avif";
        // Header order wins over q weights: "image/webp;q=0.1, image/avif" gives "webp".
        if (media->type == "image/webp") return "webp";
      }
    }
    if (comma == std::string_view::npos) return "";
    accept.remove_prefix(comma + 1);
  }
}

std::string autoType(std::string_view accept, const imaging::Source& source) {
  if (std::string negotiated = determineAcceptMimeType(accept); !negotiated.empty())
    return negotiated;
  switch (source.Type()) {
    case imaging::ImageType::JPEG:
    case imaging::ImageType::PNG:
    case imaging::ImageType::GIF: return std::string(imaging::String(source.Type()));
    default: return source.Metadata().Alpha ? "png" : "jpeg";
  }
}

bool resolveStepTypes(ImageOptions& o, const std::function<std::string()>& autoName) {
  bool negotiated = false;
  const std::size_t last = o.Operations.empty() ? 0 : o.Operations.size() - 1;
  for (std::size_t i = 0; i < o.Operations.size(); ++i) {
    auto& params = o.Operations[i].Params;
    // Only the last step may inherit the request's type; for that step, missing params become an
    // empty object to carry it.
    const bool fillIn = i == last && !o.Type.empty();
    if (!params && fillIn) params = nlohmann::json::object();
    if (!params || !params->is_object()) continue;
    const auto type = params->find("type");
    const bool isString = type != params->end() && type->is_string();
    // Each "auto" calls autoName again. A string type other than "auto" stays, while a missing or
    // non-string type on the last step is overwritten: request type "webp" and params
    // {"width":100} become {"width":100,"type":"webp"}.
    if (isString && type->get_ref<const std::string&>() == "auto") {
      *type = autoName();
      negotiated = true;
    } else if (!isString && fillIn) {
      (*params)["type"] = o.Type;
    }
  }
  return negotiated;
}

bool pipelineTypes(ImageOptions& o, std::string_view accept, const imaging::Source& source) {
  return resolveStepTypes(o, [&] { return autoType(accept, source); });
}

tl::expected<PreparedOptions, Error> prepareOptions(std::string_view rawQuery,
                                                    std::string_view accept,
                                                    const imaging::Source& source,
                                                    double maxAllowedPixels) {
  auto built = queryOptions(rawQuery);
  if (!built) return tl::unexpected(std::move(built.error()));
  PreparedOptions p{std::move(*built), false};
  ImageOptions& options = p.options;
  // Resolved before the steps, so the last step inherits a concrete type; otherwise
  // resolveStepTypes would copy "auto" into it unresolved.
  if (options.Type == "auto") {
    options.Type = autoType(accept, source);
    p.vary = true;
  }
  if (pipelineTypes(options, accept, source)) p.vary = true;

  const imaging::Size size = source.Size();
  // Computed in doubles so that large sizes cannot overflow: 4000 by 3000 is 12 megapixels and
  // fails a limit of 10, while exactly the limit passes.
  const double pixels = static_cast<double>(size.Width) * static_cast<double>(size.Height);
  if (pixels / 1e6 > maxAllowedPixels) return tl::unexpected(ErrTooManyPixels());
  // From here on the limit is in pixels: a limit of 10 becomes 10000000.
  options.MaxPixels = maxAllowedPixels * 1e6;
  return p;
}

}  // namespace tessarind::operations
