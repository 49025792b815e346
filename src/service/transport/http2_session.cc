#include "service/transport/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>

#include "operations/http_date.h"
#include "operations/text.h"
#include "service/transport/header_charge.h"
#include "service/transport/request_body.h"
#include "service/transport/request_parser.h"

namespace tessarind::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxConcurrentStreams = 250;
// Flow control. What a stream may send is its own window, which opens only
// as the body budget grants the stream room (its initial size is 0), ahead
// of the data, so that a body flows at the speed of its path:
//  - A stream's first window, before any byte of its body has come, is a
//    small promise (kFirstBodyRoom), and the first windows of a connection
//    together stay within kConnectionPromise: streams that never send hold
//    little, however many there are.
//  - Once its bytes come, a stream keeps room ahead of them: at least
//    kWindowFloor, and over a path with a longer round trip (measured by
//    our SETTINGS and by PINGs) kAheadTrips times what the connection
//    carried in the last one, shared among its uploading streams, up to
//    kMaxStreamWindow. More is asked for, and the window raised, each time
//    half of what is ahead has come.
//  - Until the client acknowledges our settings its streams have the
//    protocol's default window: the connection's window (the protocol's
//    default too, until then) bounds what it may send meanwhile, and those
//    bytes are counted against the budget while held. Once acknowledged, the
//    connection's window no longer bounds anything: the streams' do.
constexpr std::size_t kConnectionPromise = 64 << 10;
constexpr std::size_t kWindowFloor = 64 << 10;
constexpr std::size_t kMaxStreamWindow = 16 << 20;
constexpr std::size_t kMaxConnectionTarget = 64 << 20;
constexpr std::int32_t kConnectionWindow = NGHTTP2_MAX_WINDOW_SIZE;
// A path whose round trip is shorter than this is carried by the floor
// window: the window grows only over longer ones.
constexpr auto kShortestGrowingTrip = std::chrono::milliseconds(1);
// Longer round trips are taken for this one (a client that delays its
// acknowledgements does not buy itself more room).
constexpr auto kLongestTrip = std::chrono::seconds(1);
// What a stream may have ahead, in what it has brought so far: a client
// that stops sending holds no more than this many times what it sent.
constexpr std::size_t kAheadOfBrought = 16;
// What the streams of a connection keep ahead, in what came in the last
// round trip (see measureTrip): enough that a window reaches what a fast
// distant path carries within two or three round trips.
constexpr std::size_t kAheadTrips = 16;
constexpr auto kPingEvery = std::chrono::milliseconds(100);  // once a round trip is known
constexpr std::size_t kReadSize = 64 << 10;
constexpr std::size_t kWriteBatch = 64 << 10;
// How often the deadlines of a connection and its streams are looked at.
constexpr auto kTick = std::chrono::milliseconds(250);
// Rapid resets: a burst of this many RST_STREAMs, then this many a second,
// before the connection is ended.
constexpr std::uint64_t kResetBurst = 1000;
constexpr std::uint64_t kResetRate = 33;
// SETTINGS and PING acknowledgements (and resets) queued for a client that
// does not read them, before the connection is ended as a flood.
constexpr std::size_t kMaxOutboundAck = 1000;
constexpr std::size_t kMaxSettingsEntries = 32;
constexpr std::size_t kMaxFrameSize = 16384;  // what a client may send us
// What the streams of one connection may hold of header fields together, in
// header limits (counted as fieldCost does): four full header lists, or all
// 250 streams with 16 KiB each. A stream whose fields would take the
// connection past it is reset with REFUSED_STREAM (not processed: a client
// may send it again), so that a client cannot make each of its streams
// hold a whole header limit until its deadline.
constexpr std::size_t kConnectionHeaderLists = 4;
// What a piece of body costs beyond its bytes (its entry and its allocation),
// asked of the budget with them: a body sent in tiny DATA frames is held in
// as many pieces, and its memory stays within the budget all the same.
constexpr std::size_t kPieceCost = 64;

struct SessionFree {
  void operator()(nghttp2_session* s) const noexcept { nghttp2_session_del(s); }
};
struct CallbacksFree {
  void operator()(nghttp2_session_callbacks* c) const noexcept { nghttp2_session_callbacks_del(c); }
};
struct OptionFree {
  void operator()(nghttp2_option* o) const noexcept { nghttp2_option_del(o); }
};

// Fields of HTTP/1.1 that mean nothing (or something wrong) in HTTP/2.
bool connectionSpecific(std::string_view name) {
  for (std::string_view f : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                             "upgrade", "content-length"}) {
    if (beast::iequals(name, f)) return true;
  }
  return false;
}

nghttp2_nv field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Body bytes a stream holds before room was granted for them, counted in
// the server's figure of such bytes, and against the body budget (through
// the connection's share), while held.
class EarlyBytes {
 public:
  EarlyBytes(std::atomic<std::size_t>& total, BodyBudget::Share& share)
      : total_(total), share_(share) {}
  ~EarlyBytes() { clear(); }
  EarlyBytes(const EarlyBytes&) = delete;
  EarlyBytes& operator=(const EarlyBytes&) = delete;

  void append(const std::uint8_t* data, std::size_t n) {
    bytes_.append(reinterpret_cast<const char*>(data), n);
    total_ += n;
    share_.hold(n);
  }
  // Moves up to `n` of the oldest bytes to `out`; the count moved.
  std::size_t take(char* out, std::size_t n) {
    const std::size_t k = std::min(n, bytes_.size());
    std::memcpy(out, bytes_.data(), k);
    bytes_.erase(0, k);
    total_ -= k;
    share_.giveBack(k);
    if (bytes_.empty()) bytes_.shrink_to_fit();
    return k;
  }
  void clear() {
    if (bytes_.empty()) return;
    total_ -= bytes_.size();
    share_.giveBack(bytes_.size());
    bytes_.clear();
    bytes_.shrink_to_fit();
  }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }

 private:
  std::atomic<std::size_t>& total_;
  BodyBudget::Share& share_;
  std::string bytes_;
};

