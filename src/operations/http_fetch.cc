/*
 * Runs HTTP exchanges on libcurl and follows redirects itself, so that each target is checked. An
 * Exchange prepares one Hop per request: prepare checks the URL, the cancellation and the time
 * left, builds the headers and configures an easy handle whose callbacks write into that Hop.
 * finish resolves a Location and prepares the next hop, or moves the Hop's results into the
 * response. HTTPClient holds the share handle that every exchange uses.
 */
#include "operations/http_fetch.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "operations/remote_url.h"
#include "operations/text.h"

namespace tessarind::operations {
namespace {

// requests_ counts prepared hops, so once ten have been made the next redirect fails instead of
// being followed.
constexpr int kMaxRequests = 10;  // the first request and nine redirects
// The most a declared Content-Length reserves ahead of the body: the header
// may lie, and beyond this the body grows as it comes.
constexpr std::int64_t kMaxReserve = 16 << 20;

// A piece of a response header line: blanks and tabs off both ends, and the
// line end off its end.
std::string_view trimmed(std::string_view s) { return trimRight(trimLeft(s, " \t"), " \t\r\n"); }

// The first variable that is set and not empty, the upper-case name first.
std::string envFirst(const char* a, const char* b) {
  for (const char* name : {a, b})
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  return {};
}

// Scheme, host and port of a URL, the port written out even when it is the
// scheme's default ("http://h" and "http://h:80" are one origin).
std::string originOf(const boost::urls::url_view& u) {
  const std::string scheme = asciiLower(u.scheme());
  std::uint16_t port = u.port_number();
  if (!u.has_port() || u.port().empty()) port = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
  return scheme + "://" + asciiLower(u.encoded_host()) + ":" + std::to_string(port);
}

// Only these statuses are followed, and finish also needs a non-empty Location; a 300 or a 304 is
// a final response.
bool isRedirect(long status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool isForbiddenHeader(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 10> kNames = {
      "host", "content-length", "transfer-encoding", "connection",       "upgrade",
      "te",   "trailer",        "keep-alive",        "proxy-connection", "accept-encoding"};
  const std::string n = asciiLower(name);
  return std::find(kNames.begin(), kNames.end(), n) != kNames.end();
}

std::int64_t contentLength(const Headers& h) noexcept {
  const std::string_view v = h.Get("Content-Length");
  // Digits only: "", "+5" or "12abc" give 0 before from_chars runs; "99999999999999999999"
  // overflows and gives the largest value.
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  return ec == std::errc() && end == v.data() + v.size() ? n : 0;
}

std::string proxyFor(std::string_view scheme) {
  if (scheme == "https") return envFirst("HTTPS_PROXY", "https_proxy");
  if (scheme == "http") return envFirst("HTTP_PROXY", "http_proxy");
  return {};
}

std::string noProxy() { return envFirst("NO_PROXY", "no_proxy"); }

// ---- the client ----

struct HTTPClient::Locks {
  // One mutex per kind of shared data, indexed by that kind; the access mode is ignored, so shared
  // reads also lock alone.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> m;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Locks*>(self)->m[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Locks*>(self)->m[static_cast<std::size_t>(data)].unlock();
  }
};

HTTPClient::HTTPClient(ClientSettings settings)
    : settings_(settings), locks_(std::make_unique<Locks>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Locks::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Locks::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, locks_.get());
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// The share handle is cleaned up in the body, before the members are destroyed, so locks_, which
// its lock callbacks use, is still there.
HTTPClient::~HTTPClient() { curl_share_cleanup(share_); }

// ---- one hop ----

struct Exchange::Hop {
  const FetchRequest* request = nullptr;
  const ClientSettings* settings = nullptr;
  CurlSlist headerList;
  std::string url;
  // Zero-filled, so a buffer libcurl never wrote reads as empty in finish.
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Headers headers;
  std::size_t headerBytes = 0;
  bool headersDone = false;
  std::string body;
  bool exceeded = false;
  // Set by a callback just before it aborts; finish reports it in place of libcurl's own message.
  std::string abortReason;
  CURL* easy = nullptr;
  std::chrono::steady_clock::time_point sentAt{};  // when the request went out; zero before

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* h = static_cast<Hop*>(self);
    const std::size_t len = size * n;
    const std::int64_t limit = h->request->limit;
    // The first chunk reserves min(Content-Length, 16 MiB, limit + 1): with limit 1000 and a
    // Content-Length of 5000 it reserves 1001.
    if (h->body.empty()) {
      // Room for the declared length at once, so the body is not copied as it grows.
      std::int64_t room = std::min(contentLength(h->headers), kMaxReserve);
      if (limit > 0) room = std::min(room, limit + 1);
      if (room > 0) h->body.reserve(static_cast<std::size_t>(room));
    }
    if (limit <= 0) {
      h->body.append(data, len);
      return len;
    }
    // At most limit + 1 bytes are kept: with limit 1000 and 990 held, a 50-byte chunk adds 11, and
    // the body reaches 1001. Returning 0 then gives CURLE_WRITE_ERROR, which finish reads with
    // exceeded as a cut-off.
    const auto room = static_cast<std::size_t>(limit) + 1 - h->body.size();
    h->body.append(data, std::min(len, room));
    if (h->body.size() > static_cast<std::size_t>(limit)) {
      h->exceeded = true;
      return 0;  // stops the transfer
    }
    return len;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* h = static_cast<Hop*>(self);
    const std::size_t len = size * n;
    const std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/") {  // a new response (after 1xx or a proxy's CONNECT answer)
      // Only the last response's headers remain, and each response gets the whole header budget.
      h->headers = Headers();
      h->headerBytes = 0;
      h->headersDone = false;
    }
    h->headerBytes += len;
    if (h->headerBytes > h->settings->maxHeaderBytes) {
      h->abortReason =
          "response headers exceed " + std::to_string(h->settings->maxHeaderBytes) + " bytes";
      return 0;
    }
    const auto t = trimmed(line);
    // A blank line ends a header block; the status line and lines without a colon are never added.
    if (t.empty()) {
      h->headersDone = true;
    } else if (const auto colon = t.find(':');
               colon != std::string_view::npos && line.substr(0, 5) != "HTTP/") {
      h->headers.Add(trimmed(t.substr(0, colon)), std::string(trimmed(t.substr(colon + 1))));
    }
    return len;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* h = static_cast<Hop*>(self);
    // Cancellation is checked on every call, before and after the headers; a nonzero return aborts
    // the transfer.
    if (h->request->cancel && h->request->cancel->cancelled()) {
      h->abortReason = "request cancelled";
      return 1;
    }
    if (h->headersDone) return 0;
    const auto now = std::chrono::steady_clock::now();
    // The header clock starts once libcurl reports a pretransfer time, that is, once the request
    // has been sent. It stops with headersDone, and it is checked only as often as libcurl calls
    // this.
    if (h->sentAt == std::chrono::steady_clock::time_point{}) {
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(h->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer > 0) h->sentAt = now;
    } else if (now - h->sentAt > h->settings->headerTimeout) {
      h->abortReason = "timeout awaiting response headers";
      return 1;
    }
    return 0;
  }
};

