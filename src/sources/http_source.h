#pragma once

// The image source of GET and HEAD requests with a "url": the image fetched
// from a remote HTTP server with the service's one client, after an optional
// size probe, with the chosen headers of the incoming request forwarded and
// the remote Last-Modified and Cache-Control recorded for the controller.
// `FetchRemoteImage` fetches an image watermark's overlay the same way.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "operations/error.h"
#include "operations/request.h"
#include "sources/http_client.h"
#include "sources/image_url.h"
#include "sources/source.h"

namespace tessarind::sources {

using operations::BodyRoom;
using operations::Expected;
using operations::Headers;
using operations::Request;

// The limit of a watermark overlay fetched without -max-allowed-size.
inline constexpr std::int64_t kWatermarkFetchLimit = 10 << 20;

// A fetch ends this long before its request's reply deadline (or, with
// less time left than twice this when it starts, halfway there), so that
// the request's error reply still goes out when the origin is too slow.
inline constexpr std::chrono::milliseconds kReplyMargin{2000};

// What ties a fetch to the incoming request it serves, nothing of which is
// sent: the fetch ends with the request, and by the deadline, and waits its
// turn among the fetches of its client's address. Unset fields tie nothing.
struct FetchBinding {
  std::shared_ptr<imaging::Cancellation> cancel;
  std::chrono::steady_clock::time_point deadline{};
  std::string client;  // the client's address, as the server keeps its shares by
};
// The request's cancellation, and its reply deadline less kReplyMargin.
FetchBinding bindingOf(const Request& r);
// When a fetch for a reply due at `replyDeadline` must end (none: none).
std::chrono::steady_clock::time_point fetchDeadline(
    std::chrono::steady_clock::time_point replyDeadline);

// A remote image as fetched: its bytes, and what the controller records of
// the response (the synchronous fetch records them on the request).
struct RemoteImage {
  std::string body;
  std::optional<std::chrono::system_clock::time_point> modified;  // a Last-Modified that parsed
  std::string cacheControl;                                       // "" when absent
};
using RemoteImageCallback = std::function<void(Expected<RemoteImage>)>;

// The caller's hold on a remote image fetch, its probe or its GET; copyable.
class RemoteFetch {
 public:
  RemoteFetch() = default;
  // Ends the fetch from any thread, whichever exchange it is in: the
  // callback gets that exchange's cancellation error.
  void cancel() const;

 private:
  friend class HTTPImageSource;
  struct State {
    std::mutex mu;
    FetchHandle current;      // the exchange under way
    bool getStarted = false;  // `current` is the GET
    bool cancelled = false;
  };
  std::shared_ptr<State> state_;
};

class HTTPImageSource final : public ImageSource {
 public:
  // With a client of its own.
  explicit HTTPImageSource(SourceConfig config, ClientSettings settings = {});
  // With the service's client, which must outlive it.
  HTTPImageSource(SourceConfig config, const HTTPClient& client);

  // The image named by "url". Refused with ErrURLSourceDisabled without
  // -enable-url-source, with ErrBadImageURL when it does not parse, and with
  // "not allowed remote URL origin: <host><path>" outside the allowed
  // origins; otherwise what fetchImage gives, with no default limit.
  Expected<std::string> GetImage(Request& r) override;
  // GetImage without waiting: its refusals at once, else startFetchImage's
  // outcome, through `done`. The request's cancellation and its deadline
  // end the fetch; `bind` adds to what ties it to the request.
  RemoteFetch startGetImage(const Request& r, RemoteImageCallback done,
                            std::shared_ptr<BodyRoom> room = nullptr, FetchBinding bind = {}) const;
  // GET or HEAD (exact names) with a non-empty first "url".
  bool Matches(const Request& r) const override;

  // Fetches `u` for the incoming request `in` (null: none; then nothing of a
  // request is sent or recorded). The limit is MaxAllowedSize when above 0,
  // else `defaultLimit`; with a limit, a HEAD probe comes first and a
  // declared length above the limit stops there.
  Expected<std::string> fetchImage(const ImageURL& u, Request* in, std::int64_t defaultLimit) const;
  // The same fetch without waiting: everything of `in` is read before this
  // returns, and `done` gets the image or fetchImage's error, once, on the
  // client's loop thread (it should only post). `room`, when given, is asked
  // before the GET's body bytes are kept. What `bind` sets replaces what
  // `in` ties the probe and the GET to.
  RemoteFetch startFetchImage(const ImageURL& u, const Request* in, std::int64_t defaultLimit,
                              RemoteImageCallback done, std::shared_ptr<BodyRoom> room = nullptr,
                              FetchBinding bind = {}) const;

  // The outgoing request: the method, the URL, the service's User-Agent,
  // and for an incoming request the forwarded headers and the Authorization;
  // cancelled with the incoming request, and ended kReplyMargin before its
  // reply deadline.
  FetchRequest newHTTPRequest(const Request* in, std::string method, const ImageURL& u) const;
  // Each configured header the incoming request carries, its first value
  // (empty ones too), in the configured order.
  void setForwardHeaders(Headers& out, const Request& in) const;
  // Authorization: the configured value, else the incoming
  // X-Forward-Authorization, else the incoming Authorization.
  void setAuthorizationHeader(Headers& out, const Request& in) const;

  const SourceConfig Config;

 private:
  std::unique_ptr<HTTPClient> owned_;  // a client of its own, when not given one
  const HTTPClient& client_;           // shared by every request
};

class ImageSources;  // sources/image_sources.h

// The overlay of an image watermark from an http(s) URL: refused with
// ErrURLSourceDisabled unless the remote source exists with
// -enable-url-source, with ErrBadImageURL for a URL that does not parse,
// is not http(s) or has no host, and outside the allowed origins; fetched
// with a 10 MiB limit by default and nothing of the incoming request.
Expected<std::string> FetchRemoteImage(const ImageSources& sources, std::string_view url);
// FetchRemoteImage without waiting: its refusals at once, else the fetch's
// outcome, through `done`, the fetch tied to a request by `bind`.
RemoteFetch startFetchRemoteImage(const ImageSources& sources, std::string_view url,
                                  FetchBinding bind, RemoteImageCallback done,
                                  std::shared_ptr<BodyRoom> room = nullptr);

}  // namespace tessarind::sources
