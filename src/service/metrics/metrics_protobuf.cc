/*
 * Encodes gathered families by hand in the protocol-buffer wire format, each family prefixed with
 * its length. Every field is written as a varint key (field number and wire type) followed by its
 * value. A nested message (label, metric body, bucket, span) is first written into a scratch
 * string and then framed as a length-delimited field, because its length must come before its
 * bytes. Native histogram fields follow the classic ones only when the data is marked native.
 */
#include "service/metrics/metrics_protobuf.h"

#include <bit>
#include <cstdint>

namespace tessarind::service {
namespace {

// Field numbers of io.prometheus.client's messages.
namespace field {
constexpr int kFamilyName = 1, kFamilyHelp = 2, kFamilyType = 3, kFamilyMetric = 4;
constexpr int kMetricLabel = 1, kMetricGauge = 2, kMetricCounter = 3, kMetricHistogram = 7;
constexpr int kLabelName = 1, kLabelValue = 2;
constexpr int kValue = 1;  // Gauge.value, Counter.value
constexpr int kSampleCount = 1, kSampleSum = 2, kBucket = 3, kSchema = 5, kZeroThreshold = 6,
              kZeroCount = 7, kNegativeSpan = 9, kNegativeDelta = 10, kPositiveSpan = 12,
              kPositiveDelta = 13;
constexpr int kCumulativeCount = 1, kUpperBound = 2;
constexpr int kSpanOffset = 1, kSpanLength = 2;
}  // namespace field

enum WireType { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

// Type numbers of the MetricType enumeration.
constexpr std::uint64_t kCounterType = 0, kGaugeType = 1, kHistogramType = 4;

// Writes v seven bits at a time, lowest first, setting the top bit on every byte but the last: 300
// gives 0xAC then 0x02.
void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The key is the field number shifted left three bits with the wire type in the low bits; field 4
// as length-delimited gives (4 << 3) | 2 = 34, one byte.
void tag(std::string& out, int number, WireType type) {
  varint(out, (static_cast<std::uint64_t>(number) << 3) | type);
}

void uintField(std::string& out, int number, std::uint64_t v) {
  tag(out, number, kVarint);
  varint(out, v);
}

// sint32 and sint64: zigzag, so that small negative numbers stay short.
void sintField(std::string& out, int number, std::int64_t v) {
  // Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3: v >> 63 is all ones for a negative v and zero
  // otherwise, so the xor flips the doubled value's bits only for negatives.
  uintField(out, number,
            (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

void doubleField(std::string& out, int number, double v) {
  tag(out, number, kFixed64);
  const auto bits = std::bit_cast<std::uint64_t>(v);
  // Writes the eight bytes least significant first, whatever the host's byte order.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
}

void bytesField(std::string& out, int number, std::string_view v) {
  tag(out, number, kLengthDelimited);
  varint(out, v.size());
  out += v;
}

// A nested message: written by `body` into a scratch buffer, then framed.
template <class Body>
void messageField(std::string& out, int number, std::string& scratch, Body&& body) {
  scratch.clear();
  body(scratch);
  bytesField(out, number, scratch);
}

void spans(std::string& out, int number, const std::vector<BucketSpan>& list) {
  std::string scratch;
  for (const auto& s : list) {
    messageField(out, number, scratch, [&](std::string& m) {
      sintField(m, field::kSpanOffset, s.offset);
      uintField(m, field::kSpanLength, s.length);
    });
  }
}

void histogram(std::string& out, const HistogramData& h) {
  uintField(out, field::kSampleCount, h.count);
  doubleField(out, field::kSampleSum, h.sum);
  std::string scratch;
  for (const auto& bucket : h.buckets) {
    messageField(out, field::kBucket, scratch, [&](std::string& m) {
      uintField(m, field::kCumulativeCount, bucket.second);
      doubleField(m, field::kUpperBound, bucket.first);
    });
  }
  // A classic-only histogram stops after its classic buckets, so its message has none of the
  // native fields.
  if (!h.native) return;
  sintField(out, field::kSchema, h.schema);
  doubleField(out, field::kZeroThreshold, h.zeroThreshold);
  uintField(out, field::kZeroCount, h.zeroCount);
  spans(out, field::kNegativeSpan, h.negativeSpans);
  for (const auto d : h.negativeDeltas) sintField(out, field::kNegativeDelta, d);
  spans(out, field::kPositiveSpan, h.positiveSpans);
  for (const auto d : h.positiveDeltas) sintField(out, field::kPositiveDelta, d);
}

void metric(std::string& out, MetricType type, const Metric& m) {
  // Needs its own scratch: the caller's scratch is the buffer this metric is being written into,
  // and messageField clears the scratch it is given.
  std::string scratch;
  for (const auto& l : m.labels) {
    messageField(out, field::kMetricLabel, scratch, [&](std::string& p) {
      bytesField(p, field::kLabelName, l.name);
      bytesField(p, field::kLabelValue, l.value);
    });
  }
  switch (type) {
    case MetricType::kCounter:
      messageField(out, field::kMetricCounter, scratch,
                   [&](std::string& c) { doubleField(c, field::kValue, m.value); });
      break;
    case MetricType::kGauge:
      messageField(out, field::kMetricGauge, scratch,
                   [&](std::string& g) { doubleField(g, field::kValue, m.value); });
      break;
    case MetricType::kHistogram:
      messageField(out, field::kMetricHistogram, scratch,
                   [&](std::string& h) { histogram(h, m.histogram); });
      break;
  }
}

}  // namespace

void writeProtobuf(const std::vector<MetricFamily>& families, std::string& out) {
  for (const auto& f : families) writeProtobufFamily(f, out);
}

void writeProtobufFamily(const MetricFamily& f, std::string& out) {
  std::string family, scratch;
  bytesField(family, field::kFamilyName, f.name);
  bytesField(family, field::kFamilyHelp, f.help);
  // Any type other than counter or gauge is written as the histogram type number.
  uintField(family, field::kFamilyType,
            f.type == MetricType::kCounter ? kCounterType
            : f.type == MetricType::kGauge ? kGaugeType
                                           : kHistogramType);
  for (const auto& m : f.metrics) {
    messageField(family, field::kFamilyMetric, scratch,
                 [&](std::string& body) { metric(body, f.type, m); });
  }
  // The length comes before the message with no key, which is the delimited framing a reader uses
  // to split the stream; the family is built in its own buffer first so that this length is known.
  varint(out, family.size());
  out += family;
}

}  // namespace tessarind::service