// Cookies may come split into fields of their own (crumbs); they are one
// field, the pieces joined by "; " in the order they came, built once.
void joinCookies(Headers& h) {
  const std::vector<std::string_view> pieces = h.Values("cookie");
  if (pieces.size() < 2) return;
  std::size_t size = 2 * (pieces.size() - 1);
  for (std::string_view piece : pieces) size += piece.size();
  std::string joined;
  joined.reserve(size);
  for (std::string_view piece : pieces) {
    if (!joined.empty()) joined += "; ";
    joined += piece;
  }
  h.Set("cookie", joined);
}

// One stream: its request as it arrives, then its handler's response as it
// goes out.
struct H2Stream {
  H2Stream(std::int32_t streamId, std::atomic<std::size_t>& serverHeaders,
           std::atomic<std::size_t>& connectionHeaders, std::atomic<std::size_t>& earlyTotal,
           BodyBudget::Share& earlyShare)
      : id(streamId),
        serverCharge(serverHeaders),
        connectionCharge(connectionHeaders),
        early(earlyTotal, earlyShare) {}

  // The fields it keeps are gone.
  void dropFields() {
    req->headers = {};
    authority = {};
    serverCharge.release();
    connectionCharge.release();
  }

  std::int32_t id;
  std::shared_ptr<Request> req = std::make_shared<Request>();
  std::string authority;
  std::size_t headerBytes = 0;   // the header list's counted size so far
  std::size_t trailerBytes = 0;  // the trailers', likewise
  // The fields kept, counted against the server's total and the connection's
  // until the request is gone (its handler done).
  HeaderCharge serverCharge;
  HeaderCharge connectionCharge;
  bool headersRefused = false;  // answered 431, or reset, as its header block came
  bool headersDone = false;
  bool ended = false;      // the client has sent all of its request
  bool admitting = false;  // its head is with the handler, which has not yet asked for the body
  bool dispatched =
      false;  // the request went to its handler with its body (or got the server's own reply)
  bool handling = false;
  bool finished = false;  // the response's last frame went out
  bool dropBody = false;  // the body is not read: what comes of it is dropped
  // nghttp2 reset it for breaking the protocol after its head (its body
  // ended before its declared length, say): its request counts as malformed.
  bool malformed = false;
  bool isHead = false;
  bool expectContinue = false;
  BodyRule rule;  // what to do with the body: read it or not, and its cap
  std::shared_ptr<RequestBody> body;
  std::shared_ptr<ResponseWriter> waiting;  // the handler's writer while the body is read
  // Bytes that came before room was granted for them: only what a client
  // sends before it has our settings (its window then is the protocol's
  // default).
  EarlyBytes early;
  bool asking = false;
  bool reading = false;          // its body is wanted and still coming (counted in uploading_)
  bool awaitingPromise = false;  // in its connection's line for a first window
  std::size_t promise = 0;       // its first window, while nothing of it has come
  std::int64_t received = 0;     // DATA bytes that came on the stream
  std::int64_t opened = 0;       // what our WINDOW_UPDATEs let it send
  std::optional<Clock::time_point> readDeadline;   // until the request is in hand
  std::optional<Clock::time_point> writeDeadline;  // until the response is out
  std::shared_ptr<ResponseWriter> w;
  std::size_t sent = 0;
  // The reply went out while the client still sends a body nobody reads:
  // the stream is reset once the client answers this PING (see onFrameSend).
  std::uint64_t resetAfterPing = 0;
};

template <class Stream>
class Http2Session final : public SessionBase,
                           public std::enable_shared_from_this<Http2Session<Stream>> {
 public:
  Http2Session(Stream stream, ServerState& state, std::string remote)
      : stream_(std::move(stream)),
        ticker_(stream_.get_executor()),
        state_(state),
        remote_(std::move(remote)),
        earlyShare_(state_.budget.open(clientAddress(remote_))) {}

  ~Http2Session() override {
    session_.reset();  // before the streams its user data points to
    state_.registry.remove(this);
  }

  void start() {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
  }

  void closeIfIdle(bool force) override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), force] {
      if (force) return self->close();
      self->drain();
    });
  }

 private:
  void begin();
  void drain();
  void read();
  bool receive(std::size_t n);
  bool frame(std::string& into, std::size_t upTo);
  void frameReply();
  void flush();
  void tick();
  void close();
  void log(const std::string& message) {
    if (state_.settings.log) state_.settings.log(message);
  }

  H2Stream* find(std::int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_.get(), id));
  }
  void erase(std::int32_t id);
  void reset(H2Stream& s, std::uint32_t error);
  std::uint64_t ping();
  void resetOncePinged(H2Stream& s);
  void pingAnswered(const nghttp2_ping& ping);

  void refuseHeaders(H2Stream& s, nghttp2_session* session);
  void requestHeaders(H2Stream& s);
  void requestEnded(H2Stream& s);
  void bodyWanted(H2Stream& s, std::shared_ptr<ResponseWriter> w);
  void settle(H2Stream& s);
  std::size_t ahead(const H2Stream& s) const;
  void openWindow(H2Stream& s);
  void stopReading(H2Stream& s);
  void keepPromises();
  void settingsAcknowledged();
  void measureTrip(std::size_t n, Clock::time_point now = Clock::now());
  void roomGranted(std::int32_t id, std::size_t n);
  void cutAtLimit(H2Stream& s);
  void bodyRead(H2Stream& s);
  void dispatch(H2Stream& s, bool takesBody, std::shared_ptr<ResponseWriter> w = nullptr);
  void handlerDone(std::int32_t id, std::shared_ptr<ResponseWriter> w, bool aborted);
  void reply(H2Stream& s, int status, std::string text);
  void respond(H2Stream& s, std::shared_ptr<ResponseWriter> w);

  // nghttp2's callbacks; `user` is the session.
  static Http2Session& of(void* user) { return *static_cast<Http2Session*>(user); }
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t flags, void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onDataChunk(nghttp2_session*, std::uint8_t flags, std::int32_t id,
                         const std::uint8_t* data, std::size_t len, void* user);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user);
  static ssize_t readResponse(nghttp2_session*, std::int32_t id, std::uint8_t* buf,
                              std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                              void* user);

  Stream stream_;
  asio::steady_timer ticker_;
  ServerState& state_;
  std::string remote_;
  std::unique_ptr<nghttp2_session, SessionFree> session_;
  // The early bytes of every stream, held in the budget (see EarlyBytes);
  // before the streams, whose bytes it holds.
  std::unique_ptr<BodyBudget::Share> earlyShare_;
  // What the streams' kept header fields count (see H2Stream); before the
  // streams, whose charges it outlives.
  std::atomic<std::size_t> headerBytes_{0};
  std::map<std::int32_t, std::unique_ptr<H2Stream>>
      streams_;  // open, or their handler still working
  std::array<std::uint8_t, kReadSize> in_{};
  std::string out_;     // being written
  std::string framed_;  // taken from nghttp2 while a write was under way (see frameReply)
  // The writers of replies whose last frame has been taken from nghttp2: not
  // yet in a write, and in the write under way. Told once their bytes are
  // written; dropped with the connection, their clients count as gone.
  std::vector<std::shared_ptr<ResponseWriter>> framedReplies_;
  std::vector<std::shared_ptr<ResponseWriter>> writtenReplies_;
  // A stream answered 431 midway through its header block: its reply is
  // framed before nghttp2 reads on (see onHeader).
  std::int32_t replyToFrame_ = 0;
  // Flow control (see kConnectionPromise): whether our settings are
  // acknowledged, the DATA bytes that came before they were (the
  // connection's window is given back for them then), the first windows
  // promised and the streams waiting for one, the streams whose bodies are
  // coming, and what the connection's streams together keep ahead, with
  // what it is measured from.
  bool settingsAcked_ = false;
  std::size_t unconsumed_ = 0;
  std::size_t promised_ = 0;
  std::deque<std::int32_t> promiseLine_;
  std::size_t uploading_ = 0;
  std::size_t tripBytes_ = kWindowFloor;
  Clock::time_point settingsSent_;
  std::uint64_t tripPing_ = 0;  // the PING timing a round trip now, if any
  Clock::time_point lastTripPing_;
  std::optional<Clock::duration> trip_;  // the shortest round trip measured
  // The DATA bytes that came within the last round trip, and when.
  std::deque<std::pair<Clock::time_point, std::size_t>> arrivals_;
  std::size_t recent_ = 0;
  std::size_t untimed_ = 0;  // the bytes that came before a round trip was known
  // Our PINGs (see ping), numbered in their payload: the last one
  // submitted, and whether it is still queued (a reply framed now goes out
  // before it).
  std::uint64_t pings_ = 0;
  bool pingQueued_ = false;
  Clock::time_point idleSince_ = Clock::now();
  Clock::time_point writeStarted_;
  bool writing_ = false;
  bool draining_ = false;  // GOAWAY sent: the streams in flight finish, no new ones
  bool closed_ = false;
};

