/*
 * Renders metric families as Prometheus text into a caller's string. For each family, writeText
 * writes the HELP and TYPE lines, then the samples. appendSample writes the labels on every line,
 * plus an optional extra label whose value is formatted as a number; histograms use this extra
 * label for "le" on each bucket line.
 */
#include "service/metrics_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tessarind::service {
namespace {

void appendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Every finite value is formatted in scientific form first, and atoi reads the exponent
  // including its sign. For example, 42 gives "4.2e+01" (exponent 1) and is rewritten in fixed
  // form as "42", while 1e6 gives "1e+06" and is kept.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const int exponent = std::atoi(sci.data() + sci.find('e') + 1);
  if (exponent < -4 || exponent >= 6) {
    out += sci;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// HELP text: backslash and line feed escaped.
void appendHelp(std::string& out, std::string_view s) {
  for (const char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// Label values: backslash, double quote and line feed escaped.
void appendLabelValue(std::string& out, std::string_view s) {
  for (const char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// name{labels,extra="value"} value
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, std::string_view extraName, double extraValue,
                  double value) {
  out += name;
  out += suffix;
  // Braces are written only when there is a label or an extra pair. The `first` flag puts commas
  // between pairs only.
  if (!labels.empty() || !extraName.empty()) {
    out += '{';
    bool first = true;
    for (const auto& l : labels) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      appendLabelValue(out, l.value);
      out += '"';
    }
    if (!extraName.empty()) {
      if (!first) out += ',';
      out += extraName;
      out += "=\"";
      // The extra value goes through the sample formatting, so INFINITY gives le="+Inf" and 0.25
      // gives le="0.25".
      appendValue(out, extraValue);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  appendValue(out, value);
  out += '\n';
}

constexpr std::string_view typeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kHistogram: return "histogram";
  }
  return "untyped";
}

}  // namespace

std::string formatSampleValue(double v) {
  std::string s;
  appendValue(s, v);
  return s;
}

void writeText(const std::vector<MetricFamily>& families, std::string& out) {
  for (const auto& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendHelp(out, f.help);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += typeName(f.type);
    out += '\n';
    for (const auto& m : f.metrics) {
      if (f.type != MetricType::kHistogram) {
        appendSample(out, f.name, "", m.labels, "", 0, m.value);
        continue;
      }
      const HistogramData& h = m.histogram;
      // Each bound is formatted again for every series. The label values are escaped again on
      // every line.
      for (const auto& [bound, count] : h.buckets) {
        appendSample(out, f.name, "_bucket", m.labels, "le", bound, static_cast<double>(count));
      }
      // The last bucket, le="+Inf", holds the total count.
      appendSample(out, f.name, "_bucket", m.labels, "le", INFINITY, static_cast<double>(h.count));
      appendSample(out, f.name, "_sum", m.labels, "", 0, h.sum);
      appendSample(out, f.name, "_count", m.labels, "", 0, static_cast<double>(h.count));
    }
  }
}

}  // namespace tessarind::service
