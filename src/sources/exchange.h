#pragma once

// One exchange of the HTTP client (a HEAD or a GET) with the redirects our
// code follows itself, on a libcurl easy handle. An exchange is a small
// state machine: `Exchange::handle` gives the configured easy handle of the
// next hop, the client's loop (http_client.cc) runs it on its multi handle
// and hands the result to `Exchange::finish`, which either prepares the next
// hop or ends the exchange. Only the image sources' own files and their
// tests include it.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "operations/error.h"
#include "operations/request.h"
#include "sources/http_client.h"

namespace tessarind::sources {

using operations::Expected;
using operations::Headers;

// Deleters of libcurl's handles.
struct CurlEasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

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

// Scheme, host and port of a URL, the port written out even when it is the
// scheme's default ("http://h" and "http://h:80" are one origin).
std::string originOf(const boost::urls::url_view& u);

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
  // Ends the exchange with `reason`; its current handle is destroyed, so
  // whoever ran it must have let it go first.
  void abort(std::string reason) { fail(std::move(reason)); }
  // The current hop was stopped before its request went out, because the
  // connection it was given may not carry it: the hop is prepared again, to
  // run on a new connection. True when handle() gives it, false when the
  // exchange has ended (its time ran out, say).
  bool retryOnNewConnection();
  // The response, or the client's error (`Get "<url>": <reason>`, a plain
  // error). Valid once finish has returned false.
  Expected<FetchResponse> result();

  // What runs when room refused by the request's BodyRoom is granted later
  // (on any thread: it should only post).
  void onRoomGranted(std::function<void()> post) { room_.post = std::move(post); }
  // On the runner's thread, once that post came: the room is the exchange's.
  // True when a refused ask was waiting (its transfer is to be resumed).
  bool roomGranted() noexcept;
  const FetchRequest& request() const noexcept { return request_; }
  // True when the current hop has waited for its response headers longer
  // than the settings allow: the runner then ends the exchange with
  // "timeout awaiting response headers". A runner that lets libcurl touch
  // only the transfers whose sockets are ready asks this from time to time.
  bool headersOverdue(std::chrono::steady_clock::time_point now);
  // True when the current hop's body has come slower than the settings'
  // low-speed limit: the runner then ends the hop with `finish` (the
  // response keeps a bodyError that says so). Asked as headersOverdue is.
  bool bodyTooSlow(std::chrono::steady_clock::time_point now);

 private:
  struct Hop;
  // The room of the response bytes, over all hops: only the current hop's
  // are kept.
  struct Room {
    std::size_t held = 0;   // granted so far
    std::size_t asked = 0;  // refused at once and waiting to be granted; 0 for none
    std::function<void()> post;
  };
  bool prepare(bool newConnection = false);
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
  Room room_;
};

}  // namespace tessarind::sources
