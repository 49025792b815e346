#pragma once

// The channel between the service and one image worker process: a stream
// socket carrying frames (a type, a length, the payload), and the plain
// encoding of their payloads (little-endian integers, length-prefixed byte
// strings). Both ends are this executable, so no version is negotiated.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarind::worker {

enum class FrameType : std::uint32_t {
  kSettings = 1,  // service → worker, once, first: the engine's settings
  kJob = 2,       // service → worker: one image job
  kResult = 4,    // worker → service: a job's result
};

// Builds a payload. Large byte strings are not copied: the writer keeps a
// view of them, which must stay valid until the frame is written.
class WireWriter {
 public:
  WireWriter& u64(std::uint64_t v);
  WireWriter& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
  WireWriter& f64(double v);
  WireWriter& boolean(bool v) { return u64(v ? 1 : 0); }
  WireWriter& bytes(std::string_view s);

  // The payload in pieces, in order, and its whole length.
  std::vector<std::string_view> pieces() const;
  std::size_t size() const noexcept;

 private:
  struct Piece {
    std::string owned;
    std::string_view borrowed;
    bool isBorrowed = false;
  };
  std::string& tail();
  std::vector<Piece> pieces_;
};

// Reads a payload; any read past its end, or a length beyond it, makes the
// reader fail (done() false) and every later read give zero values.
class WireReader {
 public:
  explicit WireReader(std::string_view payload) : rest_(payload) {}
  std::uint64_t u64();
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  double f64();
  bool boolean() { return u64() != 0; }
  std::string bytes();
  // True when every read so far was whole and nothing is left over.
  bool done() const noexcept { return ok_ && rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

struct Frame {
  FrameType type{};
  std::string payload;
};

// Writes one frame whole (retrying short writes and interruptions, without
// SIGPIPE); false when the channel is broken. Calls on one descriptor must
// not overlap.
bool writeFrame(int fd, FrameType type, const WireWriter& payload);
// Reads one frame; none at the end of the channel, on an error, or for a
// frame longer than `limit` bytes (the channel is then unusable).
std::optional<Frame> readFrame(int fd, std::size_t limit);

}  // namespace tessarind::worker
