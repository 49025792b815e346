#pragma once

// One request's image work as it crosses to a worker process: what goes in
// (the route's operation, the query and Accept that choose its options, the
// source bytes, the overlays fetched beforehand) and what comes out (the
// encoded image with its type and size, or the failure with its identity),
// their encodings, and the work itself as the worker runs it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/cancellation.h"
#include "imaging/types.h"
#include "operations/operations.h"
#include "worker/worker_channel.h"

namespace tessarind::worker {

// The overlays of a request's image watermarks, fetched before its image
// work: the route's own, and one for each pipeline step (by index; none for a
// step that fetches nothing).
struct Overlays {
  operations::FetchedOverlay route;
  std::vector<operations::FetchedOverlay> steps;
};

struct ImageJob {
  std::uint64_t id = 0;
  std::string operation;         // see operationName
  std::string query;             // the request's raw query
  std::string accept;            // its Accept header
  double maxAllowedPixels = 0;   // megapixels
  std::int64_t concurrency = 0;  // above 0: the libvips threads to use for this job
  Overlays overlays;
};

// A job as the worker receives it, with its source bytes.
struct ReceivedJob {
  ImageJob job;
  std::string bytes;
};

// What a job's work made of the request: the reply's image (or the failure
// to answer with), and what the reply and the access log need besides.
struct JobOutcome {
  operations::Expected<operations::Image> image = operations::Image{};
  bool vary = false;       // the reply depends on Accept ("auto" types)
  std::string filename;    // the "filename" parameter, for Content-Disposition
  std::string inputType;   // the source's type name; "" when it did not open
  double inputPixels = 0;  // its width times its height
};

struct JobResult {
  std::uint64_t id = 0;
  JobOutcome outcome;
  imaging::MemStats engine;  // the worker's libvips figures after the job
};

// The name a worker knows a route's operation by ("resize", "pipeline",
// "info", ...); "" for a function that is no route's operation.
std::string operationName(operations::Operation op);
// The operation of a name, or null.
operations::Operation operationNamed(std::string_view name);

// The source bytes are not copied: keep them alive until the frame is written.
WireWriter encodeJob(const ImageJob& job, std::string_view bytes);
std::optional<ReceivedJob> decodeJob(std::string_view payload);
WireWriter encodeResult(const JobResult& result);
std::optional<JobResult> decodeResult(std::string_view payload);
// A failure keeps its identity across: a client error with its status, an
// engine error with its kind and cause, a plain error with its kind.
void encodeFailure(WireWriter& w, const operations::Failure& f);
operations::Failure decodeFailure(WireReader& r);

// Runs a job: opens the source, builds the options from the query and
// Accept, and runs the operation, stopping early when `cancel` is raised.
// A source that does not open, and options that cannot be built, give the
// client error to answer with; the operation's own failures come as they
// are.
JobOutcome runImageJob(const ImageJob& job, std::shared_ptr<const std::string> bytes,
                       const imaging::Cancellation* cancel);

}  // namespace tessarind::worker