template <class Stream>
void Http2Session<Stream>::begin() {
  nghttp2_session_callbacks* rawCallbacks = nullptr;
  nghttp2_option* rawOption = nullptr;
  if (nghttp2_session_callbacks_new(&rawCallbacks) != 0 || nghttp2_option_new(&rawOption) != 0) {
    nghttp2_session_callbacks_del(rawCallbacks);
    return close();
  }
  std::unique_ptr<nghttp2_session_callbacks, CallbacksFree> callbacks(rawCallbacks);
  std::unique_ptr<nghttp2_option, OptionFree> option(rawOption);
  nghttp2_session_callbacks_set_on_begin_headers_callback(rawCallbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(rawCallbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(rawCallbacks, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(rawCallbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(rawCallbacks, onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(rawCallbacks, onStreamClose);

  // The window of a stream opens only as its body is given room.
  nghttp2_option_set_no_auto_window_update(rawOption, 1);
  // A header block may span as many CONTINUATION frames as the header limit
  // needs, and no more.
  nghttp2_option_set_max_continuations(rawOption, state_.settings.headerLimit / kMaxFrameSize + 1);
  nghttp2_option_set_stream_reset_rate_limit(rawOption, kResetBurst, kResetRate);
  nghttp2_option_set_max_outbound_ack(rawOption, kMaxOutboundAck);
  nghttp2_option_set_max_settings(rawOption, kMaxSettingsEntries);
  nghttp2_option_set_no_closed_streams(rawOption, 1);

  nghttp2_session* raw = nullptr;
  if (nghttp2_session_server_new2(&raw, rawCallbacks, this, rawOption) != 0) return close();
  session_.reset(raw);
  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(state_.settings.headerLimit)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0},
  }};
  // The connection's window stays the protocol's default until our
  // settings are acknowledged (see settingsAcknowledged).
  if (nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) {
    return close();
  }
  if (state_.stopping) draining_ = true;
  idleSince_ = settingsSent_ = Clock::now();
  tick();
  read();
  flush();
}

// Graceful: GOAWAY now, the connection ends once its streams are done.
template <class Stream>
void Http2Session<Stream>::drain() {
  if (closed_ || !session_) return close();
  if (!draining_ || streams_.empty()) {
    draining_ = true;
    if (streams_.empty()) {
      nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
    } else {
      nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_.get()),
                            NGHTTP2_NO_ERROR, nullptr, 0);
    }
  }
  flush();
}

template <class Stream>
void Http2Session<Stream>::read() {
  stream_.async_read_some(asio::buffer(in_),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (self->closed_) return;
                            if (ec) return self->close();
                            // A protocol error queues its GOAWAY; a flood or a bad preface ends the
                            // connection at once.
                            if (!self->receive(n)) return self->close();
                            self->flush();
                            if (!self->closed_ && nghttp2_session_want_read(self->session_.get()))
                              self->read();
                          });
}

// Hands the `n` bytes read to nghttp2, which stops early only after a
// stream's 431 (see onHeader): its reply is framed, then nghttp2 goes on.
template <class Stream>
bool Http2Session<Stream>::receive(std::size_t n) {
  for (std::size_t at = 0; at < n;) {
    const ssize_t used = nghttp2_session_mem_recv(session_.get(), in_.data() + at, n - at);
    if (used < 0) return false;
    at += static_cast<std::size_t>(used);
    if (!replyToFrame_) break;
    frameReply();
    if (closed_) return true;
  }
  return true;
}

