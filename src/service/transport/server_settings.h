#pragma once

// The settings of the HTTP server, and the rule by which the application
// tells it what to do with a request's body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "operations/error.h"
#include "service/transport/http.h"

namespace tessarind::service {

// What the server does with one request's body, as the application decides
// from the request's head.
struct BodyRule {
  // Read whole before the handler runs, which then runs on the worker pool;
  // else the body is not read (the connection ends after the reply) and the
  // handler runs on the service pool, never behind work on bodies.
  bool read = true;
  // The most read, bytes; 0: no limit. A declared length above it is not
  // read at all (the handler refuses it unread), and a body without one is
  // read up to one byte beyond it: the handler's reads past the bytes read
  // then fail with `pastCap`.
  std::int64_t cap = 0;
  operations::Failure pastCap = operations::Failure::Plain("http: request body too large");
};

// Where the server's own messages go (one message per call, no line feed).
using MessageLog = std::function<void(std::string_view message)>;

struct ServerSettings {
  std::chrono::seconds readTimeout{0};  // headers, body and idle keep-alive waits; 0: none
  std::chrono::seconds writeTimeout{
      0};  // from a request's headers to its response written; 0: none
  // The request line and header fields as sent, and the fields as counted
  // (name, value and 32 bytes each, as HTTP/2 counts a header list), bytes;
  // a list over it is answered 431. The streams of one HTTP/2 connection
  // together hold at most four times as much.
  std::size_t headerLimit = 1 << 20;
  unsigned ioThreads = 0;       // 0: max(2, cores / 2)
  unsigned workerThreads = 0;   // 0: the number of cores (at least 2)
  unsigned serviceThreads = 4;  // the requests whose body is not read run here (see BodyRule),
                                // and the heads of the others, before their body is read
  // Every request body the server reads in full before the handler runs, so
  // that no worker waits on the network for it; the handler's reads only
  // ever hand out bytes in hand. What those bodies hold at once is bounded
  // by this budget (see BodyBudget: reading pauses while it is used up).
  std::size_t bodyBudget = 128 << 20;
  // What the bytes that requests read from elsewhere (a remote image, a
  // remote overlay: ResponseWriter::bytesFrom) hold at once, a budget of
  // their own so that stalled fetches never starve uploads, nor uploads
  // fetches. A fetch waits, paused, while it is used up.
  std::size_t fetchBudget = 64 << 20;
  // What to do with each request's body, decided from its head (see
  // BodyRule). Absent: every body is read, without a cap.
  std::function<BodyRule(const Request&)> bodyRule;
  // The pause after a failed accept (too many open files and the like) before
  // the listener tries again; the I/O thread serves other connections meanwhile.
  std::chrono::milliseconds acceptRetryDelay{5};
  MessageLog log;  // absent: standard error
  // A failed TLS handshake gets a line in the log only with this (scanners
  // and mistaken clients fail there all day long).
  bool logHandshakeErrors = false;
  // Tests only: the service never sets it. Every cleartext connection then
  // speaks HTTP/2 from its first byte (prior knowledge), so that the HTTP/2
  // sessions can be driven without TLS.
  bool cleartextHttp2 = false;
};

}  // namespace tessarind::service
