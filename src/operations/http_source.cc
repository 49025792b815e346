/*
 * Fetches remote images over HTTP, both for requests that carry a `url` query parameter and,
 * through FetchRemoteImage, for callers that have no request. GetImage and FetchRemoteImage each
 * check that the URL source is enabled, parse the URL and apply the origin restriction before
 * calling fetchImage. fetchImage may first send a HEAD probe to reject an oversized image, then
 * sends a GET with the same size limit. It stores Last-Modified and Cache-Control on the incoming
 * request and turns size and read problems into failures. newHTTPRequest builds each outgoing
 * request and copies forwarded headers, authorization and cancellation only when an incoming
 * request exists.
 */
#include "operations/http_source.h"

#include <utility>

#include "operations/http_date.h"
#include "operations/query.h"
#include "operations/remote_url.h"
#include "operations/version.h"

namespace tessarind::operations {
namespace {

// The HTTP status becomes the failure's code, and the URL appears only in redacted form.
Failure statusError(std::string_view prefix, long status, const boost::urls::url& u) {
  return NewError(
      std::string(prefix) + "(status=" + std::to_string(status) + ") (url=" + redactedURL(u) + ")",
      status);
}

// The declared length of a response as the bounded reader takes it: -1 when
// none was declared.
std::int64_t declaredLength(const Headers& h) noexcept {
  return h.Has("Content-Length") ? contentLength(h) : -1;
}

}  // namespace

HTTPImageSource::HTTPImageSource(SourceConfig config, ClientSettings settings)
    : Config(std::move(config)), client_(settings) {}

bool HTTPImageSource::Matches(const Request& r) const {
  if (!isGet(r)) return false;
  const QueryParams query = ParseQuery(r.rawQuery);
  const auto it = query.find("url");
  // Matches only when the first `url` value is non-empty, so "?url=" or a bare "?url" is left to
  // other sources.
  return it != query.end() && !it->second.empty() && !it->second.front().empty();
}

Expected<std::string> HTTPImageSource::GetImage(Request& r) {
  // -enable-url-source is the right to fetch remote images, whatever else
  // let the request through.
  if (!Config.EnableURLSource) return Fail(ErrURLSourceDisabled());
  auto u = parseURL(r);
  if (!u) return Fail(ErrBadImageURL());
  if (shouldRestrictOrigin(*u, Config.AllowedOrigins)) return Fail(originNotAllowed(*u));
  return fetchImage(*u, &r, 0);
}

Expected<std::string> HTTPImageSource::fetchImage(const boost::urls::url& u, Request* in,
                                                  std::int64_t defaultLimit) const {
  // A positive MaxAllowedSize overrides the caller's default. GetImage passes 0, which means no
  // limit, and FetchRemoteImage passes kWatermarkFetchLimit.
  const std::int64_t limit = Config.MaxAllowedSize > 0 ? Config.MaxAllowedSize : defaultLimit;
  if (limit > 0) {
    // The HEAD probe is sent only when a limit applies, so a declared oversize image is refused
    // before any body is downloaded.
    auto probe = Fetch(client_, newHTTPRequest(in, "HEAD", u));
    if (!probe)
      return Fail(
          Failure::Plain("error fetching remote http image headers: " + probe.error().message()));
    // The probe accepts any status from 200 to 206, while the GET below accepts only 200.
    if (probe->status < 200 || probe->status > 206)
      return Fail(statusError("error fetching remote http image headers: ", probe->status, u));
    if (const std::int64_t length = contentLength(probe->headers); length > limit)
      return Fail(Failure::Plain("Content-Length " + std::to_string(length) +
                                 " exceeds maximum allowed " + std::to_string(limit) + " bytes"));
  }

  FetchRequest get = newHTTPRequest(in, "GET", u);
  // The limit caps how much body Fetch reads; reaching it sets bodyExceeded instead of failing the
  // fetch.
  get.limit = limit;
  auto response = Fetch(client_, std::move(get));
  if (!response)
    return Fail(Failure::Plain("error fetching remote http image: " + response.error().message()));
  if (response->status != 200)
    return Fail(statusError("error fetching remote http image: ", response->status, u));
  if (const auto modified = parseHTTPDate(response->headers.Get("Last-Modified")))
    setSourceModified(in, *modified);
  setSourceCacheControl(in, response->headers.Get("Cache-Control"));

  // Read as the bounded reader would have read the body from the wire.
  const auto unreadable = [&u](const std::string& cause) {
    return Fail(Failure::Plain("unable to create image from response body: " + cause +
                               " (url=" + redactedURL(u) + ")"));
  };
  // The GET's own Content-Length is checked again because it can differ from the probe's. With no
  // header the value is -1 and never exceeds the limit; with a limit of 1000 and a declared 1500,
  // the message ends ": 1500 bytes".
  const std::int64_t hint = declaredLength(response->headers);
  if (limit > 0 && hint > limit)
    return unreadable(sizeExceeded(limit).message() + ": " + std::to_string(hint) + " bytes");
  // The declared length is checked first, then a read error, then an overrun of the limit.
  if (!response->bodyError.empty()) return unreadable(response->bodyError);
  if (response->bodyExceeded) return unreadable(sizeExceeded(limit).message());
  return std::move(response->body);
}

FetchRequest HTTPImageSource::newHTTPRequest(const Request* in, std::string method,
                                             const boost::urls::url& u) const {
  FetchRequest out;
  out.method = std::move(method);
  out.url = u;
  out.allowedOrigins = Config.AllowedOrigins;
  out.headers.Set("User-Agent", "tessarind/" + std::string(Version()));
  // With no incoming request, the fetch has no cancel handle, no forwarded headers and no
  // Authorization.
  if (!in) return out;
  out.cancel = in->cancel;
  if (!Config.ForwardHeaders.empty()) setForwardHeaders(out.headers, *in);
  if (Config.AuthForwarding || !Config.Authorization.empty())
    setAuthorizationHeader(out.headers, *in);
  return out;
}

void HTTPImageSource::setForwardHeaders(Headers& out, const Request& in) const {
  for (const auto& name : Config.ForwardHeaders) {
    // Only names present on the incoming request are copied; absent ones stay unset.
    if (in.headers.Has(name)) out.Set(name, std::string(in.headers.Get(name)));
  }
}

void HTTPImageSource::setAuthorizationHeader(Headers& out, const Request& in) const {
  std::string value = Config.Authorization;
  // The configured value comes first, then X-Forward-Authorization, then Authorization. If all
  // three are empty, no header is sent.
  if (value.empty()) value = in.headers.Get("X-Forward-Authorization");
  if (value.empty()) value = in.headers.Get("Authorization");
  if (!value.empty()) out.Set("Authorization", std::move(value));
}

std::unique_ptr<ImageSource> NewHTTPImageSource(SourceConfig config) {
  return std::make_unique<HTTPImageSource>(std::move(config));
}

void RegisterHTTPSource(ImageSources& sources) {
  sources.RegisterSource(ImageSourceTypeHTTP, NewHTTPImageSource);
}

Expected<std::string> FetchRemoteImage(const ImageSources& sources, std::string_view url) {
  // The cast gives null when no source is registered for the HTTP type or it is another class;
  // both cases count as disabled.
  const auto* source = dynamic_cast<const HTTPImageSource*>(sources.SourceOf(ImageSourceTypeHTTP));
  if (!source || !source->Config.EnableURLSource) return Fail(ErrURLSourceDisabled());
  auto u = parseImageURL(url);
  // This path itself rejects any scheme other than http and https, and any URL with an empty host.
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->encoded_host().empty())
    return Fail(ErrBadImageURL());
  if (shouldRestrictOrigin(*u, source->Config.AllowedOrigins)) return Fail(originNotAllowed(*u));
  return source->fetchImage(*u, nullptr, kWatermarkFetchLimit);
}

}  // namespace tessarind::operations
