#pragma once

// The protocol-buffer exposition format: one io.prometheus.client.MetricFamily
// message (proto2) per family, each preceded by its length as a varint.
// Histograms carry their classic buckets and their native ones.

#include <string>
#include <string_view>
#include <vector>

#include "service/metrics/metrics_registry.h"

namespace tessarind::service {

inline constexpr std::string_view kProtobufContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";

// Appends the families to `out`, length-delimited, in their order.
void writeProtobuf(const std::vector<MetricFamily>& families, std::string& out);
// Appends one family's message with its length.
void writeProtobufFamily(const MetricFamily& family, std::string& out);

}  // namespace tessarind::service
