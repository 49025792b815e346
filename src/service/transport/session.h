#pragma once

// One HTTP/1.1 connection of the server, plain or over TLS (after its
// handshake, see tls_handshake.h): its requests read one after another
// (pipelined ones answered in order), each with its whole body read on the
// I/O side before the handler is given a worker (the worker pool for the
// requests whose body is read, the service pool for the others), the
// replies written back, and the read and write deadlines kept. While a
// handler works the socket stays watched: the client going away, the write
// deadline passing, or a forced close raise the request's cancellation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "imaging/cancellation.h"
#include "service/transport/header_charge.h"
#include "service/transport/request_parser.h"
#include "service/transport/server_state.h"

namespace tessarind::service {

class RequestBody;

// Serves one connection as HTTP/1.1 (registered with the server's sessions).
template <class Socket>
void startHttp1Session(Socket socket, ServerState& state, std::string remote);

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

  void readRequest();
  void parseHeader();
  void armRead();
  void readDone();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  void parseBody();
  void bodyParsed(boost::beast::error_code ec);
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
  void writeResponse(std::shared_ptr<ResponseWriter> writer);
  void refuse(std::string_view reply);
  void lingerClose();
  void discard();
  void dropRequest();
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
  // The request whose body is being read, and the body.
  std::shared_ptr<Request> req_;
  std::shared_ptr<RequestBody> body_;
  std::shared_ptr<ResponseWriter> waiting_;  // the request's writer while its body is read
  std::uint64_t bodySerial_ = 0;
  BodyRule rule_;  // the request in hand's: whether its body is read, and its cap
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

extern template void startHttp1Session(TcpSocket, ServerState&, std::string);
extern template void startHttp1Session(LocalSocket, ServerState&, std::string);
extern template void startHttp1Session(TlsTcpStream, ServerState&, std::string);
extern template void startHttp1Session(TlsLocalStream, ServerState&, std::string);
extern template class Session<TcpSocket>;
extern template class Session<LocalSocket>;
extern template class Session<TlsTcpStream>;
extern template class Session<TlsLocalStream>;

}  // namespace tessarind::service
