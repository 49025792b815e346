#pragma once

// The handlers of the non-image routes: the version index (and the 404 for
// every path no other route takes), the HTML upload form, and the health
// report. None of them looks at the method.

#include <chrono>

#include "service/application/cli.h"
#include "service/transport/http.h"

namespace tessarind::service {

// At exactly operations::joinPath(o.PathPrefix, "/"):
// {"tessarind":<Version()>,"libvips":<kVipsVersion>} as "application/json". At any other path: the
// 404 JSON error, never a placeholder image.
Handler indexController(const ServerOptions& o);

// The "text/html" test page: one multipart upload form per example operation,
// with headings and actions under o.PathPrefix.
Handler formController(const ServerOptions& o);

// How old the allocator's figures of a health report may be: reading them
// walks the heap, which a load balancer's frequent checks should not pay
// each time, nor the requests beside them.
inline constexpr std::chrono::milliseconds kHealthMemoryInterval{1000};

// GetHealthStats(processors) as "application/json", its allocator's figures
// read at most once per kHealthMemoryInterval.
Handler healthController(int processors);

}  // namespace tessarind::service
