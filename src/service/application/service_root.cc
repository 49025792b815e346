/*
 * Assembles the running service from what start-up decided. Members are built in the header's
 * declaration order: the options reference into startUp_, the sources over client_, the worker
 * pool with the process log's sink, the in-flight count and the access logger. The body then
 * switches the process log to its configured format, adds metrics if enabled, and builds the
 * observed route table. serve creates the HTTP server from settings() and runs it.
 */
#include "service/application/service_root.h"

#include <utility>

#include "service/application/controllers.h"
#include "service/application/image_controller.h"
#include "service/application/observer.h"
#include "service/application/routes.h"
#include "service/application/service_server.h"

namespace tessarind::service {

// Copies only the options the image sources use into their config.
sources::ImageSources loadSources(const ServerOptions& o, const sources::HTTPClient& client) {
  sources::SourceConfig config;
  config.AuthForwarding = o.AuthForwarding;
  config.EnableURLSource = o.EnableURLSource;
  config.Authorization = o.Authorization;
  config.MountPath = o.Mount;
  config.ForwardHeaders = o.ForwardHeaders;
  config.AllowedOrigins = o.AllowedOrigins;
  config.MaxAllowedSize = o.MaxAllowedSize;
  return sources::ImageSources(config, client);
}

namespace {

WorkerPool::Settings withLog(WorkerPool::Settings settings, ProcessLogger& log) {
  settings.log = log.messages();
  return settings;
}

}  // namespace

// startUp_ is declared before options_, and client_ before sources_, so each reference is taken
// from a member that already exists.
ServiceRoot::ServiceRoot(StartUp startUp, ProcessLogger& log)
    : log_(log),
      startUp_(std::move(startUp)),
      options_(startUp_.options),
      sources_(loadSources(options_, client_)),
      workers_(withLog(startUp_.workers, log)),
      inFlight_(startUp_.processors),
      access_(NewLogger(std::cout, options_.LogFormat, options_.LogLevel)) {
  log_.SetDefaultLogger(std::cerr, options_.LogFormat, options_.LogLevel);
  // The callback reads the pool's engine stats through this root, so it is valid only while the
  // root lives.
  if (options_.EnableMetrics) metrics_ = NewMetrics([this] { return workers_.engineStats(); });
  ServiceHandlers handlers;
  handlers.index = indexController(options_);
  handlers.form = formController(options_);
  handlers.health = healthController(startUp_.processors);
  if (metrics_) handlers.metrics = metrics_->Handler();
  // Every image controller shares the same sources, worker pool and in-flight count.
  handlers.image = imageRoutes(options_, {sources_, &workers_, inFlight_});
  // metrics_.get() is null when metrics are off.
  root_ = observe(metrics_.get(), NewServerMux(options_, std::move(handlers)), access_);
}

ServerSettings ServiceRoot::settings() {
  return serverSettings(options_, startUp_.processors, log_.messages());
}

int ServiceRoot::serve() {
  // Kept as a member so the server outlives serve's return.
  server_ = std::make_unique<HttpServer>(settings(), root_);
  return Server(*server_, options_, log_.messages());
}

}  // namespace tessarind::service
