// The pipeline operation: up to ten catalogue operations run one after the
// other on one image. Every step but the last hands the next an intermediate,
// not yet encoded image; the last one encodes.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "operations/operations.h"

namespace tessarind::operations {
namespace {

// The intermediate image of the latest step that produced one: the only one
// the pipeline holds at any time, closed when its successor replaces it and on
// every way out.
class CurrentImage {
 public:
  explicit CurrentImage(imaging::Source& request) : request_(request) {}
  ~CurrentImage() { release(); }
  CurrentImage(const CurrentImage&) = delete;
  CurrentImage& operator=(const CurrentImage&) = delete;

  // The image the next step works on: the latest intermediate, else the
  // request's own source.
  imaging::Source& get() { return held_ ? *held_ : request_; }
  bool isRequestSource() const { return held_ == nullptr; }

  void replace(std::unique_ptr<imaging::Source> next) {
    release();
    held_ = std::move(next);
  }

 private:
  void release() {
    if (held_) held_->Close();
    held_.reset();
  }

  imaging::Source& request_;  // the caller's; never closed here
  std::unique_ptr<imaging::Source> held_;
};

}  // namespace

// A step's "ignore_failure" does not excuse a bad name or parameter.
Status ValidatePipeline(PipelineOperations& steps, const ImageOptions& request) {
  if (steps.empty()) return Fail(NewError("Missing or invalid pipeline operations JSON", 400));
  if (steps.size() > kMaxPipelineSteps)
    return Fail(NewError("Maximum allowed pipeline operations exceeded", 400));
  const auto& table = operationsByName();
  for (PipelineOperation& step : steps) {
    const auto found = table.find(step.Name);
    if (found == table.end())
      return Fail(NewError("Unsupported operation name: " + step.Name, 400));
    auto options = buildParamsFromOperation(step);
    if (!options) return Fail(std::move(options.error()));
    step.ImageOptions = std::move(*options);
    // Of the request's own options only the pixel limit and the
    // cancellation reach the steps.
    step.ImageOptions.MaxPixels = request.MaxPixels;
    step.ImageOptions.Cancel = request.Cancel;
    step.ImageOptions.Overlay = std::move(step.Overlay);
    step.Operation = found->second;
  }
  return {};
}

Expected<Image> Pipeline(imaging::Source& source, ImageOptions o) {
  PipelineOperations& steps = o.Operations;
  if (auto valid = ValidatePipeline(steps, o); !valid) return Fail(std::move(valid.error()));

  CurrentImage current(source);
  const std::size_t n = steps.size();
  for (std::size_t i = 0; i < n; ++i) {
    PipelineOperation& step = steps[i];
    step.ImageOptions.Intermediate = i + 1 < n;
    auto result = step.Operation(current.get(), step.ImageOptions);
    if (!result) {
      // The next step gets the same image; work nobody waits for ends here.
      if (step.IgnoreFailure && !result.error().Is(imaging::ErrCancelled)) continue;
      return Fail(std::move(result.error()));
    }
    if (!result->Source) return std::move(*result);
    current.replace(std::move(result->Source));
  }

  // Only a skipped failure of the last step gets here.
  if (current.isRequestSource()) {
    // No step produced an image: answer the input as it came.
    Image image;
    image.Body = std::string(source.Bytes());
    image.Mime = std::string(imaging::MIME(source.Type()));
    return image;
  }
  // Encode the latest intermediate in its own format with default settings.
  imaging::Options defaults;
  defaults.Type = current.get().Type();
  defaults.Cancel = o.Cancel;
  return Process(current.get(), std::move(defaults), false);
}

}  // namespace tessarind::operations
