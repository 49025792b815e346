#pragma once

// The HTTP vocabulary of the service's handlers: a request as the server hands
// it over (the body read on demand), the response under construction, and the
// handler function type. The server (server.h) turns sockets into these; the
// middleware, controllers and replies only ever see these types.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operations/error.h"

namespace tessarind::service {

// Header fields in order; names compared without regard to ASCII case.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const noexcept { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Reads up to `n` bytes of the request body into `buf`: the count read, 0 at
// the end of the body, or a failure (connection broken, read timeout).
using BodyReader = std::function<operations::Expected<std::size_t>(char* buf, std::size_t n)>;

struct imageStats;   // log.h: filled by the image handler, read by the access log
struct sourceInfo;   // operations/source.h: modification time and Cache-Control of a source

// One request. Belongs to the thread that handles it.
struct Request {
  std::string method;          // exactly as sent ("GET", "get", "PUT", ...)
  std::string target;          // the request target exactly as sent (path and query)
  std::string path;            // the target's path, percent-decoded
  std::string rawQuery;        // the target's query after "?", as sent
  std::string proto;           // "HTTP/1.1"
  std::string remoteAddr;      // "ip:port" ("[v6]:port"), or the socket path for a Unix socket
  Headers headers;
  std::int64_t contentLength = -1;  // declared body length; -1 when none (chunked or absent)
  BodyReader body;             // never null; reads nothing for a request without a body
  std::string pattern;         // the route pattern that matched, set by the router; "" when none
  // Per-request records, attached by the observer and the image controller.
  imageStats* stats = nullptr;
  sourceInfo* source = nullptr;
};

// The response under construction. The server sends it when the handler
// returns (without the body for HEAD).
class ResponseWriter {
 public:
  Headers& Header() noexcept { return headers_; }
  const Headers& Header() const noexcept { return headers_; }
  // The first call decides the status sent; every call is recorded.
  void WriteHeader(int status) {
    if (!wrote_header_) wire_status_ = status;
    wrote_header_ = true;
    recorded_status_ = status;
  }
  // Appends to the body (setting status 200 first when none was set).
  void Write(std::string_view bytes) {
    if (!wrote_header_) WriteHeader(200);
    body_.append(bytes);
  }
  void Write(const char* bytes) { Write(std::string_view(bytes)); }
  void Write(std::string&& bytes) {
    if (!wrote_header_) WriteHeader(200);
    if (body_.empty()) body_ = std::move(bytes); else body_.append(bytes);
  }

  int status() const noexcept { return wire_status_; }               // sent on the wire
  int recordedStatus() const noexcept { return recorded_status_; }   // the last one set
  bool wroteHeader() const noexcept { return wrote_header_; }
  const std::string& body() const noexcept { return body_; }
  std::string& body() noexcept { return body_; }

 private:
  Headers headers_;
  int wire_status_ = 200;
  int recorded_status_ = 200;
  bool wrote_header_ = false;
  std::string body_;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

}  // namespace tessarind::service
