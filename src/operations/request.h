#pragma once

// The request as the service hands it to the layers below the HTTP server:
// header fields, the body read on demand, and the per-request records. The
// HTTP server makes these; the image sources read them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/cancellation.h"
#include "operations/error.h"

namespace tessarind::operations {

struct ImageStats;  // operations/image_stats.h: filled by the image handler, read by the access log

// What the image's source tells of it, for the image controller: attached to
// a request by the controller, filled by the source that serves it.
struct SourceInfo {
  std::chrono::system_clock::time_point modified{};  // zero: none recorded
  std::string cacheControl;                          // empty: none
};

// An origin of -allowed-origins: scheme, host (with an optional port), path.
struct Origin {
  std::string Scheme;
  std::string Host;
  std::string Path;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Header fields in order; names compared without regard to ASCII case. The
// fields live in one byte buffer with a 12-byte record each, so that a list
// of many small fields costs little more than its bytes (see Memory).
class Headers {
 public:
  using Field = std::pair<std::string_view, std::string_view>;  // name, value

  // The fields in order, as views that stay valid until the next change.
  class FieldRange {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Field;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = Field;
      iterator() = default;
      Field operator*() const { return h_->field(i_); }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++i_;
        return old;
      }
      friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.i_ == b.i_; }

     private:
      friend class FieldRange;
      iterator(const Headers* h, std::size_t i) : h_(h), i_(i) {}
      const Headers* h_ = nullptr;
      std::size_t i_ = 0;
    };
    iterator begin() const noexcept { return {h_, 0}; }
    iterator end() const noexcept { return {h_, h_->entries_.size()}; }
    std::size_t size() const noexcept { return h_->entries_.size(); }
    bool empty() const noexcept { return h_->entries_.empty(); }
    Field front() const { return h_->field(0); }

   private:
    friend class Headers;
    explicit FieldRange(const Headers* h) : h_(h) {}
    const Headers* h_;
  };

  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with this one: the first field of that
  // name keeps its place (and its name as written) and takes the value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  FieldRange All() const noexcept { return FieldRange(this); }

  // Gives back the room the buffers grew beyond what the fields use. After
  // it, Memory() is at most the fields' bytes and 12 bytes a field.
  void Compact();
  // The heap memory the fields take: the buffers' whole capacity.
  std::size_t Memory() const noexcept;

 private:
  struct Entry {
    std::uint32_t at;  // where the name starts in bytes_; the value follows it
    std::uint32_t nameSize;
    std::uint32_t valueSize;
  };

  Field field(std::size_t i) const noexcept;

  std::string bytes_;
  std::vector<Entry> entries_;
};

// Reads up to `n` bytes of the request body into `buf`: the count read, 0 at
// the end of the body, or a failure (connection broken, read timeout).
using BodyReader = std::function<Expected<std::size_t>(char* buf, std::size_t n)>;

// One request. Belongs to the thread that handles it.
struct Request {
  std::string method;      // exactly as sent ("GET", "get", "PUT", ...)
  std::string target;      // the request target exactly as sent (path and query)
  std::string path;        // the target's path, percent-decoded
  std::string rawQuery;    // the target's query after "?", as sent
  std::string proto;       // "HTTP/1.1"
  std::string remoteAddr;  // "ip:port" ("[v6]:port"), or the socket path for a Unix socket
  Headers headers;
  std::int64_t contentLength = -1;  // declared body length; -1 when none (chunked or absent)
  BodyReader body;                  // never null; reads nothing for a request without a body
  // True while the body is still to be read: the server runs the handler on
  // the request head first (the middleware chain decides whether the body
  // is wanted at all), and a handler that needs the body leaves the rest of
  // its work to run once it is in hand (ResponseWriter::afterBody). `body`
  // reads nothing meanwhile.
  bool bodyPending = false;
  std::string pattern;  // the route pattern that matched, set by the router; "" when none
  // Per-request records, attached by the observer and the image controller.
  ImageStats* stats = nullptr;
  SourceInfo* source = nullptr;
  // Raised by the server when the request's deadline passes or its client
  // goes away; never null for a request the server made.
  std::shared_ptr<imaging::Cancellation> cancel = std::make_shared<imaging::Cancellation>();
  // When the server stops waiting for the reply (the write deadline, set
  // when the request's head is in); the zero time: never. What the request
  // fetches ends before it, leaving time for an error reply.
  std::chrono::steady_clock::time_point replyDeadline{};
};

// True when the method is exactly "GET" or "HEAD" (case-sensitive).
bool isGet(const Request& r) noexcept;

}  // namespace tessarind::operations
