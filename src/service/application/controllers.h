#pragma once

// The handlers of the non-image routes: the version index (and the 404 for
// every path no other route takes), the HTML upload form, and the health
// report. None of them looks at the method.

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

// GetHealthStats(processors) as "application/json".
Handler healthController(int processors);

}  // namespace tessarind::service
