/*
 * HttpServer owns an Impl holding the TLS settings, the shared ServerState, the io_context, the
 * listeners and the worker and service pools. The expected order of calls is listen to open
 * sockets, then serve to load TLS, start the accept loops and run the I/O threads, then shutdown
 * or destruction. shutdown marks the state as stopping, closes the listeners, asks idle sessions
 * to close and waits until the session registry is empty or the deadline passes, then joins the
 * pools and I/O threads. The destructor does the same but forces sessions closed and does not
 * wait.
 */
#include "service/transport/server.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>

#include "service/tls/cert_reloader.h"
#include "service/transport/http2_session.h"
#include "service/transport/listener.h"
#include "service/transport/server_state.h"

namespace tessarind::service {

namespace asio = boost::asio;

// The newline is appended so that each message goes out in a single fwrite, which is then flushed.
MessageLog stderrMessageLog() {
  return [](std::string_view message) {
    std::string line(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

struct HttpServer::Impl {
  TlsSettings tls;    // first: the handshakes of every connection use it
  ServerState state;  // before the contexts: sessions unregister while those end
  asio::io_context ioc;
  // The guard keeps ioc.run from returning while no connection has work; stopThreads releases it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<Listener<asio::ip::tcp>> tcpListener;
  std::optional<Listener<asio::local::stream_protocol>> unixListener;
  asio::thread_pool workers;
  asio::thread_pool servicePool;
  std::vector<std::thread> ioThreads;
  unsigned short boundPort = 0;
  bool serving = false;
  bool stopped = false;

  Impl(ServerSettings settings, Handler handler)
      : state(settings.bodyBudget, settings.fetchBudget),
        workers(settings.workerThreads),
        servicePool(std::max(1u, settings.serviceThreads)) {
    // Settings are moved only in the body, because the initializers above still read the budgets
    // and thread counts from them.
    state.settings = std::move(settings);
    state.handler = std::move(handler);
    state.workers = &workers;
    state.servicePool = &servicePool;
  }

  void closeListeners() {
    std::vector<std::future<void>> closed;
    if (tcpListener) closed.push_back(tcpListener->close());
    if (unixListener) closed.push_back(unixListener->close());
    // With no I/O threads running, poll runs the posted close handlers here; otherwise the waits
    // below would never end.
    if (!serving) ioc.poll();
    for (auto& c : closed) c.wait();
    if (unixListener) ::unlink(state.unixPath.c_str());
  }

  // The pools are joined first so that handler work finishes before the I/O threads it may write
  // through are stopped.
  void stopThreads() {
    workers.join();
    servicePool.join();
    work.reset();
    ioc.stop();
    for (auto& t : ioThreads) t.join();
    ioThreads.clear();
    stopped = true;
  }
};

HttpServer::HttpServer(ServerSettings settings, Handler handler) {
  // hardware_concurrency may report 0. With 8 cores the defaults are 4 I/O threads and 8 workers;
  // with 1 core they are 2 and 2.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (settings.ioThreads == 0) settings.ioThreads = std::max(2u, cores / 2);
  if (settings.workerThreads == 0) settings.workerThreads = std::max(2u, cores);
  impl_ = std::make_unique<Impl>(std::move(settings), std::move(handler));
}

HttpServer::~HttpServer() {
  // After a successful shutdown, the destructor has nothing left to do.
  if (impl_->stopped) return;
  impl_->state.stopping = true;
  impl_->closeListeners();
  for (auto& s : impl_->state.registry.live()) s->closeIfIdle(/*force=*/true);
  // Without serve there are no threads to join; the pools end when Impl is destroyed.
  if (!impl_->serving) return;
  impl_->stopThreads();
}

tl::expected<void, std::string> HttpServer::listen(const ListenAddress& at) {
  Impl& impl = *impl_;
  // A Unix socket path takes precedence over the TCP address in the same ListenAddress.
  if (!at.unixSocket.empty()) {
    auto acceptor = listenUnix(impl.ioc, at.unixSocket);
    if (!acceptor) return tl::unexpected(std::move(acceptor.error()));
    impl.state.unixPath = at.unixSocket;
    impl.unixListener.emplace(impl.ioc, std::move(*acceptor), impl.state);
    return {};
  }
  auto acceptor = listenTcp(impl.ioc, at.address, at.port);
  if (!acceptor) return tl::unexpected(std::move(acceptor.error()));
  boost::beast::error_code ec;
  // Reading the port back from the bound socket reports the port actually assigned when 0 was
  // asked for; an error here is ignored.
  impl.boundPort = acceptor->local_endpoint(ec).port();
  impl.tcpListener.emplace(impl.ioc, std::move(*acceptor), impl.state);
  return {};
}

unsigned short HttpServer::port() const noexcept { return impl_->boundPort; }

HttpServer::BodyMemory HttpServer::bodyMemory() const {
  return {impl_->state.budget.held(), impl_->state.earlyBodyBytes.load(),
          impl_->state.fetchBudget.held(), impl_->state.budget.waiting()};
}

std::size_t HttpServer::headerBytes() const noexcept { return impl_->state.headerBytes.load(); }

tl::expected<void, std::string> HttpServer::serve(const TlsFiles& files) {
  Impl& impl = *impl_;
  if (!impl.tcpListener && !impl.unixListener) return tl::unexpected(std::string("no listener"));
  // TLS is set up only when both files are named; otherwise connections stay in cleartext.
  if (!files.certFile.empty() && !files.keyFile.empty()) {
    // The pair is loaded now, with the listener open and nothing accepted yet.
    auto tls = tlsConfig(files.certFile, files.keyFile, http2Available(), impl.state.settings.log);
    if (!tls) return tl::unexpected(std::move(tls.error()));
    impl.tls = std::move(*tls);
    impl.state.tls = impl.tls.context.get();
  }
  impl.work.emplace(impl.ioc.get_executor());
  if (impl.tcpListener) impl.tcpListener->start();
  if (impl.unixListener) impl.unixListener->start();
  for (unsigned i = 0; i < impl.state.settings.ioThreads; ++i) {
    impl.ioThreads.emplace_back([&impl] {
      for (;;) {
        try {
          impl.ioc.run();
          return;
        } catch (const std::exception& e) {  // only that connection's work is lost
          if (impl.state.settings.log) impl.state.settings.log(std::string("http: ") + e.what());
        }
      }
    });
  }
  impl.serving = true;
  return {};
}

tl::expected<void, std::string> HttpServer::shutdown(std::chrono::milliseconds deadline) {
  Impl& impl = *impl_;
  if (impl.stopped) return {};
  const auto until = std::chrono::steady_clock::now() + deadline;
  impl.state.stopping = true;
  impl.closeListeners();
  // Idle sessions close now; busy ones finish, unregister and wake the wait below.
  for (auto& s : impl.state.registry.live()) s->closeIfIdle(/*force=*/false);
  {
    std::unique_lock lock(impl.state.registry.mu);
    if (!impl.state.registry.cv.wait_until(lock, until,
                                           [&] { return impl.state.registry.sessions.empty(); })) {
      // On timeout the threads are left running and stopped stays false, so the destructor later
      // forces the remaining sessions closed.
      return tl::unexpected(std::string("context deadline exceeded"));
    }
  }
  if (impl.serving) impl.stopThreads();
  impl.stopped = true;
  return {};
}

}  // namespace tessarind::service
