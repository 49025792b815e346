#pragma once

// The exposition handler of a registry: gathers at each request and answers
// in the format the scraper asks for in Accept (the text format 0.0.4 unless
// it asks for length-delimited protocol buffers first), gzip-compressed when
// Accept-Encoding allows it. A gathering error is answered with 500 and its
// text, no metrics.

#include <memory>
#include <string_view>

#include "service/metrics/metrics_registry.h"
#include "service/transport/http.h"

namespace tessarind::service {

enum class ExpositionFormat { kText, kProtobuf };

// The format for an Accept header: its media ranges by falling q (those
// without a "*" first among equals); the first that is
// "application/vnd.google.protobuf" with proto=io.prometheus.client.MetricFamily
// and encoding=delimited, or "text/plain" with version 0.0.4 or none, wins;
// otherwise the text format.
ExpositionFormat negotiateExposition(std::string_view accept);

// True when Accept-Encoding lists "gzip" with a q above 0.
bool gzipAccepted(std::string_view acceptEncoding);

// The handler; `registry` lives as long as it does.
Handler expositionHandler(std::shared_ptr<const MetricRegistry> registry);

}  // namespace tessarind::service
