#include "service/workers/job_digest.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "operations/params.h"
#include "operations/query.h"
#include "operations/request_options.h"

namespace tessarind::service {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Fields fed to one digest, each with its length in front, so that no two
// jobs read alike.
class Fields {
 public:
  explicit Fields(EVP_MD_CTX* ctx) : ctx_(ctx) {}

  void text(std::string_view field) {
    const std::uint64_t size = field.size();
    EVP_DigestUpdate(ctx_, &size, sizeof size);
    EVP_DigestUpdate(ctx_, field.data(), field.size());
  }
  template <class T>
  requires std::is_arithmetic_v<T> || std::is_enum_v<T>
  void value(T v) { text(std::string_view(reinterpret_cast<const char*>(&v), sizeof v)); }
  void bytes(const std::vector<std::uint8_t>& v) {
    text(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }

  // Every field a parameter sets; the pipeline's steps each with their own.
  void options(const operations::ImageOptions& o) {
    const auto& d = o.IsDefinedField;
    for (const bool given :
         {d.Flip, d.Flop, d.Force, d.Embed, d.NoCrop, d.NoReplicate, d.NoRotation, d.NoProfile,
          d.StripMetadata, d.Interlace, d.Palette, d.Gravity, d.Top, d.Left, d.FocusX, d.FocusY})
      value(given);
    for (const std::int64_t n : {o.Width, o.Height, o.AreaWidth, o.AreaHeight, o.Quality,
                                 o.Compression, o.Rotate, o.Top, o.Left, o.Margin, o.Factor, o.DPI,
                                 o.TextWidth, o.Speed, o.Page, o.Density, o.FocusX, o.FocusY})
      value(n);
    for (const std::int64_t n : o.Padding) value(n);
    for (const bool b :
         {o.Flip, o.Flop, o.Force, o.Embed, o.NoCrop, o.NoReplicate, o.NoRotation, o.NoProfile,
          o.StripMetadata, o.Interlace, o.Palette, o.Lossless, o.Animated})
      value(b);
    value(o.Opacity);
    for (const double x : {o.Sigma, o.MinAmpl, o.Scale}) value(x);
    for (const std::string* s : {&o.Text, &o.Image, &o.Font, &o.Type, &o.AspectRatio, &o.Filename})
      text(*s);
    bytes(o.Color);
    bytes(o.Background);
    value(o.Kernel);
    value(o.Subsample);
    value(o.Extend);
    value(o.Gravity);
    value(o.Colorspace);
    value(static_cast<std::uint64_t>(o.Operations.size()));
    for (const auto& step : o.Operations) {
      text(step.Name);
      value(step.IgnoreFailure);
      if (const auto built = operations::buildParamsFromOperation(step)) {
        text("options");
        options(*built);
      } else {
        text("refused");
        text(built.error().message());
      }
    }
  }

  // The overlays, the route's and each step's: none, fetched (its bytes) or
  // failed (its message).
  void overlay(const operations::FetchedOverlay& overlay) {
    if (!overlay) {
      text("none");
    } else if (*overlay) {
      text("image");
      text(**overlay);
    } else {
      text("failed");
      text(overlay->error().message());
    }
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

JobDigest digestOf(const worker::ImageJob& job, std::string_view bytes) {
  JobDigest digest{};
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  // SHA-256 over memory cannot fail once the context exists; without one
  // the digest stays zero, which at worst holds back jobs that failed no
  // worker for the term.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return digest;
  Fields f(ctx.get());
  f.text(job.operation);
  f.value(job.maxAllowedPixels);
  if (auto built = operations::queryOptions(job.query)) {
    // Each step's type as the worker will have it, with "auto" left as it
    // is: the last step takes the request's type when it has none.
    operations::ImageOptions& options = *built;
    const bool stepAuto = operations::resolveStepTypes(options, [] { return std::string("auto"); });
    f.text("options");
    f.options(options);
    // Accept chooses the work only where a type is "auto".
    f.text(options.Type == "auto" || stepAuto ? job.accept : std::string_view());
  } else {
    // Refused before any work but opening the image, with this message.
    f.text("refused");
    f.text(built.error().Message);
  }
#ifdef TESSARIND_TEST_HOOKS
  // In a build with the tests the worker's test hook decides the work too.
  const auto query = operations::ParseQuery(job.query);
  const auto hook = query.find("worker-test-hook");
  f.text(hook == query.end() || hook->second.empty() ? std::string() : hook->second.front());
#endif
  f.overlay(job.overlays.route);
  f.value(static_cast<std::uint64_t>(job.overlays.steps.size()));
  for (const auto& step : job.overlays.steps) f.overlay(step);
  f.text(bytes);
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  return digest;
}

}  // namespace tessarind::service