// Takes frames from nghttp2 into `into` until it holds `upTo` bytes or
// nghttp2 has none; false on a failure that ends the connection.
template <class Stream>
bool Http2Session<Stream>::frame(std::string& into, std::size_t upTo) {
  while (into.size() < upTo) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) return false;
    if (n == 0) break;
    into.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

// Frames the 431 of replyToFrame_ (and what nghttp2 sends ahead of it), even
// while a write is under way: once nghttp2 resets the stream, what is not yet
// framed of its reply is dropped. A reply that does not come out within a
// batch (a client that keeps its windows shut, say) is left to that reset.
template <class Stream>
void Http2Session<Stream>::frameReply() {
  const std::size_t upTo = framed_.size() + kWriteBatch;
  while (replyToFrame_ && framed_.size() < upTo) {
    const std::size_t before = framed_.size();
    if (!frame(framed_, before + 1)) return close();
    if (framed_.size() == before) break;
  }
  replyToFrame_ = 0;
}

// Writes what the session has to send, one write at a time.
template <class Stream>
void Http2Session<Stream>::flush() {
  if (closed_ || writing_) return;
  nghttp2_session* s = session_.get();
  if (draining_ && streams_.empty() && nghttp2_session_want_read(s)) {
    nghttp2_session_terminate_session(s, NGHTTP2_NO_ERROR);
  }
  out_.clear();
  if (!framed_.empty()) {
    out_.append(framed_);
    std::string().swap(framed_);
  }
  if (!frame(out_, kWriteBatch)) return close();
  if (out_.empty()) {
    if (!nghttp2_session_want_read(s) && !nghttp2_session_want_write(s)) close();
    return;
  }
  writing_ = true;
  writeStarted_ = Clock::now();
  for (auto& w : framedReplies_) writtenReplies_.push_back(std::move(w));
  framedReplies_.clear();
  asio::async_write(stream_, asio::buffer(out_),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) return self->close();
                      for (auto& w : self->writtenReplies_) w->delivery.report(Delivery::kWritten);
                      self->writtenReplies_.clear();
                      self->flush();
                    });
}

// The deadlines: a stream's request not in hand within the read timeout is
// reset (a header block left unfinished ends the connection: nothing else can
// come on it meanwhile), its response not out within the write timeout is
// reset and its work cancelled; a connection without streams for the read
// timeout is ended, as is one whose client has not taken a write for the
// write timeout.
template <class Stream>
void Http2Session<Stream>::tick() {
  if (closed_) return;
  const auto readTimeout = state_.settings.readTimeout;
  const auto writeTimeout = state_.settings.writeTimeout;
  if (readTimeout.count() <= 0 && writeTimeout.count() <= 0) return;
  const auto now = Clock::now();
  if (writing_ && writeTimeout.count() > 0 && now - writeStarted_ >= writeTimeout) return close();
  if (!draining_ && streams_.empty() && readTimeout.count() > 0 &&
      now - idleSince_ >= readTimeout) {
    nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
    draining_ = true;
  }
  std::vector<H2Stream*> late;
  for (auto& [id, s] : streams_) {
    if (s->readDeadline && now >= *s->readDeadline) {
      if (!s->headersDone) return close();
      late.push_back(s.get());
    } else if (s->writeDeadline && now >= *s->writeDeadline && !s->finished) {
      late.push_back(s.get());
    }
  }
  for (H2Stream* s : late) {
    s->readDeadline.reset();
    s->writeDeadline.reset();
    s->req->cancel->cancel();
    // A stream whose reply is out was waiting only for the client's answer.
    reset(*s, s->finished ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
  }
  flush();
  ticker_.expires_after(kTick);
  ticker_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
    if (!ec) self->tick();
  });
}

template <class Stream>
void Http2Session<Stream>::close() {
  if (closed_) return;
  closed_ = true;
  for (auto& [id, s] : streams_) {
    if (!s->finished) s->req->cancel->cancel();  // nobody can receive the result now
    s->body.reset();                             // its room, or its wait for room, is given back
    s->waiting.reset();                          // their clients are gone
    s->w.reset();
  }
  framedReplies_.clear();
  writtenReplies_.clear();
  beast::error_code ec;
  auto& socket = stream_.lowest_layer();
  socket.shutdown(asio::socket_base::shutdown_both, ec);
  socket.close(ec);
  ticker_.cancel();
}

template <class Stream>
void Http2Session<Stream>::erase(std::int32_t id) {
  if (nghttp2_session_get_stream_user_data(session_.get(), id)) {
    nghttp2_session_set_stream_user_data(session_.get(), id, nullptr);
  }
  streams_.erase(id);
  if (streams_.empty()) idleSince_ = Clock::now();
}

template <class Stream>
void Http2Session<Stream>::reset(H2Stream& s, std::uint32_t error) {
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s.id, error);
}

// ---- the request ----

template <class Stream>
int Http2Session<Stream>::onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame,
                                         void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto& self = of(user);
  const std::int32_t id = frame->hd.stream_id;
  // Streams whose handlers still work after a reset count too: resetting
  // streams does not buy a client more work in flight.
  if (self.streams_.size() >= kMaxConcurrentStreams) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto s = std::make_unique<H2Stream>(id, self.state_.headerBytes, self.headerBytes_,
                                      self.state_.earlyBodyBytes, *self.earlyShare_);
  if (self.state_.settings.readTimeout.count() > 0)
    s->readDeadline = Clock::now() + self.state_.settings.readTimeout;
  nghttp2_session_set_stream_user_data(session, id, s.get());
  self.streams_[id] = std::move(s);
  return 0;
}

