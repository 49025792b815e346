#pragma once

// The service's HTTP server run in the test process on a free loopback port,
// with a handler of the test's choosing; the server's own messages are kept.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "service/transport/server.h"
#include "support/http_client.h"

namespace tessarind::service {

// A handler built as the service builds its own (the route table, the
// observer), which runs on a request's head first and leaves the rest for
// once the body is in hand.
struct Staged {};

// Where a test server listens besides the loopback TCP port it takes by
// default, and the TLS files it serves with.
struct TestEndpoint {
  std::string unixSocket;  // set: this socket instead of TCP
  TlsFiles tls;
};

class TestServer {
 public:
  // A plain test handler runs once the body is in hand.
  explicit TestServer(Handler h, ServerSettings settings = {}, TestEndpoint at = {})
      : TestServer(Staged{}, withBody(std::move(h)), std::move(settings), std::move(at)) {}
  TestServer(Staged, Handler h, ServerSettings settings = {}, TestEndpoint at = {}) {
    settings.log = [this](std::string_view m) {
      std::lock_guard lock(mu_);
      log_ += std::string(m) + "\n";
    };
    server_ = std::make_unique<HttpServer>(std::move(settings), std::move(h));
    ListenAddress address{.address = "127.0.0.1", .port = 0, .unixSocket = at.unixSocket};
    auto listening = server_->listen(address);
    EXPECT_TRUE(listening) << listening.error();
    EXPECT_TRUE(server_->serve(at.tls));
  }
  ~TestServer() {
    if (server_) (void)server_->shutdown(std::chrono::seconds(3));
  }
  testhttp::Conn Connect() { return testhttp::Conn::Tcp(server_->port()); }
  unsigned short port() const { return server_->port(); }
  HttpServer& server() { return *server_; }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::string log_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tessarind::service
