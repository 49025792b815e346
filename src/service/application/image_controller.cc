#include "service/application/image_controller.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "imaging/errors.h"
#include "imaging/types.h"
#include "operations/error.h"
#include "operations/http_date.h"
#include "operations/image_stats.h"
#include "operations/media_type.h"
#include "operations/operations_json.h"
#include "operations/query.h"
#include "operations/request_options.h"
#include "operations/text.h"
#include "service/application/error_reply.h"
#include "service/application/etag.h"
#include "service/application/remote_bytes.h"
#include "service/middleware/vary.h"
#include "service/transport/server_state.h"
#include "service/workers/worker_pool.h"
#include "sources/http_source.h"
#include "sources/image_url.h"
#include "sources/source.h"
#include "sources/watermark_image.h"
#include "worker/image_job.h"

namespace tessarind::service {
namespace {

using operations::Error;
using operations::Failure;
using operations::NewError;
using worker::ImageJob;
using worker::JobOutcome;
using worker::Overlays;

// The source-information record of one request: attached for GET and HEAD,
// where the sources fill it, and detached from the request when this goes.
class AttachedSourceInfo {
 public:
  explicit AttachedSourceInfo(Request& r) : r_(r) {
    if (r.method == "GET" || r.method == "HEAD") sources::withSourceInfo(r, info_);
  }
  ~AttachedSourceInfo() { r_.source = nullptr; }
  AttachedSourceInfo(const AttachedSourceInfo&) = delete;
  AttachedSourceInfo& operator=(const AttachedSourceInfo&) = delete;

  const operations::SourceInfo& info() const noexcept { return info_; }

