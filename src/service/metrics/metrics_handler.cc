/*
 * Answers one scrape by gathering the registry and choosing text or protobuf from the Accept
 * header. It gzips the body when Accept-Encoding allows. On the gzip path, families are compressed
 * piece by piece as they are written; if zlib fails, the body is rebuilt uncompressed. A failed
 * gather answers 500 with the error text.
 */
#include "service/metrics/metrics_handler.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "operations/text.h"
#include "service/metrics/metrics_protobuf.h"
#include "service/metrics/metrics_text.h"

namespace tessarind::service {
namespace {

using operations::split;

// Blanks off both ends of a piece of these header texts.
std::string_view trim(std::string_view s) { return operations::trim(s, " "); }

// A value that is not a number counts as q=0, meaning not acceptable: " 0.5 " gives 0.5 and "abc"
// gives 0.
double parseQ(std::string_view s) {
  double q = 0;
  s = trim(s);
  const auto r = std::from_chars(s.data(), s.data() + s.size(), q);
  return r.ec == std::errc() ? q : 0;
}

// Its views point into the header text and must not outlive it.
struct MediaRange {
  std::string_view type, subtype;
  double q = 1;
  std::map<std::string_view, std::string_view> params;
};

std::vector<MediaRange> parseAccept(std::string_view header) {
  std::vector<MediaRange> ranges;
  for (const auto part : split(header, ',')) {
    const auto pieces = split(trim(part), ';');
    const auto typeAndSub = split(pieces[0], '/');
    MediaRange r;
    r.type = trim(typeAndSub[0]);
    if (typeAndSub.size() == 1 && r.type == "*") {
      r.subtype = "*";
    } else if (typeAndSub.size() == 2) {
      r.subtype = trim(typeAndSub[1]);
    } else {
      continue;
    }
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      const auto eq = pieces[i].find('=');
      if (eq == std::string_view::npos) continue;
      const auto name = trim(pieces[i].substr(0, eq));
      if (name == "q") {
        r.q = parseQ(pieces[i].substr(eq + 1));
      } else {
        r.params[name] = trim(pieces[i].substr(eq + 1));
      }
    }
    ranges.push_back(std::move(r));
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    const auto wildness = [](const MediaRange& m) {
      return (m.type == "*") * 2 + (m.subtype == "*");
    };
    return wildness(a) < wildness(b);
  });
  return ranges;
}

std::string_view param(const MediaRange& r, std::string_view name) {
  const auto it = r.params.find(name);
  // An absent parameter reads as empty, so a range without "version" matches the empty-version
  // test below.
  return it == r.params.end() ? std::string_view() : it->second;
}

