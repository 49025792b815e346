/*
 * Drives an HTTP/2 connection to a loopback server by hand. The constructor writes the client
 * preface and an empty SETTINGS frame, and every later frame goes out through SendFrame, which
 * prepends the 9-byte frame header. One HPACK deflater and one inflater live as long as the
 * connection, because their dynamic tables carry state from one header block to the next. Reading
 * is pull-based: Next cuts one frame from the buffered input, and Record applies it to the public
 * replies, the GOAWAY fields and the private send windows, answering SETTINGS, PING and DATA as a
 * peer must. SendAllowed spends those windows, and Body alternates it with Next until the whole
 * body is sent.
 */
#include "support/h2_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace tessarind::testh2 {

using Clock = std::chrono::steady_clock;

// A failed connect is recorded as a non-fatal test failure, and construction still goes on. The
// preface has to come before any frame.
Client::Client(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  // The deflater keeps its dynamic table within 4096 bytes, the HPACK default, so the server can
  // decode its output without a SETTINGS change.
  nghttp2_hd_deflate_new(&deflater_, 4096);
  nghttp2_hd_inflate_new(&inflater_);
  Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  SendFrame(kSettings, 0, 0, "");
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
  nghttp2_hd_deflate_del(deflater_);
  nghttp2_hd_inflate_del(inflater_);
}

