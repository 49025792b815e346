#pragma once

// The HTTP vocabulary of the service's handlers: a request as the server hands
// it over (the body read on demand), the response under construction, and the
// handler function type. The server (server.h) turns sockets into these; the
// middleware, controllers and replies only ever see these types.
//
// A request that takes a body goes through the handler in two stages:
//  1. Admission, on the request's head (Request::bodyPending), before any
//     body byte is read or any room granted: the middleware chain runs here,
//     and a refusal is answered at once. A handler that goes on leaves the
//     rest in ResponseWriter::afterBody, and may leave bytes to fetch from
//     elsewhere in ResponseWriter::bytesFrom.
//  2. Handling, once the body is in hand (and the bytes from elsewhere):
//     the server runs afterBody with the same request and writer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operations/body_room.h"
#include "operations/error.h"
#include "operations/request.h"
#include "service/transport/delivery.h"

namespace tessarind::service {

using operations::BodyReader;
using operations::Headers;
using operations::Request;

class ResponseWriter;
using Handler = std::function<void(Request&, ResponseWriter&)>;

// Bytes that a request's handling reads from elsewhere than the connection,
// such as an image fetched from a remote server. Left by the admission stage
// in ResponseWriter::bytesFrom, it is started by the server once the body is
// in hand; the handling stage runs once it has called `done`, and takes the
// outcome from the object itself. Its bytes are asked of `room` (the fetch
// budget's share for this request, held until the handling has run) before
// they are kept. It ends early when the request is cancelled (the client
// went away, the write deadline passed, the server closed the connection).
class BytesFromElsewhere {
 public:
  virtual ~BytesFromElsewhere() = default;
  // Calls `done` exactly once, from any thread (possibly before returning),
  // whatever the outcome, and drops it afterwards.
  virtual void start(std::shared_ptr<operations::BodyRoom> room, std::function<void()> done) = 0;
};

// The response under construction. The server sends it when the handler
// returns (without the body for HEAD), and reports in `delivery` what became
// of it. Move-only: it holds that one report.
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
    if (body_.empty())
      body_ = std::move(bytes);
    else
      body_.append(bytes);
  }

  int status() const noexcept { return wire_status_; }              // sent on the wire
  int recordedStatus() const noexcept { return recorded_status_; }  // the last one set
  bool wroteHeader() const noexcept { return wrote_header_; }
  const std::string& body() const noexcept { return body_; }
  std::string& body() noexcept { return body_; }

  // The rest of the request's handling, left by a handler that needs the
  // body while only the head is in hand (Request::bodyPending). The server
  // reads the body and then runs it with the same request and writer; its
  // reader fails with the read error when the body broke off.
  Handler afterBody;
  // Set by the admission stage beside afterBody: bytes to fetch before it
  // runs (none: the connection's body alone).
  std::shared_ptr<BytesFromElsewhere> bytesFrom;
  // What became of the reply, reported by the server that writes it: from
  // the request's head on (a request whose body never came is reported too).
  DeliveryReport delivery;

 private:
  Headers headers_;
  int wire_status_ = 200;
  int recorded_status_ = 200;
  bool wrote_header_ = false;
  std::string body_;
};

// `h` run once the request's body is in hand: at once when it is, else
// left in ResponseWriter::afterBody for the server.
inline Handler withBody(Handler h) {
  return [h = std::move(h)](Request& r, ResponseWriter& w) {
    if (r.bodyPending) {
      w.afterBody = h;
    } else {
      h(r, w);
    }
  };
}

}  // namespace tessarind::service
