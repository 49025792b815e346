/*
 * Answers failed requests either with the error's JSON or, when a placeholder is configured, with
 * the placeholder image rendered to the request's query. ErrorReply chooses between the two.
 * replyWithPlaceholder reads width, height, type and aspectratio from the raw query and answers
 * its own parsing or rendering failures through sendErrorResponse. sendErrorResponse rewrites the
 * error's JSON so that the text sits under the key "error".
 */
#include "service/application/error_reply.h"

#include <string>
#include <tuple>
#include <utility>

#include "imaging/process.h"
#include "imaging/types.h"
#include "operations/options.h"
#include "operations/params.h"
#include "operations/query.h"
#include "operations/scalar.h"

namespace tessarind::service {
namespace {

// The first value of `name`; "" when absent.
std::string first(const operations::QueryParams& q, std::string_view name) {
  const auto it = q.find(name);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

void ErrorReply(Request& r, ResponseWriter& w, const operations::Error& e, const ServerOptions& o) {
  // Without this, validators set earlier for the image would go out with the error reply.
  w.Header().Del("ETag");
  w.Header().Del("Last-Modified");
  if (o.EnablePlaceholder || !o.Placeholder.empty()) {
    (void)replyWithPlaceholder(r, w, e, o);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(e.HTTPCode());
  w.Write(e.JSON());
}

operations::Failure replyWithPlaceholder(Request& r, ResponseWriter& w, const operations::Error& e,
                                         const ServerOptions& o) {
  const operations::QueryParams query = operations::ParseQuery(r.rawQuery);
  imaging::Options options;
  options.Crop = true;
  options.Enlarge = true;
  options.Force = true;
  options.Type = imaging::ParseType(first(query, "type"));
  // Megapixels to pixels: the default 18.0 gives a limit of 18,000,000.
  options.MaxPixels = o.MaxAllowedPixels * 1'000'000;

  auto width = operations::parseInt(first(query, "width"));
  if (!width) {
    sendErrorResponse(w, 400, width.error().message());
    return width.error();
  }
  auto height = operations::parseInt(first(query, "height"));
  if (!height) {
    sendErrorResponse(w, 400, height.error().message());
    return height.error();
  }
  options.Width = *width;
  options.Height = *height;

  const std::string ratio = first(query, "aspectratio");
  // The ratio only fills in a missing side: with width=300, height=0 and an aspectratio,
  // transformByAspectRatio derives the height, and with both sides or neither set the ratio is
  // ignored.
  if (!ratio.empty() && ((options.Width == 0) != (options.Height == 0))) {
    std::tie(options.Width, options.Height) = operations::transformByAspectRatio(
        options.Width, options.Height, operations::parseAspectRatio(ratio));
  }

  auto image = imaging::Process(o.PlaceholderImage, options);
  if (!image) {
    sendErrorResponse(w, 400, image.error().message());
    return operations::Failure(image.error());
  }

  w.Header().Set("Content-Type", std::string(imaging::MIME(image->Type)));
  w.Header().Set("Error", e.JSON());
  w.WriteHeader(o.PlaceholderStatus != 0 ? static_cast<int>(o.PlaceholderStatus) : e.HTTPCode());
  w.Write(std::move(image->Body));
  return e;
}

void sendErrorResponse(ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // Error::JSON escapes texts the way every JSON reply of the service does;
  // the fallback differs only in naming the text "error" and always having it.
  std::string body = operations::Error{std::string(message), status}.JSON();
  // Example: {"message":"bad","status":400} becomes {"error":"bad","status":400} plus a line feed,
  // and a body without that key gets "error":"" inserted after its opening brace.
  static constexpr std::string_view kMessage = "{\"message\":";
  if (std::string_view(body).starts_with(kMessage)) {
    body.replace(0, kMessage.size(), "{\"error\":");
  } else {
    body.insert(1, "\"error\":\"\",");
  }
  body += '\n';
  w.Write(std::move(body));
}

}  // namespace tessarind::service