template <class Stream>
int Http2Session<Stream>::onHeader(nghttp2_session* session, const nghttp2_frame* frame,
                                   const std::uint8_t* rawName, std::size_t namelen,
                                   const std::uint8_t* rawValue, std::size_t valuelen, std::uint8_t,
                                   void* user) {
  auto& self = of(user);
  H2Stream* s = self.find(frame->hd.stream_id);
  if (!s || frame->hd.type != NGHTTP2_HEADERS) return 0;
  // Counted as the header list's size is: name, value and 32 bytes each.
  const std::size_t cost = fieldCost(namelen, valuelen);
  const std::size_t limit = self.state_.settings.headerLimit;
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    // Trailers are not kept; a list of them over the limit resets the stream.
    s->trailerBytes += cost;
    return s->trailerBytes > limit ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE : 0;
  }
  // The rest of a refused block is still decoded (the HPACK table must keep
  // in step), but nghttp2 neither checks its fields nor hands them over once
  // this fails: it resets the stream, unless our own reset is on its way.
  if (s->headersRefused) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  s->headerBytes += cost;
  if (s->headerBytes > limit) {
    self.refuseHeaders(*s, session);
    // nghttp2 stops here, so that the 431 is framed before the next field
    // brings the reset (a reset queued first drops the reply).
    self.replyToFrame_ = s->id;
    return NGHTTP2_ERR_PAUSE;
  }
  if (self.headerBytes_ + cost > kConnectionHeaderLists * limit) {
    self.refuseHeaders(*s, session);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  s->serverCharge.add(cost);
  s->connectionCharge.add(cost);
  const std::string_view name(reinterpret_cast<const char*>(rawName), namelen);
  const std::string_view value(reinterpret_cast<const char*>(rawValue), valuelen);
  Request& req = *s->req;
  if (name == ":method") {
    req.method = value;
  } else if (name == ":path") {
    req.target = value;
  } else if (name == ":authority") {
    s->authority = value;
  } else if (name.starts_with(':')) {
    // :scheme, checked by nghttp2
  } else if (name == "host") {
    if (s->authority.empty()) s->authority = value;
  } else {
    req.headers.Add(name, value);  // cookies too, joined once the block is in
  }
  return 0;
}

// A header list over the limit is answered 431; a stream that would take its
// connection's header fields over theirs is reset with REFUSED_STREAM.
// Either way the fields kept so far are dropped at once.
template <class Stream>
void Http2Session<Stream>::refuseHeaders(H2Stream& s, nghttp2_session* session) {
  s.headersRefused = true;
  s.dropFields();
  if (s.headerBytes > state_.settings.headerLimit) {
    reply(s, 431, "431 Request Header Fields Too Large");
  } else {
    s.dispatched = true;
    s.readDeadline.reset();
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
  }
}

template <class Stream>
int Http2Session<Stream>::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = of(user);
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
    self.settingsAcknowledged();
    return 0;
  }
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
    self.pingAnswered(frame->ping);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  H2Stream* s = self.find(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    s->ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    self.requestHeaders(*s);
    return 0;
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self.requestEnded(*s);
  return 0;
}

template <class Stream>
void Http2Session<Stream>::requestHeaders(H2Stream& s) {
  s.headersDone = true;
  if (s.headersRefused) return;  // answered as its fields came
  Request& req = *s.req;
  joinCookies(req.headers);
  if (!s.authority.empty()) req.headers.Set("Host", std::exchange(s.authority, {}));
  req.headers.Compact();  // the list is whole: no room kept beyond its fields
  if (req.target == "*" && req.method != "OPTIONS") return reply(s, 400, "400 Bad Request");
  if (req.target != "*") {
    auto split = splitTarget(req.target);
    if (!split) return reply(s, 400, "400 Bad Request");
    req.path = std::move(split->path);
    req.rawQuery = std::move(split->rawQuery);
  }
  if (req.target == "*") req.path = "*";
  req.proto = "HTTP/2.0";
  req.remoteAddr = remote_;
  if (auto length = req.headers.Get("Content-Length"); !length.empty()) {
    // nghttp2 has checked it is a number it can hold.
    std::int64_t n = -1;
    std::from_chars(length.data(), length.data() + length.size(), n);
    req.contentLength = n;
  }
  s.isHead = req.method == "HEAD";
  if (state_.settings.writeTimeout.count() > 0) {
    s.writeDeadline = Clock::now() + state_.settings.writeTimeout;
    req.replyDeadline = *s.writeDeadline;
  }

  s.rule = bodyRuleOf(state_, req);
  if (!s.rule.read) {
    req.body = s.ended ? emptyBody() : bodyNotRead();
    if (!s.ended) s.dropBody = true;
    return dispatch(s, false);
  }
  // The handler sees the head first (the middleware chain): no room is
  // granted for the body, and its window stays shut, unless it asks for it.
  req.bodyPending = true;
  req.body = bodyNotRead();
  s.expectContinue = beast::iequals(req.headers.Get("Expect"), "100-continue");
  dispatch(s, true);
}

// The request's handler wants the body: room is asked for and the window
// opened as it is granted; the stage the handler left runs once the body is
// in hand.
template <class Stream>
void Http2Session<Stream>::bodyWanted(H2Stream& s, std::shared_ptr<ResponseWriter> w) {
  s.waiting = std::move(w);
  s.body = std::make_shared<RequestBody>(state_.budget.open(clientAddress(remote_)));
  s.reading = true;
  ++uploading_;
  // Refused unread by its handler.
  if (s.rule.cap > 0 && s.req->contentLength > s.rule.cap) return cutAtLimit(s);
  if (s.expectContinue) {
    static const std::string kStatus = ":status", kContinue = "100";
    const nghttp2_nv nv = field(kStatus, kContinue);
    nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, s.id, nullptr, &nv, 1, nullptr);
  }
  settle(s);
}

template <class Stream>
void Http2Session<Stream>::requestEnded(H2Stream& s) {
  s.ended = true;
  if (s.body && !s.dispatched) settle(s);
}

template <class Stream>
int Http2Session<Stream>::onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                                      const std::uint8_t* data, std::size_t len, void* user) {
  auto& self = of(user);
  // Once our settings are acknowledged what a stream may hold is bounded by
  // its own window: the connection's opens again at once. Before, the
  // connection's window bounds the early bytes.
  if (self.settingsAcked_) {
    nghttp2_session_consume_connection(session, len);
  } else {
    self.unconsumed_ += len;
  }
  self.measureTrip(len);
  H2Stream* s = self.find(id);
  if (!s) return 0;
  s->received += static_cast<std::int64_t>(len);
  if (s->dropBody || s->dispatched) return 0;  // dropped
  if (s->promise > 0) {
    // Its first bytes: the promise is a window like any other now.
    self.promised_ -= s->promise;
    s->promise = 0;
    self.keepPromises();
  }
  if (!s->body) {
    s->early.append(data, len);  // the head is with its handler
    return 0;
  }
  const std::size_t k = s->body->write(reinterpret_cast<const char*>(data), len);
  if (k < len) s->early.append(data + k, len - k);
  self.settle(*s);
  return 0;
}

