#pragma once

// One connection of the server: its requests read one after another
// (pipelined ones answered in order), each with its whole body read on the
// I/O side before the handler is given a worker (the worker pool for the
// routes that take a body, the service pool for the others), the replies
// written back, and the read and write deadlines kept. While a handler works
// the socket stays watched: the client going away, the write deadline
// passing, or a forced close raise the request's cancellation. The server
// tracks its sessions of every socket kind in a registry, so that a shutdown
// can close the idle ones and wait for the others. Over TLS the handshake
// comes first, bounded by the read timeout; a connection whose handshake
// chose HTTP/2 is handed on, any other is served here as over plain HTTP.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "imaging/cancellation.h"
#include "service/transport/body_budget.h"
#include "service/transport/header_charge.h"
#include "service/transport/http.h"
#include "service/transport/request_parser.h"
#include "service/transport/server.h"

namespace tessarind::service {

class RequestBody;

// What the server needs of a session of either socket kind.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Posted to the session's strand: closes the connection when it waits for
  // a request that has not begun; `force` closes it in any case.
  virtual void closeIfIdle(bool force) = 0;
};

// The live sessions, and a way to wait until there are none.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<const SessionBase*, std::weak_ptr<SessionBase>> sessions;

  void add(const std::shared_ptr<SessionBase>& s);
  void remove(const SessionBase* s);
  std::vector<std::shared_ptr<SessionBase>> live();
};

// What the server shares with its listeners and sessions.
struct ServerState {
  ServerState(std::size_t bodyBytes, std::size_t fetchedBytes)
      : budget(bodyBytes), fetchBudget(fetchedBytes) {}

  ServerSettings settings;
  Handler handler;
  Registry registry;
  BodyBudget budget;       // after the registry: its waiting asks may own sessions
  BodyBudget fetchBudget;  // the bytes fetched from elsewhere (ResponseWriter::bytesFrom)
  // Body bytes held before the budget granted room for them: HTTP/2 data a
  // client sent before it had our settings (at most the protocol's default
  // window of each connection), or while its request's head was handled.
  std::atomic<std::size_t> earlyBodyBytes{0};
  // The counted size of the header fields that requests in hand hold (see
  // HeaderCharge), over every connection.
  std::atomic<std::size_t> headerBytes{0};
  std::atomic<bool> stopping{false};
  boost::asio::thread_pool* workers = nullptr;      // the routes that take a body
  boost::asio::thread_pool* servicePool = nullptr;  // all others
  std::string unixPath;                      // the remote address of every Unix-socket request
  boost::asio::ssl::context* tls = nullptr;  // set: every connection speaks TLS
};

// Runs the next stage of `req` on the pool its route uses: the stage its
// handler left in `w` for once the body is in hand (ResponseWriter::
// afterBody), else the server's handler. The pool: the service pool for the
// head of a request whose body is still to be read (Request::bodyPending),
// the worker pool for the other requests that take a body, the service pool
// for the rest. A stage that reads bytes from elsewhere as well
// (ResponseWriter::bytesFrom) runs once those have come: they are started
// here, with room from the fetch budget, and no thread waits for them. `done` gets the writer and
// whether the handler threw (logged; the request then has no reply), on the
// pool's thread; a writer with an afterBody left waits for the body.
void dispatchRequest(ServerState& state, std::shared_ptr<Request> req,
                     std::shared_ptr<ResponseWriter> w, bool takesBody, const std::string& remote,
                     std::function<void(std::shared_ptr<ResponseWriter>, bool aborted)> done);

// The body readers of a request whose body is not read (its route takes
// none, or its head is still being handled), and of one without a body.
operations::BodyReader bodyNotRead();
operations::BodyReader emptyBody();

// The connections the listeners accept: each socket runs on a strand of its
// own over the server's I/O context.
using ConnectionExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
template <class Protocol>
using ConnectionSocket =
    typename Protocol::socket::template rebind_executor<ConnectionExecutor>::other;
using TcpSocket = ConnectionSocket<boost::asio::ip::tcp>;
using LocalSocket = ConnectionSocket<boost::asio::local::stream_protocol>;
using TlsTcpStream = boost::asio::ssl::stream<TcpSocket>;
using TlsLocalStream = boost::asio::ssl::stream<LocalSocket>;

// A session over a TcpSocket or a LocalSocket, or TLS over either.
template <class Socket>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Socket>> {
 public:
  // `remote` is the request's remote address; `state` must outlive the session.
  Session(Socket socket, ServerState& state, std::string remote);
  ~Session() override;

  void start();
  void closeIfIdle(bool force) override;

 private:
  using Clock = std::chrono::steady_clock;

  void handshake();
  void readRequest();
  void parseHeader();
  void armRead();
  void readDone();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  void roomGranted(std::uint64_t serial, std::size_t n);
  void dispatch(std::shared_ptr<Request> req, bool takesBody,
                std::shared_ptr<ResponseWriter> w = nullptr);
  void handlerDone(const std::shared_ptr<ResponseWriter>& w, bool aborted);
  void bodyWanted(std::shared_ptr<ResponseWriter> w);
  void bodyRead();
  void watch();
  void watched(boost::beast::error_code ec, std::size_t n);
  void afterWatch(std::function<void()> next);
  void armWrite();
  void writeResponse(ResponseWriter& w);
  void refuse(std::string_view reply);
  void lingerClose();
  void discard();
  void close();
  void log(const std::string& message);

  Socket socket_;
  boost::asio::steady_timer readTimer_;
  boost::asio::steady_timer writeTimer_;
  ServerState& state_;
  std::string remote_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  HeaderCharge headerCharge_;  // the request in hand's fields
  std::optional<Clock::time_point> readDeadline_;
  Clock::time_point writeDeadline_;
  std::size_t headerScanned_ = 0;  // how far the header's end was looked for
  // The request whose body is being read, the body, and the most it may read
  // (0: no limit).
  std::shared_ptr<Request> req_;
  std::shared_ptr<RequestBody> body_;
  std::shared_ptr<ResponseWriter> waiting_;  // the request's writer while its body is read
  std::uint64_t bodySerial_ = 0;
  std::int64_t bodyCap_ = 0;
  std::shared_ptr<imaging::Cancellation> cancel_;  // the request in flight's
  std::function<void()> afterWatch_;               // what runs once the watching read has ended
  bool readPending_ = false;
  bool waitingForRequest_ = false;
  bool keepAlive_ = false;
  bool isHead_ = false;
  bool expectContinue_ = false;
  bool lengthTooLarge_ = false;  // a Content-Length of 2^63 or more was capped
  bool handling_ = false;        // a handler works on the request
  bool watching_ = false;        // a read watches the socket meanwhile
  bool peerGone_ = false;        // the client ended its side
  bool sendingEnded_ = false;    // it did so in the middle of a body: nothing more comes
  bool closed_ = false;
};

extern template class Session<TcpSocket>;
extern template class Session<LocalSocket>;
extern template class Session<TlsTcpStream>;
extern template class Session<TlsLocalStream>;

}  // namespace tessarind::service
