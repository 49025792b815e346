/*
 * Turns image jobs and their results into wire payloads and back, and runs one job. Each encoder
 * and its decoder walk the same fields in the same order, so a pair must change together, and a
 * decoder returns nothing unless the reader reports done() after the last field. Error codes
 * travel as a category tag plus value and are rebuilt in the matching category. runImageJob
 * resolves the operation by name, opens the source, builds options from the query and Accept,
 * attaches the cancellation and fetched overlays, and runs the operation.
 */
#include "worker/image_job.h"

#include <utility>

#include "imaging/source.h"
#include "imaging/types.h"
#include "imaging/vips.h"
#include "operations/request_options.h"

namespace tessarind::worker {
namespace {

using operations::Expected;
using operations::Failure;

// The route operations besides the pipeline steps' own.
constexpr std::pair<std::string_view, operations::Operation> kRouteOnly[] = {
    {"info", operations::Info},
    {"pipeline", operations::Pipeline},
};

// Which error category a code belongs to, as sent.
enum class Category : std::uint64_t { kNone = 0, kEngine, kOperations, kGeneric, kSystem };

// Tags the code's category so decodeCode can rebuild it; a category other than the three named
// ones reads back as system_category with the same value.
void encodeCode(WireWriter& w, const std::error_code& c) {
  Category cat = Category::kNone;
  if (c) {
    if (c.category() == imaging::engine_category()) {
      cat = Category::kEngine;
    } else if (c.category() == operations::operations_category()) {
      cat = Category::kOperations;
    } else if (c.category() == std::generic_category()) {
      cat = Category::kGeneric;
    } else {
      cat = Category::kSystem;
    }
  }
  // An empty code is sent as tag kNone with value 0.
  w.u64(static_cast<std::uint64_t>(cat)).i64(c.value());
}

std::error_code decodeCode(WireReader& r) {
  const auto cat = static_cast<Category>(r.u64());
  const auto value = static_cast<int>(r.i64());
  // An unknown tag, like kNone, matches no returning case and yields an empty code.
  switch (cat) {
    case Category::kEngine: return {value, imaging::engine_category()};
    case Category::kOperations: return {value, operations::operations_category()};
    case Category::kGeneric: return {value, std::generic_category()};
    case Category::kSystem: return {value, std::system_category()};
    case Category::kNone: break;
  }
  return {};
}

// The order here must match decodeStats.
void encodeStats(WireWriter& w, const imaging::MemStats& s) {
  w.i64(s.Mem).i64(s.MemHigh).i64(s.Allocs).i64(s.Files);
}

imaging::MemStats decodeStats(WireReader& r) {
  imaging::MemStats s;
  s.Mem = r.i64();
  s.MemHigh = r.i64();
  s.Allocs = r.i64();
  s.Files = r.i64();
  return s;
}

// Two flags: whether an overlay was fetched at all, then whether the fetch succeeded, followed by
// its bytes or its failure.
void encodeOverlay(WireWriter& w, const operations::FetchedOverlay& overlay) {
  w.boolean(overlay.has_value());
  if (!overlay) return;
  w.boolean(overlay->has_value());
  if (*overlay) {
    w.bytes(**overlay);
  } else {
    encodeFailure(w, overlay->error());
  }
}

operations::FetchedOverlay decodeOverlay(WireReader& r) {
  if (!r.boolean()) return std::nullopt;
  if (r.boolean()) return r.bytes();
  return operations::Fail(decodeFailure(r));
}

}  // namespace

// Route-only names are searched first, then the pipeline table; a function found in neither gives
// "".
std::string operationName(operations::Operation op) {
  for (const auto& [name, candidate] : kRouteOnly)
    if (candidate == op) return std::string(name);
  for (const auto& [name, candidate] : operations::operationsByName())
    if (candidate == op) return std::string(name);
  return "";
}

// Route-only names win over a table entry spelled the same.
operations::Operation operationNamed(std::string_view name) {
  for (const auto& [known, op] : kRouteOnly)
    if (known == name) return op;
  const auto& table = operations::operationsByName();
  const auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

// A client error goes as its message and status; any other failure goes as its code, cause and
// message, which decodeFailure sorts back by the code's category.
void encodeFailure(WireWriter& w, const Failure& f) {
  if (const operations::Error* e = f.error()) {
    w.boolean(true).bytes(e->Message).i64(e->Code);
    return;
  }
  w.boolean(false);
  encodeCode(w, f.code());
  encodeCode(w, f.cause());
  w.bytes(f.message());
}

Failure decodeFailure(WireReader& r) {
  if (r.boolean()) {
    operations::Error e;
    e.Message = r.bytes();
    e.Code = r.i64();
    return e;
  }
  const std::error_code code = decodeCode(r);
  const std::error_code cause = decodeCode(r);
  std::string text = r.bytes();
  // An engine code rebuilds an imaging::Error that keeps its cause; for any other code the cause
  // is read only to stay in step with the payload.
  if (code.category() == imaging::engine_category())
    return imaging::Error(code, std::move(text), cause);
  if (!code) return Failure::Plain(std::move(text));
  return Failure(code, std::move(text));
}

// The source bytes go last; from 16 KiB up the writer keeps only a view of them.
WireWriter encodeJob(const ImageJob& job, std::string_view bytes) {
  WireWriter w;
  w.u64(job.id)
      .bytes(job.operation)
      .bytes(job.query)
      .bytes(job.accept)
      .f64(job.maxAllowedPixels)
      .i64(job.concurrency);
  encodeOverlay(w, job.overlays.route);
  w.u64(job.overlays.steps.size());
  for (const auto& overlay : job.overlays.steps) encodeOverlay(w, overlay);
  w.bytes(bytes);
  return w;
}

std::optional<ReceivedJob> decodeJob(std::string_view payload) {
  WireReader r(payload);
  ReceivedJob out;
  ImageJob& job = out.job;
  job.id = r.u64();
  job.operation = r.bytes();
  job.query = r.bytes();
  job.accept = r.bytes();
  job.maxAllowedPixels = r.f64();
  job.concurrency = r.i64();
  job.overlays.route = decodeOverlay(r);
  const std::uint64_t steps = r.u64();
  // The count is capped before the loop, so a corrupt count cannot drive an unbounded number of
  // decodes.
  if (steps > operations::kMaxPipelineSteps) return std::nullopt;
  for (std::uint64_t i = 0; i < steps; ++i) job.overlays.steps.push_back(decodeOverlay(r));
  out.bytes = r.bytes();
  // Rejects trailing bytes and any field that ran past the payload's end.
  if (!r.done()) return std::nullopt;
  return out;
}

WireWriter encodeResult(const JobResult& result) {
  WireWriter w;
  const JobOutcome& o = result.outcome;
  w.u64(result.id);
  encodeStats(w, result.engine);
  w.boolean(o.vary).bytes(o.filename).bytes(o.inputType).f64(o.inputPixels);
  w.boolean(o.image.has_value());
  if (o.image) {
    w.bytes(o.image->Body).bytes(o.image->Mime).i64(o.image->Width).i64(o.image->Height);
  } else {
    encodeFailure(w, o.image.error());
  }
  return w;
}

std::optional<JobResult> decodeResult(std::string_view payload) {
  WireReader r(payload);
  JobResult out;
  JobOutcome& o = out.outcome;
  out.id = r.u64();
  out.engine = decodeStats(r);
  o.vary = r.boolean();
  o.filename = r.bytes();
  o.inputType = r.bytes();
  o.inputPixels = r.f64();
  // Mirrors encodeResult: the flag picks an image's four fields or a failure.
  if (r.boolean()) {
    operations::Image image;
    image.Body = r.bytes();
    image.Mime = r.bytes();
    image.Width = r.i64();
    image.Height = r.i64();
    o.image = std::move(image);
  } else {
    o.image = operations::Fail(decodeFailure(r));
  }
  if (!r.done()) return std::nullopt;
  return out;
}

JobOutcome runImageJob(const ImageJob& job, std::shared_ptr<const std::string> bytes,
                       const imaging::Cancellation* cancel) {
  JobOutcome out;
  const operations::Operation op = operationNamed(job.operation);
  // An unknown name fails before any source opens, leaving inputType "".
  if (!op) {
    out.image = operations::Fail(Failure::Plain("unknown operation " + job.operation));
    return out;
  }
  // Only a positive value changes the thread count; 0 or below keeps the current setting.
  if (job.concurrency > 0) imaging::SetConcurrency(job.concurrency);

  auto opened = imaging::NewSource(std::move(bytes));
  if (!opened) {
    const imaging::Error& e = opened.error();
    // Unsupported or empty input becomes the media-type rejection; any other open error becomes a
    // 400 carrying the engine's message.
    if (e.Is(imaging::ErrUnsupportedFormat) || e.Is(imaging::ErrEmptyBuffer)) {
      out.image = operations::Fail(operations::ErrMediaTypeRejected());
    } else {
      out.image = operations::Fail(
          operations::NewError("Error while processing the image: " + e.message(), 400));
    }
    return out;
  }
  imaging::Source& source = *opened;
  out.inputType = std::string(imaging::String(source.Type()));
  const imaging::Size size = source.Size();
  // Multiplied as doubles: 4000 x 3000 gives 1.2e7.
  out.inputPixels = static_cast<double>(size.Width) * static_cast<double>(size.Height);

  auto prepared = operations::prepareOptions(job.query, job.accept, source, job.maxAllowedPixels);
  if (!prepared) {
    // Once the source has opened, it is closed on every return path.
    source.Close();
    out.image = operations::Fail(prepared.error());
    return out;
  }
  out.vary = prepared->vary;
  out.filename = prepared->options.Filename;
  operations::ImageOptions options = std::move(prepared->options);
  options.Cancel = cancel;
  options.Overlay = job.overlays.route;
  // Overlays pair with steps by index; any extra on either side is ignored.
  for (std::size_t i = 0; i < job.overlays.steps.size() && i < options.Operations.size(); ++i)
    options.Operations[i].Overlay = job.overlays.steps[i];
  out.image = op(source, std::move(options));
  source.Close();
  // The image drops its handle on the closed source, leaving only the fields that encodeResult
  // sends.
  if (out.image) out.image->Source.reset();
  return out;
}

}  // namespace tessarind::worker