// Moves the bytes that came early into granted room, asks for more room
// when what is ahead of the body has run low, opens the stream's window by
// what is granted, and hands the request on once its body is in hand.
template <class Stream>
void Http2Session<Stream>::settle(H2Stream& s) {
  RequestBody& body = *s.body;
  for (;;) {
    while (!s.early.empty() && body.room() > 0) body.filled(s.early.take(body.end(), body.room()));
    if (s.rule.cap > 0 && static_cast<std::int64_t>(body.size()) > s.rule.cap) return cutAtLimit(s);
    if (s.ended && s.early.empty()) return bodyRead(s);
    if (s.asking || s.awaitingPromise) break;
    // Room for the early bytes, and for what is to come ahead of them; asked
    // for once half of what was ahead has come.
    const std::size_t want = ahead(s);
    const std::size_t need = s.early.size() + want;
    const std::size_t have = body.free();
    if (have >= need || (s.early.empty() && have > want / 2)) break;
    const std::size_t n = need - have;
    if (s.received == 0) {
      // A first window: a promise, within the connection's.
      if (promised_ + n > kConnectionPromise) {
        s.awaitingPromise = true;
        promiseLine_.push_back(s.id);
        break;
      }
      promised_ += n;
      s.promise += n;
    }
    auto granted = [weak = this->weak_from_this(), id = s.id, n] {
      if (auto self = weak.lock()) {
        asio::post(self->stream_.get_executor(), [self, id, n] { self->roomGranted(id, n); });
      }
    };
    if (!body.share().ask(n + kPieceCost, std::move(granted))) {
      s.asking = true;
      break;
    }
    body.addPiece(n);
  }
  openWindow(s);
}

// What a stream's body should have room for ahead of the bytes in hand: its
// first window until something comes, then its part of what the connection
// carries in a round trip, at least the floor; never more than the body may
// still bring (its declared length, its cap).
template <class Stream>
std::size_t Http2Session<Stream>::ahead(const H2Stream& s) const {
  std::size_t want = kFirstBodyRoom;
  if (s.received > 0) {
    // Never more than a few times what the stream has brought: a client
    // that stops sending holds that much room at most.
    const auto brought = static_cast<std::size_t>(s.received);
    want = std::clamp(
        std::min(tripBytes_ / std::max<std::size_t>(1, uploading_), kAheadOfBrought * brought),
        kWindowFloor, kMaxStreamWindow);
  }
  const auto inHand = static_cast<std::int64_t>(s.body->size() + s.early.size());
  if (s.req->contentLength >= 0)
    want = std::min<std::int64_t>(want, std::max<std::int64_t>(0, s.req->contentLength - inHand));
  if (s.rule.cap > 0)
    want = std::min<std::int64_t>(want, std::max<std::int64_t>(0, s.rule.cap + 1 - inHand));
  return want;
}

// Lets the client send what the room left can take: its window (what we
// opened less what came) is raised to the room not yet spoken for, once
// half of the window has come (or the raise is half of what is ahead).
template <class Stream>
void Http2Session<Stream>::openWindow(H2Stream& s) {
  if (s.ended) return;
  const auto room =
      static_cast<std::int64_t>(s.body->free()) - static_cast<std::int64_t>(s.early.size());
  const std::int64_t window = s.opened - s.received;
  if (room <= window) return;
  const auto half = static_cast<std::int64_t>(ahead(s) / 2);
  if (window > half && room - window < half) return;
  const auto increment =
      static_cast<std::int32_t>(std::min<std::int64_t>(room - window, NGHTTP2_MAX_WINDOW_SIZE));
  if (nghttp2_submit_window_update(session_.get(), NGHTTP2_FLAG_NONE, s.id, increment) == 0)
    s.opened += increment;
}

// The body no longer comes (in hand, cut, or the stream gone): its promise
// and its place among the uploading streams are given up.
template <class Stream>
void Http2Session<Stream>::stopReading(H2Stream& s) {
  s.asking = false;
  if (std::exchange(s.awaitingPromise, false)) std::erase(promiseLine_, s.id);
  if (s.reading) {
    s.reading = false;
    --uploading_;
  }
  if (s.promise > 0) {
    promised_ -= s.promise;
    s.promise = 0;
    keepPromises();
  }
}

// Gives first windows to the streams waiting for one, while the
// connection's promise has room.
template <class Stream>
void Http2Session<Stream>::keepPromises() {
  while (!promiseLine_.empty() && promised_ + kFirstBodyRoom <= kConnectionPromise) {
    H2Stream* s = find(promiseLine_.front());
    promiseLine_.pop_front();
    if (!s || !s->awaitingPromise || !s->body || s->dispatched) continue;
    s->awaitingPromise = false;
    settle(*s);
  }
}

// The client has our settings: its streams' windows are ours now, so the
// connection's need not bound anything; the early bytes' window comes back.
template <class Stream>
void Http2Session<Stream>::settingsAcknowledged() {
  if (settingsAcked_) return;
  settingsAcked_ = true;
  // The settings' round trip is the first measure of the path's, and the
  // bytes that came meanwhile what it carried: the streams' windows grow
  // by it now, not only once more bytes come.
  const auto now = Clock::now();
  const auto trip = now - settingsSent_;
  if (!trip_ || trip < *trip_) trip_ = trip;
  if (untimed_ > 0) {
    measureTrip(0, now);
    for (auto& [id, s] : streams_) {
      if (s->reading && s->body && !s->dispatched && find(id)) settle(*s);
    }
  }
  nghttp2_session* session = session_.get();
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (unconsumed_ > 0) nghttp2_session_consume_connection(session, std::exchange(unconsumed_, 0));
}

