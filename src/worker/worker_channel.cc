/*
 * Frames messages on the service and worker sockets: a 12-byte header holding a 4-byte type and an
 * 8-byte payload length, both little-endian, then the payload. WireWriter builds a payload as a
 * list of pieces, copying small values into owned strings and keeping views of byte strings of 16
 * KiB or more, which writeFrame gathers into sendmsg calls without copying them. WireReader reads
 * the same encoding and, on a short read, returns zeros and stays failed.
 */
#include "worker/worker_channel.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tessarind::worker {
namespace {

// Byte strings from this size on are sent from where they lie.
constexpr std::size_t kBorrowFrom = 16 << 10;
constexpr std::size_t kHeaderSize = 12;  // type (4) and length (8)

// Writes the n low bytes of v, least significant first: v=0x0102 with n=4 gives 02 01 00 00.
void putLE(char* out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t getLE(const char* in, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

// Loops over partial reads and retries on EINTR; end of stream before n bytes, or an error, gives
// false.
bool readWhole(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::string& WireWriter::tail() {
  // A new owned piece starts after a borrowed one, so the bytes keep their order.
  if (pieces_.empty() || pieces_.back().isBorrowed) pieces_.emplace_back();
  return pieces_.back().owned;
}

WireWriter& WireWriter::u64(std::uint64_t v) {
  char b[8];
  putLE(b, v, 8);
  tail().append(b, 8);
  return *this;
}

WireWriter& WireWriter::f64(double v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return u64(bits);
}

WireWriter& WireWriter::bytes(std::string_view s) {
  u64(s.size());
  // The length prefix is always owned: a 20 KiB string gives an 8-byte owned length, then a
  // borrowed piece.
  if (s.size() < kBorrowFrom) {
    tail().append(s);
  } else {
    Piece p;
    p.borrowed = s;
    p.isBorrowed = true;
    pieces_.push_back(std::move(p));
  }
  return *this;
}

std::vector<std::string_view> WireWriter::pieces() const {
  std::vector<std::string_view> out;
  for (const Piece& p : pieces_)
    out.push_back(p.isBorrowed ? p.borrowed : std::string_view(p.owned));
  return out;
}

std::size_t WireWriter::size() const noexcept {
  std::size_t n = 0;
  for (const Piece& p : pieces_) n += p.isBorrowed ? p.borrowed.size() : p.owned.size();
  return n;
}

std::uint64_t WireReader::u64() {
  // Once failed, every later read returns 0 or empty, so a decoder can read all its fields and
  // check once.
  if (!ok_ || rest_.size() < 8) {
    ok_ = false;
    return 0;
  }
  const std::uint64_t v = getLE(rest_.data(), 8);
  rest_.remove_prefix(8);
  return v;
}

double WireReader::f64() {
  const std::uint64_t bits = u64();
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

std::string WireReader::bytes() {
  const std::uint64_t n = u64();
  // The length is checked against what remains before any allocation.
  if (!ok_ || n > rest_.size()) {
    ok_ = false;
    return {};
  }
  std::string out(rest_.substr(0, n));
  rest_.remove_prefix(n);
  return out;
}

bool writeFrame(int fd, FrameType type, const WireWriter& payload) {
  char header[kHeaderSize];
  putLE(header, static_cast<std::uint32_t>(type), 4);
  putLE(header + 4, payload.size(), 8);
  std::vector<iovec> iov;
  iov.push_back({header, kHeaderSize});
  for (std::string_view p : payload.pieces())
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});

  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    // At most IOV_MAX pieces go per call; MSG_NOSIGNAL turns a closed peer into an error instead
    // of SIGPIPE.
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    // Drop what went out: whole pieces, then the front of a partial one.
    auto left = static_cast<std::size_t>(sent);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    // With pieces of 12 and 100 bytes and 50 sent, the header is dropped and the second piece
    // resumes 38 bytes in, with 62 to go.
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

std::optional<Frame> readFrame(int fd, std::size_t limit) {
  char header[kHeaderSize];
  if (!readWhole(fd, header, kHeaderSize)) return std::nullopt;
  const std::uint64_t length = getLE(header + 4, 8);
  // The limit is checked before the payload is allocated.
  if (length > limit) return std::nullopt;
  Frame f;
  f.type = static_cast<FrameType>(getLE(header, 4));
  f.payload.resize(length);
  if (!readWhole(fd, f.payload.data(), length)) return std::nullopt;
  return f;
}

}  // namespace tessarind::worker
