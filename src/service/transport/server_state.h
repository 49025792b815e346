#pragma once

// What the server shares with its listeners and sessions of every kind
// (HTTP/1.1 and HTTP/2, plain or over TLS): the settings and the handler,
// the registry of live sessions, the body and fetch budgets and the pools,
// and the one way a request goes to its handler (dispatchRequest).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "service/transport/body_budget.h"
#include "service/transport/http.h"
#include "service/transport/server_settings.h"

namespace tessarind::service {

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

// The client address of a request's remote address ("ip:port", "[v6]:port",
// or a Unix socket's path, which is one address): what the budgets' shares
// are kept by.
std::string_view clientAddress(std::string_view remote) noexcept;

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

// The rule for a request's body: the application's, else every body read
// without a cap.
inline BodyRule bodyRuleOf(const ServerState& state, const Request& r) {
  return state.settings.bodyRule ? state.settings.bodyRule(r) : BodyRule{};
}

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

}  // namespace tessarind::service
