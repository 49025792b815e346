#pragma once

// One connection of the server: its requests read one after another
// (pipelined ones answered in order), each handled on the worker pool, the
// replies written back, and the read and write deadlines kept. The server
// tracks its sessions of both socket kinds in a registry, so that a shutdown
// can close the idle ones and wait for the others.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "operations/error.h"
#include "service/http.h"
#include "service/request_parser.h"
#include "service/server.h"

namespace tessarind::service {

class PrefetchedBody;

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
  ServerSettings settings;
  Handler handler;
  Registry registry;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> prefetched{0};  // bytes held by bodies read in advance
  boost::asio::thread_pool* workers = nullptr;
  std::string unixPath;  // the remote address of every Unix-socket request
};

// The connections the listeners accept: each socket runs on a strand of its
// own over the server's I/O context.
using ConnectionExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
template <class Protocol>
using ConnectionSocket = typename Protocol::socket::template rebind_executor<ConnectionExecutor>::other;
using TcpSocket = ConnectionSocket<boost::asio::ip::tcp>;
using LocalSocket = ConnectionSocket<boost::asio::local::stream_protocol>;

// A session over a TcpSocket or a LocalSocket.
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
  using BodyDone = std::function<void(operations::Expected<std::size_t>)>;

  void readRequest();
  void armRead();
  void readDone();
  void onHeader(boost::beast::error_code ec);
  void prefetch(std::shared_ptr<Request> req, std::shared_ptr<PrefetchedBody> body, std::size_t got);
  void dispatch(std::shared_ptr<Request> req);
  void armWrite();
  operations::Expected<std::size_t> readBodyBlocking(char* buf, std::size_t n);
  void readBody(char* buf, std::size_t n, BodyDone done);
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
  std::optional<Clock::time_point> readDeadline_;
  Clock::time_point writeDeadline_;
  bool readPending_ = false;
  bool waitingForRequest_ = false;
  bool keepAlive_ = false;
  bool isHead_ = false;
  bool bodyFailed_ = false;
  bool expectContinue_ = false;
  bool closed_ = false;
};

extern template class Session<TcpSocket>;
extern template class Session<LocalSocket>;

}  // namespace tessarind::service