// firstOrigin_ is taken before any redirect and reads request_, which is declared before it. The
// deadline covers all hops, and a failing first prepare leaves handle() null.
Exchange::Exchange(const HTTPClient& client, FetchRequest request)
    : client_(client),
      request_(std::move(request)),
      firstOrigin_(originOf(request_.url)),
      deadline_(std::chrono::steady_clock::now() + client.settings().exchangeTimeout) {
  prepare();
}

Exchange::~Exchange() = default;

// With the handle dropped, handle() is null, so the driver stops, and result() reports error_.
bool Exchange::fail(std::string reason) {
  error_ = std::move(reason);
  easy_.reset();
  hop_.reset();
  return false;
}

bool Exchange::prepare() {
  // Checked before each hop: a fetchable URL, no cancellation, then the time left; with under 1 ms
  // left the hop fails, and a timeout of 60000 ms shows as "60 s".
  if (auto reason = unfetchableReason(request_.url)) return fail(std::move(*reason));
  if (request_.cancel && request_.cancel->cancelled()) return fail("request cancelled");
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0)
    return fail("timeout: the exchange took longer than " +
                std::to_string(client_.settings().exchangeTimeout.count() / 1000) + " s");
  ++requests_;

  const auto& s = client_.settings();
  auto hop = std::make_unique<Hop>();
  hop->request = &request_;
  hop->settings = &s;
  boost::urls::url target = request_.url;
  target.remove_fragment();
  if (target.has_port() && target.port().empty()) target.remove_port();
  hop->url = std::string(target.buffer());

  // Credentials go to the first request's origin only: a redirect to another
  // scheme, host or port sends none.
  const bool sameOrigin = originOf(request_.url) == firstOrigin_;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request_.headers.All()) {
    // Framing headers, names containing a colon, a line break or a space, and values containing
    // CR, LF or NUL are skipped, so no header can split into extra lines.
    if (isForbiddenHeader(name) || name.find_first_of(":\r\n ") != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      continue;
    if (!sameOrigin && (equalFold(name, "Authorization") || equalFold(name, "Cookie"))) continue;
    // libcurl sends "Name;" as a header with an empty value, whereas "Name:" would remove that
    // header.
    const std::string line = std::string(name) + (value.empty() ? ";" : ": ") + std::string(value);
    // When an append fails, that header is dropped and the list built so far is kept.
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  }
  hop->headerList.reset(list);

  CurlEasy easy(curl_easy_init());
  if (!easy) return fail("cannot create an HTTP request");
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, hop->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are left to finish, so each target passes unfetchableReason and the allowed origins.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, client_.share());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop->errbuf.data());
  if (request_.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hop->headerList.get());
  // The whole transfer gets what remains of the exchange, so all the hops end by the deadline.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(left, s.connectTimeout).count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepAlive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepAlive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idleTimeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, s.maxConnections);
  if (!s.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, s.caFile.c_str());
  const std::string proxy = proxyFor(target.scheme());
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // copied by libcurl; "" reads no variable
  const std::string skip = noProxy();
  curl_easy_setopt(e, CURLOPT_NOPROXY, skip.empty() ? nullptr : skip.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, hop.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, hop.get());
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Hop::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, hop.get());
  hop->easy = e;
  hop_ = std::move(hop);
  easy_ = std::move(easy);
  return true;
}

