#pragma once

// The innermost handler of every image route: the request's source, its
// bytes, revalidation, opening, parameters, the output type (negotiated on
// Accept for "auto"), the pixel limit, the route's operation and the reply.
// Every failure is answered through the error reply.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "operations/operations.h"
#include "operations/params.h"
#include "operations/source.h"
#include "service/application/cli.h"
#include "service/application/in_flight_images.h"
#include "service/transport/http.h"
#include "service/workers/worker_pool.h"
#include "worker/image_job.h"

namespace tessarind::service {

// What the image routes use that lives as long as the service; the service's
// root owns each and outlives the routes.
struct ImageServices {
  const operations::ImageSources& sources;
  WorkerPool* workers = nullptr;  // null: the image work runs in this process (tests)
  InFlightImages& inFlight;
};

// The handler of one image route, with its own copy of the options.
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
// Every overlay the request's operation names, fetched now from the mount or
// the network (before the image work, so that no image worker waits on the
// network for them, and the worker processes read no file): the image
// watermark's "image", or that of each "watermarkImage" step of a pipeline.
// Nothing is fetched for options that fail to build, an output type that
// cannot be saved, or a pipeline whose list does not validate: the image work
// answers those with their error. A failed fetch is kept for its watermark,
// which fails with it when it runs.
worker::Overlays fetchOverlays(const operations::ImageSources& sources, const Request& r,
                               operations::Operation op);

// The Content-Disposition of a reply ("inline; filename=..."), the
// extension following the reply's type; "" for no header.
std::string contentDisposition(std::string_view filename, std::string_view mime);

}  // namespace tessarind::service
