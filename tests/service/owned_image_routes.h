#pragma once

// The image routes of the service's route table over parts that the routes
// themselves own, for tests that build a route table without the service's
// root: the given image sources (none: no source, so every image request is
// refused by the controller), no worker pool (the image work runs in the
// test process) and an in-flight count of their own.

#include <memory>
#include <utility>

#include "service/application/cli.h"
#include "service/application/image_controller.h"
#include "service/application/in_flight_images.h"
#include "service/transport/http.h"
#include "sources/image_sources.h"

namespace tessarind::service {

inline std::function<Handler(operations::Operation)> ownedImageRoutes(
    const ServerOptions& o, sources::ImageSources sources = {}) {
  struct Parts {
    sources::ImageSources sources;
    InFlightImages inFlight{2};
  };
  auto parts = std::make_shared<Parts>();
  parts->sources = std::move(sources);
  return [o, parts](operations::Operation op) -> Handler {
    Handler route = imageController(o, op, {parts->sources, nullptr, parts->inFlight});
    return [route = std::move(route), parts](Request& r, ResponseWriter& w) { route(r, w); };
  };
}

}  // namespace tessarind::service
