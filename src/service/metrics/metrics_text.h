#pragma once

// The Prometheus text exposition format, version 0.0.4: HELP and TYPE lines,
// then each series of the family; histograms as their classic buckets,
// "_sum" and "_count".

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/metrics/metrics_registry.h"

namespace tessarind::service {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends the families to `out` in their order.
void writeText(const std::vector<MetricFamily>& families, std::string& out);
// Appends one family, whole. With `spill`, a long family is handed over in
// pieces: after a series that leaves `out` at 32 KiB or more, spill(out) is
// called, and it empties `out`.
void writeTextFamily(const MetricFamily& family, std::string& out,
                     const std::function<void(std::string&)>& spill = {});

// A sample value as the format writes it: the shortest text that reads back
// as the same double, in exponent form from 1e+06 and below 1e-04; "+Inf",
// "-Inf", "NaN".
std::string formatSampleValue(double v);

}  // namespace tessarind::service
