/*
 * Renders metric families as Prometheus text into a caller's string. writeTextFamily writes the
 * HELP and TYPE lines, then one line per series, or for a histogram one line per bucket bound plus
 * "+Inf", "_sum" and "_count"; writeText does this for each family in turn. A series' labels are
 * rendered once and reused on all of its lines. The text of each bucket bound is cached by
 * position across the family's series. With a spill callback, `out` can be handed off between
 * series once it reaches 32768 bytes.
 */
#include "service/metrics/metrics_text.h"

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
  // Whole numbers under one million in magnitude take the integer path, so 42.0 gives "42" and
  // -3.0 gives "-3". In that range the scientific branch below would choose fixed form anyway.
  if (v == std::trunc(v) && std::fabs(v) < 1e6) {  // counts, mostly
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    out.append(buf, r.ptr);
    return;
  }
  // Without a precision, to_chars gives the shortest text that reads back as the same value.
  // from_chars rejects a leading '+', so it is skipped. For example, 1234567.5 gives
  // "1.2345675e+06" (exponent 6, kept), 0.00001 gives "1e-05" (exponent -5, kept), and 0.5 gives
  // "5e-01" (exponent -1, redone below).
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  int exponent = 0;
  const char* e = sci.data() + sci.find('e') + 1;
  std::from_chars(e + (*e == '+'), sci.data() + sci.size(), exponent);
  if (exponent < -4 || exponent >= 6) {
    out += sci;
    return;
  }
  // Fixed form without a precision is also the shortest round-trip form, so 0.5 becomes "0.5".
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// HELP text: backslash and line feed escaped.
void appendHelp(std::string& out, std::string_view s) {
  for (const char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

// Label values: backslash, double quote and line feed escaped.
void appendLabelValue(std::string& out, std::string_view s) {
  for (const char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

// The labels of a series as written between the braces, without them.
std::string renderLabels(const std::vector<LabelPair>& labels) {
  std::string out;
  for (const auto& l : labels) {
    // A comma goes before every pair but the first. No labels give "", and the callers then omit
    // the braces.
    if (!out.empty()) out += ',';
    out += l.name;
    out += "=\"";
    appendLabelValue(out, l.value);
    out += '"';
  }
  return out;
}

// name{labels} value
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  std::string_view labels, double value) {
  out += name;
  out += suffix;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  appendValue(out, value);
  out += '\n';
}

// name_bucket{labels,le="bound"} count
void appendBucket(std::string& out, std::string_view name, std::string_view labels,
                  std::string_view bound, double count) {
  out += name;
  out += "_bucket{";
  out += labels;
  // With no labels, the le pair stands alone, as in name_bucket{le="0.5"} 3.
  if (!labels.empty()) out += ',';
  out += "le=\"";
  out += bound;
  out += "\"} ";
  appendValue(out, count);
  out += '\n';
}

// A value outside the three enumerators falls through to "untyped".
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
  for (const auto& f : families) writeTextFamily(f, out);
}

void writeTextFamily(const MetricFamily& f, std::string& out,
                     const std::function<void(std::string&)>& spill) {
  {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendHelp(out, f.help);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += typeName(f.type);
    out += '\n';
    // Slot i holds bound i and its text. The text is only reformatted when a series has a
    // different bound at that position.
    std::vector<std::pair<double, std::string>> bounds;  // le values written, reused across series
    for (const auto& m : f.metrics) {
      // Checked before each series, so a spill never splits a series. The first check also sees
      // the HELP and TYPE lines.
      if (spill && out.size() >= 32768) spill(out);
      const std::string labels = renderLabels(m.labels);
      if (f.type != MetricType::kHistogram) {
        appendSample(out, f.name, "", labels, m.value);
        continue;
      }
      const HistogramData& h = m.histogram;
      // resize keeps existing slots. New slots have empty text, which forces them to be formatted
      // below.
      bounds.resize(h.buckets.size());
      for (std::size_t i = 0; i < h.buckets.size(); ++i) {
        const double bound = h.buckets[i].first;
        if (bounds[i].second.empty() || bounds[i].first != bound)
          bounds[i] = {bound, formatSampleValue(bound)};
        appendBucket(out, f.name, labels, bounds[i].second,
                     static_cast<double>(h.buckets[i].second));
      }
      // The "+Inf" bucket carries the total count, not an entry of `buckets`.
      appendBucket(out, f.name, labels, "+Inf", static_cast<double>(h.count));
      appendSample(out, f.name, "_sum", labels, h.sum);
      appendSample(out, f.name, "_count", labels, static_cast<double>(h.count));
    }
  }
}

}  // namespace tessarind::service
