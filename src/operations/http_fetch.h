#pragma once

// The HTTP client of the remote source: one exchange (a HEAD or a GET) with
// the redirects our code follows itself, on libcurl. An exchange is a small
// state machine: `Exchange::handle` gives the configured easy handle of the
// next hop, whoever runs it (curl_easy_perform here, a multi handle on an
// event loop elsewhere) hands the result to `Exchange::finish`, which either
// prepares the next hop or ends the exchange. `Fetch` runs one exchange to
// its end on the calling thread.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/url/url.hpp>

#include "imaging/cancellation.h"
#include "operations/error.h"
#include "operations/request.h"

namespace tessarind::operations {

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
  std::size_t maxHeaderBytes = 1 << 20;  // response header bytes of one response
  std::string caFile;  // certificates (PEM) trusted for https origins; "": the system's
};

// Deleters of libcurl's handles.
struct CurlEasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// What the service's client shares between exchanges: its settings, and
// libcurl's share handle holding the kept connections and the DNS cache (safe
// for concurrent exchanges).
class HTTPClient {
 public:
  explicit HTTPClient(ClientSettings settings = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  const ClientSettings& settings() const noexcept { return settings_; }
  CURLSH* share() const noexcept { return share_; }

 private:
  struct Locks;
  ClientSettings settings_;
  std::unique_ptr<Locks> locks_;
  CURLSH* share_ = nullptr;
};

// One exchange as the remote source asks for it.
struct FetchRequest {
  std::string method = "GET";  // "GET" or "HEAD"; a redirect keeps it
  boost::urls::url url;        // parsed and normalised (parseImageURL)
  // Sent on every hop, but Authorization and Cookie only to hops on the first
  // request's scheme, host and port.
  Headers headers;
  std::vector<Origin> allowedOrigins;  // every redirect's target is checked against these
  std::int64_t limit = 0;              // body bytes; above 0, a longer body fails after limit + 1
  // Raised when the incoming request ends; null for none.
  std::shared_ptr<imaging::Cancellation> cancel;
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
  boost::urls::url url;  // the URL of the last hop
};

// The outgoing headers never forwarded: they would change the framing or the
// target of the request.
bool isForbiddenHeader(std::string_view name) noexcept;

// The Content-Length of a response: absent or not a decimal number gives 0,
// a number beyond the 64-bit range the largest 64-bit value.
std::int64_t contentLength(const Headers& h) noexcept;

// The proxy libcurl is given for a scheme, from the environment: for "http"
// HTTP_PROXY or else http_proxy, for "https" HTTPS_PROXY or else https_proxy;
// "" for none (libcurl then reads no variable itself).
std::string proxyFor(std::string_view scheme);
// NO_PROXY or else no_proxy; "" for none.
std::string noProxy();

class Exchange {
 public:
  Exchange(const HTTPClient& client, FetchRequest request);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The easy handle of the current hop, ready to run; null once the exchange
  // has ended.
  CURL* handle() const noexcept { return easy_.get(); }
  // The current hop ended with `code`. Returns true when another hop follows
  // (handle() gives it), false when the exchange has ended.
  bool finish(CURLcode code);
  // The response, or the client's error (`Get "<url>": <reason>`, a plain
  // error). Valid once finish has returned false.
  Expected<FetchResponse> result();

 private:
  struct Hop;
  bool prepare();
  bool fail(std::string reason);

  const HTTPClient& client_;
  FetchRequest request_;
  std::string firstOrigin_;  // scheme://host:port of the first request
  std::chrono::steady_clock::time_point deadline_;
  int requests_ = 0;
  CurlEasy easy_;
  std::unique_ptr<Hop> hop_;
  FetchResponse response_;
  std::string error_;
};

// Runs one exchange to its end on this thread.
Expected<FetchResponse> Fetch(const HTTPClient& client, FetchRequest request);

}  // namespace tessarind::operations
