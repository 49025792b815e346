#include "sources/exchange.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <boost/url/parse.hpp>

#include "operations/text.h"
#include "sources/http_client.h"
#include "sources/remote_url.h"

namespace tessarind::sources {

using operations::asciiLower;
using operations::equalFold;
using operations::trimLeft;
using operations::trimRight;

namespace {

constexpr int kMaxRequests = 10;  // the first request and nine redirects
// Room is asked at least this far ahead of what an exchange keeps, and
// otherwise as far ahead as it keeps already: a stalled fetch holds little,
// and a large body is covered in a few asks, each at most what has come.
constexpr std::size_t kLeastAhead = 16 << 10;

// What a response header line of `len` bytes holds once kept: libcurl keeps
// a copy of every line with a record of about 64 bytes, and Headers its name
// and value and 12 bytes, in buffers that grow by doubling.
constexpr std::size_t headerLineCost(std::size_t len) noexcept { return 3 * len + 96; }
// Why an exchange ends when its deadline passes between hops.
constexpr const char* kOutOfTime = "timeout: the exchange ran out of time";

// A piece of a response header line: blanks and tabs off both ends, and the
// line end off its end.
std::string_view trimmed(std::string_view s) { return trimRight(trimLeft(s, " \t"), " \t\r\n"); }

std::string envFirst(const char* a, const char* b) {
  for (const char* name : {a, b})
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  return {};
}

// "10 s", or "1500 ms" when not whole seconds.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

bool isRedirect(long status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string originOf(const boost::urls::url_view& u) {
  const std::string scheme = asciiLower(u.scheme());
  std::uint16_t port = u.port_number();
  if (!u.has_port() || u.port().empty()) port = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
  return scheme + "://" + asciiLower(u.encoded_host()) + ":" + std::to_string(port);
}

bool isForbiddenHeader(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 10> kNames = {
      "host", "content-length", "transfer-encoding", "connection",       "upgrade",
      "te",   "trailer",        "keep-alive",        "proxy-connection", "accept-encoding"};
  const std::string n = asciiLower(name);
  return std::find(kNames.begin(), kNames.end(), n) != kNames.end();
}

std::int64_t contentLength(const Headers& h) noexcept {
  const std::string_view v = h.Get("Content-Length");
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

// ---- one hop ----

struct Exchange::Hop {
  using Clock = std::chrono::steady_clock;

  const FetchRequest* request = nullptr;
  const ClientSettings* settings = nullptr;
  Room* room = nullptr;
  CurlSlist headerList;
  std::string url;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Headers headers;
  std::size_t headerBytes = 0;  // of the current response, against maxHeaderBytes
  std::size_t headerCost = 0;   // what every header line kept holds (headerLineCost)
  bool headersDone = false;
  std::string body;
  bool exceeded = false;
  std::string abortReason;
  CURL* easy = nullptr;
  Clock::time_point sentAt{};  // when the request went out; zero before
  // The body's pace: bytes that came since paceSince (the end of the
  // headers, the last window that brought enough, or the last pause).
  Clock::time_point paceSince{};
  std::size_t paceBytes = 0;

  // The body's declared length, within the limit; 0 when none.
  std::size_t declared() const noexcept {
    std::int64_t length = contentLength(headers);
    if (request->limit > 0) length = std::min(length, request->limit + 1);
    return length > 0 ? static_cast<std::size_t>(length) : 0;
  }

  // True when `more` bytes may be kept beyond what the hop keeps (its header
  // lines' cost and its body): room was held or is granted at once. False
  // when the transfer is to pause until room is granted.
  bool haveRoom(std::size_t more) {
    const auto& hook = request->room;
    const std::size_t kept = headerCost + body.size();
    const std::size_t need = kept + more;
    if (!hook || need <= room->held) return true;
    if (room->asked > 0) return false;  // the earlier ask is still waiting
    std::size_t want = need + std::max(kLeastAhead, kept);
    if (headersDone) {
      // Never beyond the declared body while it keeps to it, nor beyond the
      // limit (limit + 1 bytes end it).
      if (const std::size_t length = declared(); length > 0 && body.size() + more <= length)
        want = std::min(want, headerCost + length);
      if (request->limit > 0)
        want = std::min(want, headerCost + static_cast<std::size_t>(request->limit) + 1);
      want = std::max(want, need);
    }
    const std::size_t n = want - room->held;
    if (hook->ask(n, room->post)) {
      room->held += n;
      return true;
    }
    room->asked = n;
    return false;
  }

  // Keeps `n` body bytes, room held for them. With a room, the body grows to
  // the room held and never beyond (a string's own growth doubles it).
  void keep(const char* data, std::size_t n) {
    if (request->room && body.capacity() < body.size() + n)
      body.reserve(std::max(body.size() + n, room->held - headerCost));
    body.append(data, n);
  }

  void restartPace(Clock::time_point now) noexcept {
    paceSince = now;
    paceBytes = 0;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* h = static_cast<Hop*>(self);
    const std::size_t len = size * n;
    const std::int64_t limit = h->request->limit;
    const std::size_t kept =
        limit <= 0 ? len : std::min(len, static_cast<std::size_t>(limit) + 1 - h->body.size());
    // Paused, libcurl keeps the piece and hands it over again once resumed.
    if (!h->haveRoom(kept)) return CURL_WRITEFUNC_PAUSE;
    h->paceBytes += len;
    h->keep(data, kept);
    if (limit > 0 && h->body.size() > static_cast<std::size_t>(limit)) {
      h->exceeded = true;
      return 0;  // stops the transfer
    }
    return len;
  }

  // Calls `f` with each line of `piece`, its line end kept.
  template <typename F>
  static void forEachLine(std::string_view piece, F f) {
    while (!piece.empty()) {
      const std::size_t end = std::min(piece.find('\n'), piece.size() - 1) + 1;
      f(piece.substr(0, end));
      piece.remove_prefix(end);
    }
  }

  static bool isStatusLine(std::string_view line) noexcept { return line.substr(0, 5) == "HTTP/"; }

  void keepHeaderLine(std::string_view line) {
    if (isStatusLine(line)) {  // a new response (after 1xx or a proxy's CONNECT answer)
      headers = Headers();
      headerBytes = 0;
      headersDone = false;
    }
    headerBytes += line.size();
    const auto t = trimmed(line);
    if (t.empty()) {
      headersDone = true;
      restartPace(Clock::now());
    } else if (const auto colon = t.find(':');
               colon != std::string_view::npos && !isStatusLine(line)) {
      headers.Add(trimmed(t.substr(0, colon)), std::string(trimmed(t.substr(colon + 1))));
    }
  }

  // A header line, or after a pause the lines libcurl kept meanwhile, all at
  // once (libcurl 7.88): all of them are taken, or none.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* h = static_cast<Hop*>(self);
    const std::string_view piece(data, size * n);
    const std::size_t most = h->settings->maxHeaderBytes;
    std::size_t bytes = h->headerBytes, cost = 0;
    bool over = false;
    forEachLine(piece, [&](std::string_view line) {
      bytes = (isStatusLine(line) ? 0 : bytes) + line.size();
      over = over || bytes > most;
      cost += headerLineCost(line.size());
    });
    if (over) {
      h->abortReason = "response headers exceed " + std::to_string(most) + " bytes";
      return 0;
    }
    // Refused, the transfer pauses (libcurl allows it here too) and the
    // lines come again once it is resumed; the header wait goes on meanwhile.
    if (!h->haveRoom(cost)) return CURL_WRITEFUNC_PAUSE;
    h->headerCost += cost;
    forEachLine(piece, [h](std::string_view line) { h->keepHeaderLine(line); });
    return piece.size();
  }

  // True once the response headers are overdue (abortReason then says so).
  bool headersOverdue(Clock::time_point now) {
    if (headersDone) return false;
    if (sentAt == Clock::time_point{}) {
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer > 0) sentAt = now;
      return false;
    }
    if (now - sentAt <= settings->headerTimeout) return false;
    abortReason = "timeout awaiting response headers";
    return true;
  }

  // True once the body has brought less than the low-speed limit over its
  // window (abortReason then says so). libcurl's own low-speed limit would
  // also end a wait for the headers shorter than headerTimeout.
  bool bodyTooSlow(Clock::time_point now) {
    const std::size_t least = settings->lowSpeedBytes;
    const auto window = settings->lowSpeedTime;
    if (!headersDone || least == 0) return false;
    if (room->asked > 0) {  // paused for room: not the origin's doing
      restartPace(now);
      return false;
    }
    if (now - paceSince < window) return false;
    if (static_cast<double>(paceBytes) >=
        static_cast<double>(least) * std::chrono::duration<double>(window).count()) {
      restartPace(now);
      return false;
    }
    abortReason = "timeout: the body came at less than " + std::to_string(least) + " bytes/s for " +
                  durationText(window);
    return true;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // The request's cancellation is the loop's to look at: it ends the
    // exchange whatever phase it is in.
    auto* h = static_cast<Hop*>(self);
    const auto now = Clock::now();
    return h->headersOverdue(now) || h->bodyTooSlow(now) ? 1 : 0;
  }
};

Exchange::Exchange(const HTTPClient& client, FetchRequest request)
    : client_(client),
      request_(std::move(request)),
      firstOrigin_(originOf(parsedURL(request_.url))),
      deadline_(request_.deadline != std::chrono::steady_clock::time_point{}
                    ? request_.deadline
                    : std::chrono::steady_clock::now() + client.settings().exchangeTimeout) {
  prepare();
}

Exchange::~Exchange() = default;

bool Exchange::fail(std::string reason) {
  error_ = std::move(reason);
  easy_.reset();
  hop_.reset();
  return false;
}

bool Exchange::prepare(bool newConnection) {
  if (auto reason = unfetchableReason(parsedURL(request_.url))) return fail(std::move(*reason));
  if (request_.cancel && request_.cancel->cancelled()) return fail("request cancelled");
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return fail(kOutOfTime);
  ++requests_;

  const auto& s = client_.settings();
  auto hop = std::make_unique<Hop>();
  hop->request = &request_;
  hop->settings = &s;
  hop->room = &room_;
  boost::urls::url target = parsedURL(request_.url);
  target.remove_fragment();
  if (target.has_port() && target.port().empty()) target.remove_port();
  hop->url = std::string(target.buffer());

  // Credentials go to the first request's origin only: a redirect to another
  // scheme, host or port sends none.
  const bool sameOrigin = originOf(parsedURL(request_.url)) == firstOrigin_;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request_.headers.All()) {
    if (isForbiddenHeader(name) || name.find_first_of(":\r\n ") != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      continue;
    if (!sameOrigin && (equalFold(name, "Authorization") || equalFold(name, "Cookie"))) continue;
    const std::string line = std::string(name) + (value.empty() ? ";" : ": ") + std::string(value);
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  }
  hop->headerList.reset(list);

  CurlEasy easy(curl_easy_init());
  if (!easy) return fail("cannot create an HTTP request");
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, hop->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (newConnection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop->errbuf.data());
  if (request_.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hop->headerList.get());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(left, s.connectTimeout).count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepAlive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepAlive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idleTimeout.count()));
  if (!s.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, s.caFile.c_str());
  // One CA store for every handshake: libcurl keeps the store it built from
  // the CA file in the multi handle and uses it again (for 24 hours), but
  // only when no CA directory is set. Debian's libcurl sets /etc/ssl/certs as
  // one, and every connection then parsed the whole bundle anew (about 1 MB
  // each). The bundle holds the same certificates.
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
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
    response_.bodyError = std::move(reason);
  }
  if (!cutOff && response_.bodyError.empty() && redirect) {
    if (requests_ >= kMaxRequests) return fail("stopped after 10 redirects");
    const auto ref = parseImageURL(location);
    boost::urls::url next;
    if (!ref || !boost::urls::resolve(parsedURL(request_.url), *ref, next))
      return fail("failed to parse Location header");
    auto normalised = parseImageURL(next.buffer());
    if (!normalised) return fail("failed to parse Location header");
    request_.url = imageURL(std::move(*normalised));
    const boost::urls::url& u = parsedURL(request_.url);
    if (auto reason = unfetchableReason(u)) return fail(std::move(*reason));
    if (shouldRestrictOrigin(u, request_.allowedOrigins)) return fail(redirectNotAllowed(u));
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

bool Exchange::retryOnNewConnection() {
  if (!easy_) return false;
  --requests_;  // the same request again, not one more
  return prepare(/*newConnection=*/true);
}

bool Exchange::headersOverdue(std::chrono::steady_clock::time_point now) {
  return hop_ && hop_->headersOverdue(now);
}

bool Exchange::bodyTooSlow(std::chrono::steady_clock::time_point now) {
  return hop_ && hop_->bodyTooSlow(now);
}

bool Exchange::roomGranted() noexcept {
  if (room_.asked == 0) return false;
  room_.held += room_.asked;
  room_.asked = 0;
  if (hop_) hop_->restartPace(std::chrono::steady_clock::now());  // the pause was not the body's
  return true;
}

Expected<FetchResponse> Exchange::result() {
  if (!error_.empty())
    return Fail(Failure::Plain(clientError(request_.method, parsedURL(request_.url), error_)));
  return std::move(response_);
}

}  // namespace tessarind::sources
