#include "service/application/service_server.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core/error.hpp>

#include "service/application/image_controller.h"
#include "service/application/log.h"
#include "service/application/routes.h"
#include "service/workers/worker_pool.h"
#include "sources/body_source.h"
#include "sources/source.h"

namespace tessarind::service {

namespace asio = boost::asio;

std::function<BodyRule(const Request&)> imageBodyRule(const ServerOptions& o) {
  const std::int64_t limit = std::max<std::int64_t>(o.MaxAllowedSize, 0);
  return [isImage = imageRouteMatcher(o), limit](const Request& r) {
    BodyRule rule;
    rule.read = isImage(r);
    if (rule.read && limit > 0) {
      rule.cap = limit + (sources::isFormBody(r) ? kFormOverhead : 0);
      rule.pastCap = sources::sizeExceeded(limit);
    }
    return rule;
  };
}

ServerSettings serverSettings(const ServerOptions& o, int processors, MessageLog log) {
  ServerSettings s;
  s.readTimeout = std::chrono::seconds(std::max<std::int64_t>(o.HTTPReadTimeout, 0));
  s.writeTimeout = std::chrono::seconds(std::max<std::int64_t>(o.HTTPWriteTimeout, 0));
  // The worker pool runs the image requests, whose pixel work goes to the
  // image worker processes (one per processor the service uses: -cpus, else
  // the CPUs available to the process): a thread for each job those run at
  // once, and half a processor's count more that prepare the next jobs.
  // (A -cpus far beyond the machine would otherwise ask for that many threads.)
  const int used = std::clamp(processors, 1, 1024);
  s.workerThreads =
      static_cast<unsigned>(std::max(2, used * static_cast<int>(kJobsPerWorker) + used / 2));
  s.bodyRule = imageBodyRule(o);
  s.log = std::move(log);
  s.logHandshakeErrors = debugEnabled();
  return s;
}

int Server(HttpServer& server, const ServerOptions& o, const MessageLog& log) {
  // SIGINT and SIGTERM are taken over before the listener opens: a client
  // may connect (and a supervisor signal) as soon as it does, and a signal
  // must then shut down gracefully rather than end the process.
  asio::io_context signals;
  asio::signal_set set(signals, SIGINT, SIGTERM);
  set.async_wait([](boost::beast::error_code, int) {});

  if (auto listening = server.listen({o.Address, o.Port, o.UnixSocket}); !listening) {
    log("listen: " + listening.error());
    return 1;
  }
  if (auto serving = server.serve({o.CertFile, o.KeyFile}); !serving) {
    log("listen: " + serving.error());
    return 1;
  }
  signals.run();  // returns once the first signal has arrived

  log("Graceful shutdown");
  // The signal set stays installed: further signals are absorbed meanwhile.
  if (auto done = server.shutdown(std::chrono::seconds(5)); !done) {
    log("Server Shutdown Failed:" + done.error());
    return 1;
  }
  return 0;
}

}  // namespace tessarind::service
