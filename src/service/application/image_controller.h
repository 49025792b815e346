#pragma once

// The innermost handler of every image route: the request's source, its
// bytes, revalidation, opening, parameters, the output type (negotiated on
// Accept for "auto"), the pixel limit, the route's operation and the reply.
// Every failure is answered through the error reply.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/operations.h"
#include "operations/params.h"
#include "service/application/cli.h"
#include "service/application/in_flight_images.h"
#include "service/transport/http.h"
#include "service/workers/worker_pool.h"
#include "sources/image_sources.h"
#include "worker/image_job.h"

namespace tessarind::service {

// What the image routes use that lives as long as the service; the service's
// root owns each and outlives the routes.
struct ImageServices {
  const sources::ImageSources& sources;
  WorkerPool* workers = nullptr;  // null: the image work runs in this process (tests)
  InFlightImages& inFlight;
};

// The handler of one image route, with its own copy of the options. On a
// request's head (Request::bodyPending) it leaves its work for once the body
// is in hand, and the remote image and overlays the request names in
// ResponseWriter::bytesFrom, fetched by then; else it does all at once.
Handler imageController(const ServerOptions& o, operations::Operation op, ImageServices services);

// The controllers of the image routes, one per operation (routes.h).
using ImageRouteBuilder = std::function<Handler(operations::Operation)>;
ImageRouteBuilder imageRoutes(const ServerOptions& o, ImageServices services);

// The image work of one request once its bytes are in hand; always answers.
// `overlays`: the image watermarks' overlays fetched beforehand (see
// fetchOverlays); a watermark without one fails as naming no usable source.
void imageHandler(ResponseWriter& w, Request& r, std::string bytes, const operations::Operation& op,
                  const ServerOptions& o, const ImageServices& services,
                  worker::Overlays overlays = {});

// True when the request may fetch a remote overlay: the "image" of the query,
// or that of a "watermarkImage" step of its "operations", is an http(s) URL.
// Such requests wait on the network before their image work, as GET requests
// do.
bool fetchesOverlay(const Request& r);
// The overlays the request's operation names: the image watermark's
// "image", or that of each "watermarkImage" step of a pipeline. None for
// options that fail to build or a pipeline whose list does not validate: the
// image work answers those with their error.
struct OverlayImages {
  std::optional<std::string> route;
  std::vector<std::optional<std::string>> steps;
};
OverlayImages overlayImages(const Request& r, operations::Operation op);

// Overlays fetched beforehand from remote servers, by URL.
using FetchedOverlays = std::map<std::string, operations::Expected<std::string>>;
// Every overlay the request's operation names, in hand before the image work
// (so that no image worker waits on the network for them, and the worker
// processes read no file): those in `fetched` (may be null) as they came,
// the others read from the mount or fetched now. A failed fetch is kept for
// its watermark, which fails with it when it runs.
worker::Overlays fetchOverlays(const sources::ImageSources& sources, const Request& r,
                               operations::Operation op, const FetchedOverlays* fetched = nullptr);

// The Content-Disposition of a reply ("inline; filename=..."), the
// extension following the reply's type; "" for no header.
std::string contentDisposition(std::string_view filename, std::string_view mime);

}  // namespace tessarind::service
