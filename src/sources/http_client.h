#pragma once

// The HTTP client of the remote source: what it is asked (FetchRequest),
// what it answers (FetchResponse), its settings, and the client itself.
//
// The client owns one libcurl multi handle and the one thread that drives
// it: every easy handle is made, run and ended on that thread, and the
// connection cache, the DNS cache and the TLS sessions are touched by it
// alone. `HTTPClient::start` hands it an exchange (exchange.h) and returns
// at once; the result comes to a callback on that thread. `Fetch` waits for
// it. A kept connection carries a hop's request only when nothing waits on
// it (kept_connections.h); otherwise the hop runs on a new one. libcurl
// stays behind this header: the exchange and the loop are the sources' own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imaging/cancellation.h"
#include "operations/body_room.h"
#include "operations/error.h"
#include "operations/request.h"
#include "sources/image_url.h"

namespace tessarind::sources {

using operations::BodyRoom;
using operations::Expected;
using operations::Headers;
using operations::Origin;

// The client's settings; one set shared by every exchange.
struct ClientSettings {
  std::chrono::milliseconds exchangeTimeout{60000};  // connecting, redirects, headers and body
  std::chrono::milliseconds connectTimeout{10000};   // TCP and TLS handshake
  std::chrono::milliseconds headerTimeout{30000};  // from the request sent to the response headers
  std::chrono::seconds keepAlive{30};              // TCP keep-alive probes
  std::chrono::seconds idleTimeout{90};            // an idle kept connection is closed after this
  // Connections kept, in use and idle together: when one is given back beyond
  // this, the oldest idle one is closed. libcurl counts those in use, so this
  // must stay above the fetches that run at once for idle ones to be kept.
  long maxConnections = 1024;
  // Exchanges running at once; later ones wait their turn, served fairly
  // between the requests' client addresses and between origins
  // (fetch_slots.h).
  std::size_t maxInFlight = 1024;
  // Header bytes of one response: image origins send a few KB. What the
  // headers hold is asked of the request's room as they come, as the body is.
  std::size_t maxHeaderBytes = 64 << 10;
  // A body that brings fewer than lowSpeedBytes a second over lowSpeedTime
  // ends with a timeout (its room given back with it). Time paused waiting
  // for room does not count; the wait for the headers has headerTimeout.
  std::size_t lowSpeedBytes = 1024;  // 0: no low-speed limit
  std::chrono::milliseconds lowSpeedTime{10000};
  std::string caFile;  // certificates (PEM) trusted for https origins; "": the system's
};

// One exchange as the remote source asks for it.
struct FetchRequest {
  std::string method = "GET";  // "GET" or "HEAD"; a redirect keeps it
  ImageURL url;                // parsed and normalised (parseImageURL)
  // Sent on every hop, but Authorization and Cookie only to hops on the first
  // request's scheme, host and port.
  Headers headers;
  std::vector<Origin> allowedOrigins;  // every redirect's target is checked against these
  std::int64_t limit = 0;              // body bytes; above 0, a longer body fails after limit + 1
  // Raised when the incoming request ends; null for none. The client's loop
  // looks at it every few tenths of a second.
  std::shared_ptr<imaging::Cancellation> cancel;
  // Asked before response bytes (headers and body) are kept, in pieces as
  // they come; null: they are kept as they come.
  std::shared_ptr<BodyRoom> room;
  // When the exchange must have ended, waiting for its turn included; none
  // (the zero time) or beyond exchangeTimeout from HTTPClient::start: that.
  std::chrono::steady_clock::time_point deadline{};
  // The address of the client whose request this serves: the waiting
  // exchanges are served fairly between addresses ("": one address).
  std::string client;
};

// The final response of an exchange.
struct FetchResponse {
  long status = 0;
  Headers headers;
  std::string body;           // empty for HEAD
  bool bodyExceeded = false;  // the body ran beyond the limit (limit + 1 bytes kept)
  // Why the body broke off after the headers had come (the connection
  // closed early, the time ran out, the request was cancelled); "" when it
  // was read whole. `body` then holds what came before.
  std::string bodyError;
  ImageURL url;  // the URL of the last hop
};

using FetchCallback = std::function<void(Expected<FetchResponse>)>;

namespace detail {
struct FetchJob;
class FetchLoop;
}  // namespace detail

// The caller's hold on a started exchange; copyable, and inert once the
// exchange ended or the client is gone.
class FetchHandle {
 public:
  FetchHandle() = default;
  // Ends the exchange, running or waiting, from any thread: its callback gets
  // the error `<Method> "<url>": request cancelled`, and its connection is
  // closed rather than kept. Nothing happens once it has ended.
  void cancel() const;

 private:
  friend class HTTPClient;
  FetchHandle(std::weak_ptr<detail::FetchJob> job, std::weak_ptr<detail::FetchLoop> loop)
      : job_(std::move(job)), loop_(std::move(loop)) {}
  std::weak_ptr<detail::FetchJob> job_;
  std::weak_ptr<detail::FetchLoop> loop_;
};

// The service's client: its settings, and the loop thread that runs every
// exchange on one libcurl multi handle (which keeps the connections, the DNS
// cache and the TLS sessions between exchanges).
class HTTPClient {
 public:
  explicit HTTPClient(ClientSettings settings = {});
  // Ends every exchange still running or waiting (their callbacks get the
  // error `<Method> "<url>": client closed`) and the loop thread.
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  const ClientSettings& settings() const noexcept { return settings_; }

  // Starts an exchange, or queues it behind maxInFlight running ones. Its
  // time runs from here: an exchange still waiting at its deadline ends
  // with a timeout error, never having run.
  // `done` is called exactly once, on the loop thread, with no lock of the
  // client held; it should be short and must not wait on another exchange.
  // (Only a start racing the client's destruction is answered at once, on
  // the calling thread, with the error "client closed".)
  FetchHandle start(FetchRequest request, FetchCallback done) const;
  // Exchanges waiting their turn, as the loop last counted them.
  std::size_t waiting() const noexcept;

 private:
  ClientSettings settings_;
  std::shared_ptr<detail::FetchLoop> loop_;
  std::jthread thread_;  // runs the loop; ended and joined by the destructor
};

// Runs one exchange to its end, this thread waiting for it.
Expected<FetchResponse> Fetch(const HTTPClient& client, FetchRequest request);

}  // namespace tessarind::sources
