#pragma once

// A small HTTP/2 client for tests, written frame by frame over a plain
// socket (prior knowledge): well-formed requests on as many streams as a
// test likes, any frame by hand, and the server's frames read one at a time.
// Header blocks are coded with libnghttp2's HPACK coder.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_hd_deflater;
struct nghttp2_hd_inflater;

namespace tessarind::testh2 {

using Fields = std::vector<std::pair<std::string, std::string>>;

enum FrameType : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
enum Flags : std::uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4, kPadded = 8 };

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::string payload;
};

// What came on one stream.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // the final response's
  std::string body;
  bool complete = false;               // END_STREAM received
  std::optional<std::uint32_t> reset;  // RST_STREAM's error code
  bool done() const { return complete || reset.has_value(); }
};

class Client {
 public:
  // Connects to 127.0.0.1:`port` and sends the preface and SETTINGS.
  explicit Client(unsigned short port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Send(std::string_view raw);
  bool SendFrame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                 std::string_view payload);
  std::string HeaderBlock(const Fields& fields);
  static std::string U32(std::uint32_t v);

  // Sends a header block as it is: HEADERS, then CONTINUATION frames of at
  // most 16 KiB each; ends the stream when `endStream`.
  bool SendBlock(std::int32_t stream, std::string_view block, bool endStream = true);
  // Sends HEADERS for a request (":scheme" http, ":authority" t) with `extra`
  // fields; ends the stream when `endStream`.
  bool Headers(std::int32_t stream, const std::string& method, const std::string& path,
               const Fields& extra = {}, bool endStream = true);
  // Sends `body` on the stream as flow control allows, reading frames
  // meanwhile; ends the stream when `endStream`.
  bool Body(std::int32_t stream, std::string_view body, bool endStream = true);
  // Sends what the windows allow of `body` now, without waiting; the count
  // sent (the stream ends with the last byte when `endStream`).
  std::size_t SendAllowed(std::int32_t stream, std::string_view body, bool endStream = true);
  // A whole request: headers, then the body (if any).
  bool Request(std::int32_t stream, const std::string& method, const std::string& path,
               std::string_view body = {}, const Fields& extra = {});

  // Reads one frame and records what it means (replies, windows, GOAWAY);
  // SETTINGS and PING are acknowledged (PING unless answerPings is false),
  // DATA gives its window back unless its stream is held. Null when the
  // connection ended or nothing came in `within`.
  std::optional<Frame> Next(std::chrono::milliseconds within = std::chrono::seconds(60));
  // Reads until the stream's reply is done (or the connection ends).
  const Reply& Await(std::int32_t stream,
                     std::chrono::milliseconds within = std::chrono::seconds(60));
  // True when the server closes the connection within `within`.
  bool ClosedWithin(std::chrono::milliseconds within);

  // Streams whose received data is not acknowledged: their window runs out.
  std::set<std::int32_t> held;
  // Whether the server's PINGs are answered (false: a client that never does).
  bool answerPings = true;
  std::map<std::int32_t, Reply> replies;
  std::optional<std::uint32_t> goawayError;
  std::int32_t goawayLastStream = -1;
  bool ended = false;  // the server closed the connection

 private:
  bool Fill(std::chrono::steady_clock::time_point until);
  void Record(const Frame& f);

  int fd_ = -1;
  std::string in_;
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string block_;  // a header block being received
  std::int32_t blockStream_ = 0;
  bool blockEndsStream_ = false;
  std::int64_t connectionWindow_ = 65535;
  std::int64_t initialWindow_ = 65535;
  std::map<std::int32_t, std::int64_t> windows_;  // what the server lets us send per stream
};

}  // namespace tessarind::testh2