// Four bytes with the most significant byte first: 0x01020304 gives the bytes 01 02 03 04.
std::string Client::U32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Loops because send may take fewer bytes than offered. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE.
bool Client::Send(std::string_view raw) {
  while (!raw.empty()) {
    const ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    raw.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Client::SendFrame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                       std::string_view payload) {
  // The 24-bit length is built by shifting left by 8 and keeping three bytes. A length of 300
  // (0x12C) becomes 0x00012C00, which gives the bytes 00 01 2C.
  std::string frame = U32(static_cast<std::uint32_t>(payload.size()) << 8).substr(0, 3);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  // The stream id is written as given, so a negative value sets the reserved high bit.
  frame += U32(static_cast<std::uint32_t>(stream));
  frame += payload;
  return Send(frame);
}

// Each nghttp2_nv points into the strings of `fields`. Deflating advances the HPACK state, so
// blocks must reach the server in the order they were built. A coding error yields an empty block.
std::string Client::HeaderBlock(const Fields& fields) {
  std::vector<nghttp2_nv> nv;
  for (const auto& [name, value] : fields) {
    nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                  value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  // The bound sizes the buffer once, and it is trimmed afterwards to what was written.
  std::string out(nghttp2_hd_deflate_bound(deflater_, nv.data(), nv.size()), '\0');
  const ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(out.data()),
                                          out.size(), nv.data(), nv.size());
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

bool Client::Headers(std::int32_t stream, const std::string& method, const std::string& path,
                     const Fields& extra, bool endStream) {
  // Pseudo-headers come first, because HTTP/2 requires them before regular fields.
  Fields fields{{":method", method}, {":scheme", "http"}, {":authority", "t"}, {":path", path}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return SendBlock(stream, HeaderBlock(fields), endStream);
}

bool Client::SendBlock(std::int32_t stream, std::string_view block, bool endStream) {
  constexpr std::size_t kFrame = 16384;
  // The `at == 0` test makes an empty block still go out as one HEADERS frame. A 40000-byte block
  // becomes HEADERS (bytes 0 to 16383) and two CONTINUATION frames, with END_HEADERS only on the
  // last.
  for (std::size_t at = 0; at == 0 || at < block.size(); at += kFrame) {
    const bool last = at + kFrame >= block.size();
    std::uint8_t flags = last ? kEndHeaders : 0;
    // END_STREAM goes on the HEADERS frame alone.
    if (at == 0 && endStream) flags |= kEndStream;
    if (!SendFrame(at == 0 ? kHeaders : kContinuation, flags, stream, block.substr(at, kFrame)))
      return false;
  }
  // emplace leaves an existing entry unchanged, so a new stream starts with the server's current
  // initial window.
  windows_.emplace(stream, initialWindow_);
  return true;
}

std::size_t Client::SendAllowed(std::int32_t stream, std::string_view body, bool endStream) {
  constexpr std::int64_t kFrame = 16384;
  std::size_t sent = 0;
  while (sent < body.size()) {
    // Each frame is the smallest of the 16 KiB default frame size, the connection window, the
    // stream window and what remains. A stream with no headers sent gets a zero window here, so
    // nothing is sent on it.
    const std::int64_t n = std::min({kFrame, connectionWindow_, windows_[stream],
                                     static_cast<std::int64_t>(body.size() - sent)});
    if (n <= 0) break;
    // END_STREAM goes only on the frame that carries the final byte. A partial send leaves the
    // stream open.
    const bool last = sent + static_cast<std::size_t>(n) == body.size();
    if (!SendFrame(kData, last && endStream ? kEndStream : 0, stream,
                   body.substr(sent, static_cast<std::size_t>(n)))) {
      break;
    }
    connectionWindow_ -= n;
    windows_[stream] -= n;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

bool Client::Body(std::int32_t stream, std::string_view body, bool endStream) {
  // An empty body sends nothing, unless the stream must end; then it sends one empty DATA frame
  // with END_STREAM.
  if (body.empty()) return !endStream || SendFrame(kData, kEndStream, stream, "");
  for (;;) {
    body.remove_prefix(SendAllowed(stream, body, endStream));
    if (body.empty()) return true;
    // Windows grow only when Record handles a WINDOW_UPDATE or SETTINGS frame, so each round reads
    // one frame. It gives up when nothing arrives or the stream is already finished or reset.
    if (!Next() || replies[stream].done()) return false;
  }
}

bool Client::Request(std::int32_t stream, const std::string& method, const std::string& path,
                     std::string_view body, const Fields& extra) {
  Fields fields = extra;
  if (!body.empty()) fields.emplace_back("content-length", std::to_string(body.size()));
  // HEADERS ends the stream only when there is no body; otherwise the last DATA frame does.
  if (!Headers(stream, method, path, fields, body.empty())) return false;
  return body.empty() || Body(stream, body);
}

// A poll timeout or interruption loops back, and the recomputed time left ends the wait. A recv of
// zero bytes, or a failed recv, marks the connection as ended.
bool Client::Fill(Clock::time_point until) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<Frame> Client::Next(std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  const auto declared = [&] {
    return (std::size_t{static_cast<std::uint8_t>(in_[0])} << 16) |
           (std::size_t{static_cast<std::uint8_t>(in_[1])} << 8) |
           std::size_t{static_cast<std::uint8_t>(in_[2])};
  };
  // declared() runs only once nine bytes are buffered. A header starting 00 00 08 needs 17 bytes
  // before the frame is parsed.
  while (in_.size() < 9 || in_.size() < 9 + declared()) {
    if (!Fill(until)) return std::nullopt;
  }
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in_[i]); };
  const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
  Frame f;
  f.type = byte(3);
  f.flags = byte(4);
  f.stream = static_cast<std::int32_t>(((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) |
                                       byte(8));
  f.payload = in_.substr(9, length);
  // Bytes past this frame stay in in_ for the next call.
  in_.erase(0, 9 + length);
  // Record runs before the frame is returned, so acks and window changes have already happened
  // when the caller sees it.
  Record(f);
  return f;
}

void Client::Record(const Frame& f) {
  const auto u32 = [&](std::size_t at) {
    const auto b = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<std::uint8_t>(f.payload[i]));
    };
    return (b(at) << 24) | (b(at + 1) << 16) | (b(at + 2) << 8) | b(at + 3);
  };
  // Connection-level frames create a Reply under stream 0.
  Reply& r = replies[f.stream];
  switch (f.type) {
    case kSettings:
      if (f.flags & kAck) break;
      // Each setting is a 16-bit id followed by a 32-bit value. A trailing partial entry is
      // ignored.
      for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
        const unsigned id = (static_cast<std::uint8_t>(f.payload[at]) << 8) |
                            static_cast<std::uint8_t>(f.payload[at + 1]);
        if (id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) {
          const std::int64_t v = u32(at + 2);
          // Every open stream shifts by the change. A stream that used 1000 of 65535 has 31768
          // left after the server sets 32768.
          for (auto& [_, w] : windows_) w += v - initialWindow_;
          initialWindow_ = v;
        }
      }
      SendFrame(kSettings, kAck, 0, "");
      break;
    case kPing:
      if (!(f.flags & kAck) && answerPings) SendFrame(kPing, kAck, 0, f.payload);
      break;
    case kWindowUpdate:
      if (f.payload.size() == 4)
        (f.stream == 0 ? connectionWindow_ : windows_[f.stream]) += u32(0) & 0x7fffffff;
      break;
    case kGoaway:
      if (f.payload.size() >= 8) {
        goawayLastStream = static_cast<std::int32_t>(u32(0) & 0x7fffffff);
        goawayError = u32(4);
      }
      break;
    case kRstStream:
      if (f.payload.size() == 4) r.reset = u32(0);
      break;
    case kData:
      r.body += f.payload;
      if (!f.payload.empty()) {
        // The connection window is always given back. The stream window is not given back for held
        // streams, nor after END_STREAM.
        SendFrame(kWindowUpdate, 0, 0, U32(static_cast<std::uint32_t>(f.payload.size())));
        if (!held.count(f.stream) && !(f.flags & kEndStream)) {
          SendFrame(kWindowUpdate, 0, f.stream, U32(static_cast<std::uint32_t>(f.payload.size())));
        }
      }
      if (f.flags & kEndStream) r.complete = true;
      break;
    case kHeaders:
    case kContinuation: {
      // CONTINUATION frames append to the open block; the block's stream and END_STREAM come from
      // its HEADERS frame.
      if (f.type == kHeaders) {
        block_.clear();
        blockStream_ = f.stream;
        blockEndsStream_ = (f.flags & kEndStream) != 0;
      }
      block_ += f.payload;
      if (!(f.flags & kEndHeaders)) break;
      Reply& target = replies[blockStream_];
      const auto* in = reinterpret_cast<const std::uint8_t*>(block_.data());
      std::size_t left = block_.size();
      std::map<std::string, std::string> fields;
      for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        // Decodes one field per call over the whole block. The loop stops at the final field, on
        // an error, or when no progress is made. A repeated field keeps its last value.
        const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
        if (n < 0) break;
        in += n;
        left -= static_cast<std::size_t>(n);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
          fields[std::string(reinterpret_cast<char*>(nv.name), nv.namelen)] =
              std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          nghttp2_hd_inflate_end_headers(inflater_);
          break;
        }
        if (n == 0 && left == 0) break;
      }
      const int status = fields.count(":status") ? std::atoi(fields[":status"].c_str()) : 0;
      // Informational heads and trailers, which have no :status, leave the stored status and
      // headers unchanged.
      if (status >= 200) {
        target.status = status;
        fields.erase(":status");
        target.headers = std::move(fields);
      }
      if (blockEndsStream_) target.complete = true;
      break;
    }
    default: break;
  }
}

// Each Next gets only the time left. A read that times out keeps the wait going, but an ended
// connection stops it.
const Reply& Client::Await(std::int32_t stream, std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  while (!replies[stream].done() && Clock::now() < until) {
    if (!Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())) && ended)
      break;
  }
  return replies[stream];
}

// Frames are still recorded while waiting. The result is true only once Fill has seen the
// connection end.
bool Client::ClosedWithin(std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  while (!ended && Clock::now() < until) {
    Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  }
  return ended;
}

}  // namespace tessarind::testh2