// Counts the body bytes that come within a round trip, and keeps what the
// streams have ahead at kAheadTrips times that: while the windows hold the
// path back, what comes in a round trip is most of what they allowed, so
// what is ahead grows severalfold a round trip, as the bytes come (a TCP
// sender's window grows so in slow start, and TCP's own path, beside ours,
// starts with a large window on a fast link); once they no longer do, it
// settles at kAheadTrips round trips' worth, within the bounds of a stream
// and of a connection. As a TCP receiver's window, it never shrinks. A round
// trip is measured by our SETTINGS, then with a PING now and then while
// bodies come; the shortest counts (a longer one is the queues on the path).
template <class Stream>
void Http2Session<Stream>::measureTrip(std::size_t n, Clock::time_point now) {
  if (!trip_) {
    untimed_ += n;  // counted once the settings' round trip is known
    return;
  }
  n += std::exchange(untimed_, 0);
  if (uploading_ > 0 && tripPing_ == 0 && now - lastTripPing_ >= kPingEvery) {
    tripPing_ = ping();
    lastTripPing_ = now;
  }
  if (n == 0 || *trip_ < kShortestGrowingTrip) return;
  // Arrivals close together are counted as one: a sixteenth of a round trip
  // at most, so that the count stays small however the bytes are framed.
  const auto trip = std::min<Clock::duration>(*trip_, kLongestTrip);
  if (!arrivals_.empty() && now - arrivals_.back().first < trip / 16) {
    arrivals_.back().second += n;
  } else {
    arrivals_.emplace_back(now, n);
  }
  recent_ += n;
  while (now - arrivals_.front().first > trip) {
    recent_ -= arrivals_.front().second;
    arrivals_.pop_front();
  }
  tripBytes_ = std::min(kMaxConnectionTarget, std::max(tripBytes_, kAheadTrips * recent_));
}

template <class Stream>
void Http2Session<Stream>::roomGranted(std::int32_t id, std::size_t n) {
  H2Stream* s = closed_ ? nullptr : find(id);
  // A body dropped or handed on meanwhile gave its room back as it went.
  if (!s || !s->asking || !s->body || s->dispatched) return;
  s->asking = false;
  s->body->addPiece(n);
  settle(*s);
  flush();
}

// A body beyond the longest allowed: its handler refuses it with the bytes
// read so far; the rest is dropped.
template <class Stream>
void Http2Session<Stream>::cutAtLimit(H2Stream& s) {
  s.body->cutShort(s.rule.pastCap);
  s.dropBody = true;
  bodyRead(s);
}

template <class Stream>
void Http2Session<Stream>::bodyRead(H2Stream& s) {
  s.early.clear();
  stopReading(s);
  s.req->bodyPending = false;
  s.req->body = RequestBody::reader(std::move(s.body));
  dispatch(s, true, std::move(s.waiting));
}

// ---- the response ----

template <class Stream>
void Http2Session<Stream>::dispatch(H2Stream& s, bool takesBody,
                                    std::shared_ptr<ResponseWriter> w) {
  s.handling = true;
  if (s.req->bodyPending) {
    s.admitting = true;  // the read deadline still runs: the body is yet to come
  } else {
    s.admitting = false;
    s.dispatched = true;
    s.readDeadline.reset();
  }
  if (!w) {
    w = std::make_shared<ResponseWriter>();
    w->delivery.expect();
  }
  dispatchRequest(state_, s.req, std::move(w), takesBody, remote_,
                  [self = this->shared_from_this(), id = s.id](std::shared_ptr<ResponseWriter> done,
                                                               bool aborted) {
                    asio::post(self->stream_.get_executor(),
                               [self, id, done = std::move(done), aborted] {
                                 self->handlerDone(id, done, aborted);
                               });
                  });
}

template <class Stream>
void Http2Session<Stream>::handlerDone(std::int32_t id, std::shared_ptr<ResponseWriter> w,
                                       bool aborted) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  H2Stream& s = *it->second;
  s.handling = false;
  if (closed_) return;
  // The stream ended meanwhile (a reset, a deadline): nobody waits for this.
  if (!find(id)) {
    if (s.malformed) w->delivery.report(Delivery::kMalformed);
    erase(id);
  } else if (aborted) {
    reset(s, NGHTTP2_INTERNAL_ERROR);
  } else if (w->afterBody && s.admitting) {
    s.admitting = false;
    bodyWanted(s, std::move(w));
  } else {
    // A body nobody asked for is dropped (and the stream reset once the
    // reply is out, see onFrameSend).
    s.admitting = false;
    s.dispatched = true;
    s.dropBody = true;
    s.early.clear();
    s.readDeadline.reset();
    respond(s, std::move(w));
  }
  flush();
}

// The server's own reply, without the handler.
template <class Stream>
void Http2Session<Stream>::reply(H2Stream& s, int status, std::string text) {
  s.dispatched = true;
  s.dropBody = true;
  s.readDeadline.reset();
  auto w = std::make_shared<ResponseWriter>();
  w->Header().Set("Content-Type", "text/plain; charset=utf-8");
  w->WriteHeader(status);
  w->Write(std::move(text));
  respond(s, std::move(w));
}

template <class Stream>
void Http2Session<Stream>::respond(H2Stream& s, std::shared_ptr<ResponseWriter> w) {
  const int status = w->status();
  if (status < 200 || status > 999) {
    log("http: invalid status code " + std::to_string(status) + " from the handler for " + remote_);
    w->delivery.report(Delivery::kUnsendable);
    return reset(s, NGHTTP2_INTERNAL_ERROR);
  }
  // Names in lower case, as HTTP/2 has them; the strings outlive the submit,
  // which copies them.
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(w->Header().All().size() + 3);
  fields.emplace_back(":status", std::to_string(status));
  for (const auto& [name, value] : w->Header().All()) {
    if (connectionSpecific(name)) continue;
    if (!isFieldName(name)) {
      log("http: invalid header field name " + std::string(name) + " dropped");
      continue;
    }
    fields.emplace_back(operations::asciiLower(name), sanitizeValue(value));
  }
  if (!w->Header().Has("Date"))
    fields.emplace_back("date", operations::httpDate(std::chrono::system_clock::now()));
  const bool bodyless = status == 204 || status == 304;
  if (!bodyless) fields.emplace_back("content-length", std::to_string(w->body().size()));
  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size());
  for (const auto& [name, value] : fields) nv.push_back(field(name, value));

  s.w = std::move(w);
  s.sent = 0;
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = readResponse;
  const bool hasBody = !bodyless && !s.isHead && !s.w->body().empty();
  if (nghttp2_submit_response(session_.get(), s.id, nv.data(), nv.size(),
                              hasBody ? &provider : nullptr) != 0) {
    s.w->delivery.report(Delivery::kUnsendable);
    reset(s, NGHTTP2_INTERNAL_ERROR);
  }
}