 private:
  Request& r_;
  operations::SourceInfo info_;
};

// The last element of a slash-separated path: trailing slashes dropped, "."
// for an empty path, "/" for slashes only.
std::string_view baseName(std::string_view p) noexcept {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Answers a failed operation. A reply negotiated on Accept says so even when
// it fails.
void replyOperationFailure(Request& r, ResponseWriter& w, const Failure& f, bool vary,
                           const ServerOptions& o) {
  if (vary) addVary(w.Header(), "Accept");
  if (f.Is(imaging::ErrResolutionTooBig))
    return ErrorReply(r, w, operations::ErrTooManyPixels(), o);
  if (f.Is(imaging::ErrCancelled)) return ErrorReply(r, w, operations::ErrProcessingCancelled(), o);
  if (const Error* e = f.error()) return ErrorReply(r, w, *e, o);
  ErrorReply(r, w, NewError("Error while processing the image: " + f.message(), 400), o);
}

}  // namespace

namespace {

// The overlay a "watermarkImage" step's params name with an http(s) URL.
bool namesRemoteOverlay(const operations::PipelineOperation& step) {
  if (step.Name != "watermarkImage" || !step.Params || !step.Params->is_object()) return false;
  const auto image = step.Params->find("image");
  return image != step.Params->end() && image->is_string() &&
         sources::isHTTPURL(image->get_ref<const std::string&>());
}

}  // namespace

std::string contentDisposition(std::string_view filename, std::string_view mime) {
  if (filename.empty()) return "";
  std::string slashed(filename);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  std::string_view name = operations::trimSpace(baseName(slashed));
  if (name.empty() || name == "." || name == "/") return "";
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos)
    name = name.substr(0, dot);
  std::string full(name);
  if (const std::string_view ext = imaging::Extension(imaging::TypeOfMIME(mime)); !ext.empty()) {
    full += '.';
    full += ext;
  }
  return operations::FormatMediaType("inline", {{"filename", std::move(full)}});
}

bool fetchesOverlay(const Request& r) {
  const operations::QueryParams query = operations::ParseQuery(r.rawQuery);
  const auto image = query.find("image");
  if (image != query.end() && !image->second.empty() && sources::isHTTPURL(image->second.front()))
    return true;
  const auto steps = query.find("operations");
  if (steps == query.end() || steps->second.empty()) return false;
  const auto parsed = operations::parseJSONOperations(steps->second.front());
  return parsed && std::any_of(parsed->begin(), parsed->end(), namesRemoteOverlay);
}

OverlayImages overlayImages(const Request& r, operations::Operation op) {
  OverlayImages images;
  if (op != operations::WatermarkImage && op != operations::Pipeline) return images;
  auto options = operations::queryOptions(r.rawQuery);
  if (!options) return images;
  if (op == operations::WatermarkImage) {
    if (!options->Image.empty()) images.route = options->Image;
    return images;
  }
  // The steps as the image work will check them: their types resolved alike
  // ("auto" stays a text, which checks as any other would).
  operations::resolveStepTypes(*options, [] { return std::string("auto"); });
  operations::PipelineOperations& steps = options->Operations;
  if (!operations::ValidatePipeline(steps, *options)) return images;
  images.steps.resize(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const operations::ImageOptions& step = steps[i].ImageOptions;
    if (steps[i].Operation == operations::WatermarkImage && !step.Image.empty())
      images.steps[i] = step.Image;
  }
  return images;
}

Overlays fetchOverlays(const sources::ImageSources& sources, const Request& r,
                       operations::Operation op, const FetchedOverlays* fetched) {
  const auto fetch = [&](const std::string& image) -> operations::Expected<std::string> {
    if (fetched && sources::isHTTPURL(image)) {
      if (const auto it = fetched->find(image); it != fetched->end()) return it->second;
    }
    return sources::FetchWatermarkImage(sources, image);
  };
  const OverlayImages images = overlayImages(r, op);
  Overlays overlays;
  if (images.route) overlays.route = fetch(*images.route);
  overlays.steps.resize(images.steps.size());
  for (std::size_t i = 0; i < images.steps.size(); ++i) {
    if (images.steps[i]) overlays.steps[i] = fetch(*images.steps[i]);
  }
  return overlays;
}

void imageHandler(ResponseWriter& w, Request& r, std::string bytes, const operations::Operation& op,
                  const ServerOptions& o, const ImageServices& services, Overlays overlays) {
  // Counted out on every exit.
  std::optional<AdaptedConcurrency> adapted;
  if (o.AdaptConcurrency) adapted.emplace(services.inFlight.adapt());

  ImageJob job;
  job.operation = worker::operationName(op);
  job.query = r.rawQuery;
  job.accept = std::string(r.headers.Get("Accept"));
  job.maxAllowedPixels = o.MaxAllowedPixels;
  job.concurrency = adapted ? adapted->value() : 0;
  job.overlays = std::move(overlays);
  const std::size_t size = bytes.size();
  JobOutcome out;
  if (WorkerPool* pool = services.workers) {
    // Opening the image, its options and its pixels: all in a worker.
    const auto timeout = std::chrono::seconds(std::max<std::int64_t>(0, o.HTTPWriteTimeout));
    out = pool->run(job, bytes, r.cancel.get(), timeout, clientAddress(r.remoteAddr));
  } else {
    out = worker::runImageJob(job, std::make_shared<const std::string>(std::move(bytes)),
                              r.cancel.get());
  }

  operations::ImageStats* stats = operations::imageStatsOf(r);
  if (stats && !out.inputType.empty()) stats->setInput(out.inputType, size, out.inputPixels);
  if (!out.image) return replyOperationFailure(r, w, out.image.error(), out.vary, o);
  operations::Image& image = *out.image;

  w.Header().Set("Content-Length", std::to_string(image.Body.size()));
  w.Header().Set("Content-Type", image.Mime);
  if (o.ReturnSize && image.Width > 0) {
    w.Header().Set("Image-Width", std::to_string(image.Width));
    w.Header().Set("Image-Height", std::to_string(image.Height));
  }
  if (out.vary) addVary(w.Header(), "Accept");
  if (std::string disposition = contentDisposition(out.filename, image.Mime); !disposition.empty())
    w.Header().Set("Content-Disposition", std::move(disposition));
  if (stats) stats->setOutput(image.Mime);
  w.Write(std::move(image.Body));
}

ImageRouteBuilder imageRoutes(const ServerOptions& o, ImageServices services) {
  return [o, services](operations::Operation op) { return imageController(o, op, services); };
}

namespace {

// The image's bytes: fetched beforehand (`remote`, with the source
// information recorded as the source would), else read by the source now.
operations::Expected<std::string> imageBytes(sources::ImageSource& source, Request& r,
                                             RemoteBytes* remote) {
  if (!remote || !remote->image) return source.GetImage(r);
  auto& image = *remote->image;
  if (!image) return operations::Fail(std::move(image.error()));
  if (image->modified) sources::setSourceModified(&r, *image->modified);
  sources::setSourceCacheControl(&r, image->cacheControl);
  return std::move(image->body);
}

// The handling of an image request with its bytes in hand, or to be read
// from its source (`remote`: what was fetched beforehand; null: nothing).
void handleImage(Request& r, ResponseWriter& w, const ServerOptions& o, operations::Operation op,
                 const ImageServices& services, RemoteBytes* remote) {
  sources::ImageSource* source = services.sources.match(r);
  if (!source) return ErrorReply(r, w, operations::ErrCannotProcess(), o);

  // GET and HEAD carry a source-information record for the sources to
  // fill; it lives until this handler returns.
  const AttachedSourceInfo attached(r);
  const operations::SourceInfo& info = attached.info();

  auto bytes = imageBytes(*source, r, remote);
  if (!bytes) {
    if (const Error* e = bytes.error().error()) return ErrorReply(r, w, *e, o);
    return ErrorReply(r, w, NewError(bytes.error().message(), 400), o);
  }
  if (bytes->empty()) return ErrorReply(r, w, operations::ErrUnreadableImage(), o);

  if (r.source) {
    const std::string etag = imageETag(r, *bytes);
    w.Header().Set("ETag", etag);
    if (info.modified != std::chrono::system_clock::time_point{})
      w.Header().Set("Last-Modified", operations::httpDate(info.modified));
    if (o.ForwardCacheControl && o.HTTPCacheTTL < 0 && !info.cacheControl.empty())
      w.Header().Set("Cache-Control", info.cacheControl);
    if (notModified(r, etag, info.modified)) {
      w.WriteHeader(304);
      return;
    }
  }
  // The bytes are in hand (the overlays too: the image work reads no file
  // and fetches nothing): the image work runs on an image worker.
  Overlays overlays = fetchOverlays(services.sources, r, op, remote ? &remote->overlays : nullptr);
  imageHandler(w, r, std::move(*bytes), op, o, services, std::move(overlays));
}

// What a request must fetch from remote servers before its image work: its
// image when the remote source serves it, and its overlays named by URL.
std::shared_ptr<RemoteBytes> remoteBytes(const Request& r, operations::Operation op,
                                         const ImageServices& services) {
  const sources::ImageSource* matched = services.sources.match(r);
  const bool image = matched != nullptr && matched == services.sources.remote();
  std::vector<std::string> urls;
  if (fetchesOverlay(r)) {
    const OverlayImages images = overlayImages(r, op);
    if (images.route && sources::isHTTPURL(*images.route)) urls.push_back(*images.route);
    for (const auto& step : images.steps)
      if (step && sources::isHTTPURL(*step)) urls.push_back(*step);
  }
  if (!image && urls.empty()) return nullptr;
  return std::make_shared<RemoteBytes>(services.sources, r, image, std::move(urls));
}

}  // namespace

Handler imageController(const ServerOptions& o, operations::Operation op, ImageServices services) {
  return [o, op, services](Request& r, ResponseWriter& w) {
    if (!r.bodyPending) return handleImage(r, w, o, op, services, nullptr);
    // On the request's head: what must come from remote servers is fetched
    // by the server beside the body, and the image work waits for both.
    std::shared_ptr<RemoteBytes> remote = remoteBytes(r, op, services);
    w.bytesFrom = remote;
    w.afterBody = [o, op, services, remote](Request& request, ResponseWriter& out) {
      handleImage(request, out, o, op, services, remote.get());
    };
  };
}

}  // namespace tessarind::service