bool Exchange::finish(CURLcode code) {
  if (!easy_) return false;
  Hop& hop = *hop_;
  // A write error caused by the body limit is not a failure: the response is kept, cut at limit +
  // 1 bytes.
  const bool cutOff = code == CURLE_WRITE_ERROR && hop.exceeded;
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  const std::string location(hop.headers.Get("Location"));
  const bool redirect = isRedirect(status) && !location.empty();
  if (code != CURLE_OK && !cutOff) {
    std::string reason = hop.abortReason;
    if (reason.empty()) {
      const std::string detail =
          hop.errbuf[0] != '\0' ? hop.errbuf.data() : curl_easy_strerror(code);
      reason = code == CURLE_OPERATION_TIMEDOUT ? "timeout: " + detail : detail;
    }
    // Once a final response's headers are in, what fails is its body.
    if (!hop.headersDone || redirect || status == 0) return fail(std::move(reason));
    // A 200 whose connection drops mid-body returns status 200, the bytes read so far and this
    // reason.
    response_.bodyError = std::move(reason);
  }
  // Only a redirect whose body ended cleanly is followed; one cut off at the limit is returned as
  // a final 3xx response.
  if (!cutOff && response_.bodyError.empty() && redirect) {
    if (requests_ >= kMaxRequests) return fail("stopped after 10 redirects");
    // Location is resolved against the current URL and parsed again to normalise it before the
    // checks; prepare then checks cancellation and time again, and the method is kept.
    const auto ref = parseImageURL(location);
    boost::urls::url next;
    if (!ref || !boost::urls::resolve(request_.url, *ref, next))
      return fail("failed to parse Location header");
    auto normalised = parseImageURL(next.buffer());
    if (!normalised) return fail("failed to parse Location header");
    request_.url = std::move(*normalised);
    if (auto reason = unfetchableReason(request_.url)) return fail(std::move(*reason));
    if (shouldRestrictOrigin(request_.url, request_.allowedOrigins))
      return fail(redirectNotAllowed(request_.url));
    return prepare();
  }
  response_.status = status;
  response_.headers = std::move(hop.headers);
  response_.body = std::move(hop.body);
  response_.bodyExceeded = hop.exceeded;
  response_.url = request_.url;
  easy_.reset();
  hop_.reset();
  return false;
}

Expected<FetchResponse> Exchange::result() {
  // The text comes from clientError, using the method, the last URL and the reason; otherwise
  // response_ is moved out, so result gives it once.
  if (!error_.empty())
    return Fail(Failure::Plain(clientError(request_.method, request_.url, error_)));
  return std::move(response_);
}

Expected<FetchResponse> Fetch(const HTTPClient& client, FetchRequest request) {
  Exchange exchange(client, std::move(request));
  // Each hop runs to its end here, until finish reports that no further hop follows.
  while (CURL* h = exchange.handle()) {
    if (!exchange.finish(curl_easy_perform(h))) break;
  }
  return exchange.result();
}

}  // namespace tessarind::operations
