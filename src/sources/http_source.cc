/*
 * Turns a request's `url` query, or an overlay's URL, into a remote image. It checks that the URL
 * source is enabled, parses the URL and checks its origin, then runs the exchange on the shared
 * HTTPClient. When a size limit applies, a HEAD probe goes first, and its status or Content-Length
 * can stop the fetch before any GET is sent; without a limit the GET starts at once. The blocking
 * forms (GetImage, fetchImage, FetchRemoteImage) wait on a promise fed by startFetchImage's
 * callback. RemoteFetch's shared State, under its mutex, holds the current handle (probe, then
 * GET) and the cancel flag, so a cancel between the two still reaches the GET.
 */
#include "sources/http_source.h"

#include <algorithm>
#include <future>
#include <optional>
#include <utility>

#include "operations/http_date.h"
#include "operations/query.h"
#include "operations/version.h"
#include "sources/exchange.h"
#include "sources/image_sources.h"
#include "sources/remote_url.h"

namespace tessarind::sources {

using operations::ErrBadImageURL;
using operations::ErrURLSourceDisabled;
using operations::Fail;
using operations::NewError;
using operations::parseHTTPDate;
using operations::ParseQuery;
using operations::QueryParams;
using operations::Version;

namespace {

Failure statusError(std::string_view prefix, long status, const ImageURL& u) {
  return NewError(std::string(prefix) + "(status=" + std::to_string(status) +
                      ") (url=" + redactedURL(parsedURL(u)) + ")",
                  status);
}

// The declared length of a response as the bounded reader takes it: -1 when
// none was declared.
std::int64_t declaredLength(const Headers& h) noexcept {
  // Without the header the result is -1, so the `hint > limit` check in imageOf never fires for an
  // undeclared length.
  return h.Has("Content-Length") ? contentLength(h) : -1;
}

// Why the HEAD probe stops the fetch; nothing when the GET is to follow.
std::optional<Failure> probeRefusal(const Expected<FetchResponse>& probe, const ImageURL& u,
                                    std::int64_t limit) {
  if (!probe)
    return Failure::Plain("error fetching remote http image headers: " + probe.error().message());
  // The probe accepts any status from 200 to 206, while the GET's response must be exactly 200.
  if (probe->status < 200 || probe->status > 206)
    return statusError("error fetching remote http image headers: ", probe->status, u);
  // The probe only runs when limit is above 0, so this compares against a real limit; a declared
  // length equal to the limit still passes.
  if (const std::int64_t length = contentLength(probe->headers); length > limit)
    return Failure::Plain("Content-Length " + std::to_string(length) + " exceeds maximum allowed " +
                          std::to_string(limit) + " bytes");
  return std::nullopt;
}

// The image of the GET's response, or why there is none.
Expected<RemoteImage> imageOf(Expected<FetchResponse> response, const ImageURL& u,
                              std::int64_t limit) {
  if (!response)
    return Fail(Failure::Plain("error fetching remote http image: " + response.error().message()));
  if (response->status != 200)
    return Fail(statusError("error fetching remote http image: ", response->status, u));
  RemoteImage image;
  image.modified = parseHTTPDate(response->headers.Get("Last-Modified"));
  image.cacheControl = std::string(response->headers.Get("Cache-Control"));

  // Read as the bounded reader would have read the body from the wire.
  const auto unreadable = [&u](const std::string& cause) {
    return Fail(Failure::Plain("unable to create image from response body: " + cause +
                               " (url=" + redactedURL(parsedURL(u)) + ")"));
  };
  const std::int64_t hint = declaredLength(response->headers);
  // Checked in this order: declared length, then a broken body, then an overlong one. With limit
  // 1000 and Content-Length 5000, the response fails here even if its body arrived whole.
  if (limit > 0 && hint > limit)
    return unreadable(sizeExceeded(limit).message() + ": " + std::to_string(hint) + " bytes");
  // A body that broke off after the headers fails even though it holds the bytes that came before.
  if (!response->bodyError.empty()) return unreadable(response->bodyError);
  if (response->bodyExceeded) return unreadable(sizeExceeded(limit).message());
  image.body = std::move(response->body);
  return image;
}

}  // namespace

std::chrono::steady_clock::time_point fetchDeadline(
    std::chrono::steady_clock::time_point replyDeadline) {
  // The zero time stays zero, so HTTPClient::start later applies exchangeTimeout instead.
  if (replyDeadline == std::chrono::steady_clock::time_point{}) return {};
  const auto left = replyDeadline - std::chrono::steady_clock::now();
  // The fetch ends before the reply does, by kReplyMargin or half the time left, whichever is
  // less. With 10 s left and a margin above 5 s, the fetch gets the first 5 s.
  return replyDeadline - std::min<std::chrono::steady_clock::duration>(kReplyMargin, left / 2);
}

FetchBinding bindingOf(const Request& r) {
  // The client address is left empty, so tie in startFetchImage keeps the request's own.
  return FetchBinding{r.cancel, fetchDeadline(r.replyDeadline), {}};
}

HTTPImageSource::HTTPImageSource(SourceConfig config, ClientSettings settings)
    : Config(std::move(config)), owned_(std::make_unique<HTTPClient>(settings)), client_(*owned_) {}

HTTPImageSource::HTTPImageSource(SourceConfig config, const HTTPClient& client)
    : Config(std::move(config)), client_(client) {}

bool HTTPImageSource::Matches(const Request& r) const {
  if (!isGet(r)) return false;
  const QueryParams query = ParseQuery(r.rawQuery);
  const auto it = query.find("url");
  // Only a GET whose first `url` value is non-empty matches; `?url=&url=x` does not.
  return it != query.end() && !it->second.empty() && !it->second.front().empty();
}

Expected<std::string> HTTPImageSource::GetImage(Request& r) {
  // -enable-url-source is the right to fetch remote images, whatever else
  // let the request through.
  if (!Config.EnableURLSource) return Fail(ErrURLSourceDisabled());
  auto u = parseURL(r);
  if (!u) return Fail(ErrBadImageURL());
  if (shouldRestrictOrigin(*u, Config.AllowedOrigins)) return Fail(originNotAllowed(*u));
  // A default limit of 0 means only Config.MaxAllowedSize can bound the body and trigger the HEAD
  // probe.
  return fetchImage(imageURL(std::move(*u)), &r, 0);
}

RemoteFetch HTTPImageSource::startGetImage(const Request& r, RemoteImageCallback done,
                                           std::shared_ptr<BodyRoom> room,
                                           FetchBinding bind) const {
  // Each refusal calls done at once on the calling thread and returns an empty RemoteFetch, whose
  // cancel does nothing because it has no state.
  if (!Config.EnableURLSource) {
    done(Fail(ErrURLSourceDisabled()));
    return {};
  }
  auto u = parseURL(r);
  if (!u) {
    done(Fail(ErrBadImageURL()));
    return {};
  }
  if (shouldRestrictOrigin(*u, Config.AllowedOrigins)) {
    done(Fail(originNotAllowed(*u)));
    return {};
  }
  return startFetchImage(imageURL(std::move(*u)), &r, 0, std::move(done), std::move(room),
                         std::move(bind));
}

Expected<std::string> HTTPImageSource::fetchImage(const ImageURL& u, Request* in,
                                                  std::int64_t defaultLimit) const {
  auto promise = std::make_shared<std::promise<Expected<RemoteImage>>>();
  auto future = promise->get_future();
  startFetchImage(u, in, defaultLimit,
                  [promise](Expected<RemoteImage> r) { promise->set_value(std::move(r)); });
  auto image = future.get();
  if (!image) return Fail(std::move(image.error()));
  if (image->modified) setSourceModified(in, *image->modified);
  setSourceCacheControl(in, image->cacheControl);
  return std::move(image->body);
}

RemoteFetch HTTPImageSource::startFetchImage(const ImageURL& u, const Request* in,
                                             std::int64_t defaultLimit, RemoteImageCallback done,
                                             std::shared_ptr<BodyRoom> room,
                                             FetchBinding bind) const {
  // MaxAllowedSize wins when set. Otherwise the caller's default applies, such as
  // kWatermarkFetchLimit for overlays or 0 for GetImage.
  const std::int64_t limit = Config.MaxAllowedSize > 0 ? Config.MaxAllowedSize : defaultLimit;
  RemoteFetch fetch;
  fetch.state_ = std::make_shared<RemoteFetch::State>();
  FetchRequest get = newHTTPRequest(in, "GET", u);
  // A fetch without a limit of its own is cut where its room ends: one
  // endless origin cannot hold more than the whole fetch budget.
  const std::int64_t bodyLimit =
      limit <= 0 && room && room->most() > 0 ? static_cast<std::int64_t>(room->most()) : limit;
  get.limit = bodyLimit;
  get.room = std::move(room);
  // Only the fields the binding sets override what newHTTPRequest derived from the incoming
  // request. The same override is applied to both the GET and the HEAD.
  const auto tie = [&bind](FetchRequest& r) {
    if (bind.cancel) r.cancel = bind.cancel;
    if (bind.deadline != std::chrono::steady_clock::time_point{}) r.deadline = bind.deadline;
    if (!bind.client.empty()) r.client = bind.client;
  };
  tie(get);

  // The GET, once the probe (if any) let it through. `client_` outlives every
  // exchange it runs, so the callbacks may hold it.
  auto startGet = [client = &client_, state = fetch.state_, u, limit = bodyLimit,
                   done](FetchRequest request) mutable {
    // The GET's callback turns the raw response into the image and its errors through imageOf.
    FetchHandle handle = client->start(std::move(request), [u, limit, done](auto response) {
      done(imageOf(std::move(response), u, limit));
    });
    bool cancelled = false;
    {
      std::lock_guard lock(state->mu);
      // Recording the handle under the lock, before the flag is read, means a cancel either finds
      // this handle or has set the flag that is checked here.
      state->current = handle;
      state->getStarted = true;
      cancelled = state->cancelled;
    }
    // Called outside the lock; FetchHandle::cancel only posts a request to the loop.
    if (cancelled) handle.cancel();
  };
  if (limit <= 0) {
    startGet(std::move(get));
    return fetch;
  }
  // This runs on the loop thread when the probe ends. It moves the prepared GET into startGet, so
  // it must be mutable and runs at most once.
  auto onProbe = [startGet = std::move(startGet), get = std::move(get), u, limit,
                  done](Expected<FetchResponse> probe) mutable {
    if (auto refused = probeRefusal(probe, u, limit)) return done(Fail(std::move(*refused)));
    startGet(std::move(get));
  };
  FetchRequest head = newHTTPRequest(in, "HEAD", u);
  tie(head);
  FetchHandle probe = client_.start(std::move(head), std::move(onProbe));
  // The probe may already have ended and started the GET on the loop thread by now, which is why
  // getStarted is checked.
  std::lock_guard lock(fetch.state_->mu);
  // A GET started already (the probe ended at once) is not replaced by it.
  if (!fetch.state_->getStarted) fetch.state_->current = probe;
  return fetch;
}

void RemoteFetch::cancel() const {
  if (!state_) return;
  FetchHandle current;
  {
    std::lock_guard lock(state_->mu);
    // The flag is set before the handle is read, so a GET started after this point cancels itself
    // in startGet.
    state_->cancelled = true;
    current = state_->current;
  }
  current.cancel();
}

FetchRequest HTTPImageSource::newHTTPRequest(const Request* in, std::string method,
                                             const ImageURL& u) const {
  FetchRequest out;
  out.method = std::move(method);
  out.url = u;
  out.allowedOrigins = Config.AllowedOrigins;
  out.headers.Set("User-Agent", "tessarind/" + std::string(Version()));
  // Without an incoming request, as for overlays, there is no cancellation, deadline, forwarded
  // header or Authorization.
  if (!in) return out;
  out.cancel = in->cancel;
  out.deadline = fetchDeadline(in->replyDeadline);
  if (!Config.ForwardHeaders.empty()) setForwardHeaders(out.headers, *in);
  // Reached when forwarding is on or a fixed Authorization is configured; otherwise no
  // Authorization is sent.
  if (Config.AuthForwarding || !Config.Authorization.empty())
    setAuthorizationHeader(out.headers, *in);
  return out;
}

void HTTPImageSource::setForwardHeaders(Headers& out, const Request& in) const {
  for (const auto& name : Config.ForwardHeaders) {
    if (in.headers.Has(name)) out.Set(name, std::string(in.headers.Get(name)));
  }
}

void HTTPImageSource::setAuthorizationHeader(Headers& out, const Request& in) const {
  // Precedence: the configured value, then X-Forward-Authorization, then the incoming
  // Authorization. An empty result sets nothing.
  std::string value = Config.Authorization;
  if (value.empty()) value = in.headers.Get("X-Forward-Authorization");
  if (value.empty()) value = in.headers.Get("Authorization");
  if (!value.empty()) out.Set("Authorization", std::move(value));
}

namespace {

// The remote source and the URL of an overlay, or why it is refused.
Expected<std::pair<const HTTPImageSource*, ImageURL>> overlaySource(const ImageSources& sources,
                                                                    std::string_view url) {
  const HTTPImageSource* source = sources.remote();
  if (!source || !source->Config.EnableURLSource) return Fail(ErrURLSourceDisabled());
  auto u = parseImageURL(url);
  // Overlay URLs must be http or https with a non-empty host; a request's URL goes through
  // parseURL instead.
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->encoded_host().empty())
    return Fail(ErrBadImageURL());
  if (shouldRestrictOrigin(*u, source->Config.AllowedOrigins)) return Fail(originNotAllowed(*u));
  return std::pair{source, imageURL(std::move(*u))};
}

}  // namespace

Expected<std::string> FetchRemoteImage(const ImageSources& sources, std::string_view url) {
  auto target = overlaySource(sources, url);
  if (!target) return Fail(std::move(target.error()));
  // This blocks the calling thread until the fetch, probe included, has ended.
  return target->first->fetchImage(target->second, nullptr, kWatermarkFetchLimit);
}

RemoteFetch startFetchRemoteImage(const ImageSources& sources, std::string_view url,
                                  FetchBinding bind, RemoteImageCallback done,
                                  std::shared_ptr<BodyRoom> room) {
  auto target = overlaySource(sources, url);
  if (!target) {
    done(Fail(std::move(target.error())));
    return {};
  }
  return target->first->startFetchImage(target->second, nullptr, kWatermarkFetchLimit,
                                        std::move(done), std::move(room), std::move(bind));
}

}  // namespace tessarind::sources