// A gzip stream at the fastest level, fed in pieces: a scrape holds zlib's
// state, one piece and the compressed output, never the whole plain body.
class GzipWriter {
 public:
  GzipWriter() {
    // Window bits 15 + 16 select a gzip wrapper. If initialisation fails, writes do nothing and
    // finish returns empty, which tells the caller to send plain text.
    ok_ = deflateInit2(&z_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipWriter() {
    if (ok_) deflateEnd(&z_);
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void write(std::string_view in) { run(in, Z_NO_FLUSH); }
  // The whole compressed stream; empty when zlib failed.
  std::string finish() {
    run({}, Z_FINISH);
    return ok_ ? std::move(out_) : std::string();
  }

 private:
  void run(std::string_view in, int flush) {
    if (!ok_) return;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    // Each round appends a 16 KiB piece and trims whatever deflate left unused. The loop goes on
    // while the piece came back full or input remains; when finishing, it goes on until
    // Z_STREAM_END. Z_BUF_ERROR only means no progress was possible, so it is not treated as a
    // failure.
    do {
      const std::size_t had = out_.size();
      out_.resize(had + kPiece);
      z_.next_out = reinterpret_cast<Bytef*>(out_.data() + had);
      z_.avail_out = kPiece;
      const int rc = deflate(&z_, flush);
      out_.resize(out_.size() - z_.avail_out);
      if (rc == Z_STREAM_END) return;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        ok_ = false;
        return;
      }
    } while (z_.avail_out == 0 || z_.avail_in > 0 || flush == Z_FINISH);
  }

  static constexpr uInt kPiece = 16384;
  z_stream z_{};
  bool ok_ = false;
  std::string out_;
};

}  // namespace

ExpositionFormat negotiateExposition(std::string_view accept) {
  for (const auto& r : parseAccept(accept)) {
    if (r.type == "application" && r.subtype == "vnd.google.protobuf" &&
        param(r, "proto") == "io.prometheus.client.MetricFamily" &&
        param(r, "encoding") == "delimited") {
      return ExpositionFormat::kProtobuf;
    }
    const auto version = param(r, "version");
    if (r.type == "text" && r.subtype == "plain" && (version == "0.0.4" || version.empty())) {
      return ExpositionFormat::kText;
    }
  }
  return ExpositionFormat::kText;
}

bool gzipAccepted(std::string_view acceptEncoding) {
  for (const auto part : split(acceptEncoding, ',')) {
    const auto pieces = split(trim(part), ';');
    const auto coding = trim(pieces[0]);
    // The first "gzip" entry, in any case, decides, and "*" does not count as gzip. For example,
    // "br, gzip;q=0" gives false.
    if (!operations::equalFold(coding, "gzip")) continue;
    double q = 1;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      const auto eq = pieces[i].find('=');
      if (eq != std::string_view::npos && trim(pieces[i].substr(0, eq)) == "q")
        q = parseQ(pieces[i].substr(eq + 1));
    }
    return q > 0;
  }
  return false;
}

Handler expositionHandler(std::shared_ptr<const MetricRegistry> registry) {
  // The size of the last plain body per format: the next one is written
  // into one buffer of about that size rather than grown by copies.
  auto sizeHints = std::make_shared<std::array<std::atomic<std::size_t>, 2>>();
  // The atomics let concurrent scrapes share the size hints. Relaxed order is enough because a
  // stale value only changes how much is reserved.
  return [registry = std::move(registry), sizeHints](Request& r, ResponseWriter& w) {
    auto families = registry->Gather();
    if (!families) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(500);
      w.Write("An error has occurred while serving metrics:\n\n" + families.error() + "\n");
      return;
    }
    const ExpositionFormat format = negotiateExposition(r.headers.Get("Accept"));
    const auto writeFamily = [format](const MetricFamily& f, std::string& out,
                                      const std::function<void(std::string&)>& spill = {}) {
      if (format == ExpositionFormat::kProtobuf) return writeProtobufFamily(f, out);
      writeTextFamily(f, out, spill);
    };
    w.Header().Set("Content-Type",
                   std::string(format == ExpositionFormat::kProtobuf ? kProtobufContentType
                                                                     : kTextContentType));
    w.Header().Add("Vary", "Accept-Encoding");
    std::string body;
    if (gzipAccepted(r.headers.Get("Accept-Encoding"))) {
      GzipWriter gz;
      std::string piece;
      // The text writer may call spill in the middle of a family; after each family, 32 KiB or
      // more is also passed on. Protobuf families grow the piece until that check.
      const std::function<void(std::string&)> spill = [&gz](std::string& s) {
        gz.write(s);
        s.clear();
      };
      for (const auto& f : *families) {
        writeFamily(f, piece, spill);
        if (piece.size() >= 32768) spill(piece);
      }
      gz.write(piece);
      body = gz.finish();
      // Successful gzip output is never empty, so an empty body means zlib failed: no
      // Content-Encoding is set, and the plain path rebuilds the body.
      if (!body.empty()) w.Header().Set("Content-Encoding", "gzip");
    }
    if (body.empty()) {
      auto& hint = (*sizeHints)[static_cast<std::size_t>(format)];
      body.reserve(hint.load(std::memory_order_relaxed));
      for (const auto& f : *families) writeFamily(f, body);
      // The next body reserves an eighth more than this one, so 80,000 bytes lead to 90,000.
      hint.store(body.size() + body.size() / 8, std::memory_order_relaxed);
    }
    w.WriteHeader(200);
    w.Write(std::move(body));
  };
}

}  // namespace tessarind::service
