#pragma once

// The innermost handler of every image route: the request's source, its
// bytes, revalidation, opening, parameters, the output type (negotiated on
// Accept for "auto"), the pixel limit, the route's operation and the reply.
// Every failure is answered through the error reply.

#include <cstdint>
#include <string>
#include <string_view>

#include "operations/operations.h"
#include "operations/params.h"
#include "service/application/cli.h"
#include "service/transport/http.h"
#include "worker/image_job.h"

namespace tessarind::service {

// The handler of one image route, with its own copy of the options.
Handler imageController(const ServerOptions& o, operations::Operation op);

// The image work of one request once its bytes are in hand; always answers.
// `overlays`: the image watermarks' overlays fetched beforehand (see
// fetchOverlays); a watermark without one fetches its own.
void imageHandler(ResponseWriter& w, Request& r, std::string bytes, const operations::Operation& op,
                  const ServerOptions& o, worker::Overlays overlays = {});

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
worker::Overlays fetchOverlays(const Request& r, operations::Operation op);

// One image request counted in flight, from adaptConcurrency until this value
// goes, and the libvips concurrency it was given. A move hands the count over.
class AdaptedConcurrency {
 public:
  AdaptedConcurrency(AdaptedConcurrency&& other) noexcept;
  AdaptedConcurrency& operator=(AdaptedConcurrency&&) = delete;
  ~AdaptedConcurrency();

  std::int64_t value() const noexcept { return value_; }

 private:
  friend AdaptedConcurrency adaptConcurrency();
  explicit AdaptedConcurrency(std::int64_t value) noexcept : value_(value) {}

  std::int64_t value_;
  bool counted_ = true;
};

// Counts the image request in and gives the libvips concurrency for it: the
// processors divided by the requests in flight, at least 1.
AdaptedConcurrency adaptConcurrency();
// The image requests between the start and the end of their processing.
std::int64_t inFlightImageRequests() noexcept;

// The Content-Disposition of a reply ("inline; filename=..."), the
// extension following the reply's type; "" for no header.
std::string contentDisposition(std::string_view filename, std::string_view mime);

}  // namespace tessarind::service