template <class Stream>
ssize_t Http2Session<Stream>::readResponse(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                           std::size_t length, std::uint32_t* flags,
                                           nghttp2_data_source* source, void*) {
  auto& s = *static_cast<H2Stream*>(source->ptr);
  const std::string& body = s.w->body();
  const std::size_t n = std::min(length, body.size() - s.sent);
  std::memcpy(buf, body.data() + s.sent, n);
  s.sent += n;
  if (s.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

template <class Stream>
int Http2Session<Stream>::onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = of(user);
  if (frame->hd.type == NGHTTP2_PING && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
    self.pingQueued_ = false;
    return 0;
  }
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    // Our own resets carry other codes: this one is nghttp2's verdict on
    // what the client sent on the stream.
    H2Stream* s = self.find(frame->hd.stream_id);
    if (s && frame->rst_stream.error_code == NGHTTP2_PROTOCOL_ERROR) s->malformed = true;
    return 0;
  }
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  H2Stream* s = self.find(frame->hd.stream_id);
  if (!s) return 0;
  if (s->id == self.replyToFrame_) self.replyToFrame_ = 0;
  s->finished = true;
  s->writeDeadline.reset();
  // Its bytes are written with the frames taken so far (see flush).
  if (s->w) self.framedReplies_.push_back(std::move(s->w));
  if (!s->ended) self.resetOncePinged(*s);
  return 0;
}

// The reply is out while the client still sends a body nobody reads: a
// RST_STREAM(NO_ERROR) tells it to stop. It goes once the client has
// answered a PING framed after the reply, never in the same read as the
// reply: some clients (curl 7.88) that take the reset before they have
// handed the reply on drop the reply and fail the request. Meanwhile the
// stream's window is not opened again, so the client sends no more than it
// already may; a client that does not answer has the stream reset at the
// read deadline.
template <class Stream>
void Http2Session<Stream>::resetOncePinged(H2Stream& s) {
  s.resetAfterPing = ping();
  if (s.resetAfterPing == 0) return reset(s, NGHTTP2_NO_ERROR);
  if (state_.settings.readTimeout.count() > 0)
    s.readDeadline = Clock::now() + state_.settings.readTimeout;
}

// A PING of ours, numbered in its payload: one still queued serves every
// asker meanwhile (what they wait for goes out before it). Its number, or 0
// when none could be sent.
template <class Stream>
std::uint64_t Http2Session<Stream>::ping() {
  if (pingQueued_) return pings_;
  std::array<std::uint8_t, 8> payload{};
  const std::uint64_t n = pings_ + 1;
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<std::uint8_t>(n >> (8 * i));
  if (nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, payload.data()) != 0) return 0;
  pingQueued_ = true;
  return pings_ = n;
}

// A PING of ours answered: the round trip it timed is measured (the
// shortest counts), and the streams whose replies went out before it are
// reset.
template <class Stream>
void Http2Session<Stream>::pingAnswered(const nghttp2_ping& ping) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < sizeof ping.opaque_data; ++i)
    n |= static_cast<std::uint64_t>(ping.opaque_data[i]) << (8 * i);
  if (n == 0 || n > pings_) return;  // not one of ours
  if (tripPing_ != 0 && n >= tripPing_) {
    tripPing_ = 0;
    const auto trip = Clock::now() - lastTripPing_;
    if (!trip_ || trip < *trip_) trip_ = trip;
  }
  for (auto& [id, s] : streams_) {
    if (s->resetAfterPing == 0 || s->resetAfterPing > n || !find(id)) continue;
    s->resetAfterPing = 0;
    s->readDeadline.reset();
    reset(*s, NGHTTP2_NO_ERROR);
  }
}

template <class Stream>
int Http2Session<Stream>::onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t,
                                        void* user) {
  auto& self = of(user);
  H2Stream* s = self.find(id);
  if (!s) return 0;
  // Reset by the client, or by us: its work is cancelled.
  if (!s->finished) s->req->cancel->cancel();
  self.stopReading(*s);
  s->body.reset();
  s->early.clear();
  // A reply not yet out, or the stage waiting for the body, goes with the
  // stream: its client counts as gone, unless the stream broke the protocol.
  if (s->malformed) {
    for (auto* w : {&s->w, &s->waiting})
      if (*w) (*w)->delivery.report(Delivery::kMalformed);
  }
  s->w.reset();
  if (s->handling) {
    // Kept (and counted against the stream limit) until its handler returns.
    s->readDeadline.reset();
    s->writeDeadline.reset();
    nghttp2_session_set_stream_user_data(self.session_.get(), id, nullptr);
    return 0;
  }
  self.erase(id);
  return 0;
}

}  // namespace

template <class Stream>
void startHttp2Session(Stream stream, ServerState& state, std::string remote) {
  auto session =
      std::make_shared<Http2Session<Stream>>(std::move(stream), state, std::move(remote));
  state.registry.add(session);
  session->start();
}

bool http2Available() noexcept { return true; }

template void startHttp2Session(TcpSocket, ServerState&, std::string);
template void startHttp2Session(LocalSocket, ServerState&, std::string);
template void startHttp2Session(boost::asio::ssl::stream<TcpSocket>, ServerState&, std::string);
template void startHttp2Session(boost::asio::ssl::stream<LocalSocket>, ServerState&, std::string);

}  // namespace tessarind::service
