#include "service/application/startup.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "imaging/vips.h"
#include "operations/confined_dir.h"
#include "operations/source.h"
#include "service/application/health.h"
#include "service/application/log.h"
#include "service/application/option_checks.h"
#include "service/application/placeholder.h"
#include "service/workers/worker_pool.h"
#include "worker/process_memory.h"

namespace tessarind::service {
void exitWithError(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(1);
}

void run(const Flags& f, const ServeFunction& serve) {
  worker::keepRequestMemory();
  if (const std::int64_t cpus = f.Int("cpus"); cpus > 0)
    SetProcessorCount(static_cast<int>(std::min<std::int64_t>(cpus, 1 << 20)));
  const std::int64_t cache_mem = f.Int("vips-cache-mem");
  imaging::Configure(f.Int("vips-concurrency"), f.Int("vips-cache-size"),
                     cache_mem > (INT64_MAX >> 20) ? INT64_MAX : cache_mem << 20);
  imaging::Startup();

  ServerOptions o = serverOptionsFrom(f);
  if (f.Bool("gzip")) {
    std::printf("warning: -gzip flag is deprecated and will not have effect\n");
    std::fflush(stdout);
  }
  // The client's API key would go on to every remote origin.
  if (!o.APIKey.empty()) {
    for (const auto& name : o.ForwardHeaders) {
      if (boost::beast::iequals(name, "API-Key")) {
        std::printf(
            "warning: -forward-headers passes API-Key: remote origins receive the service's API "
            "key\n");
        std::fflush(stdout);
      }
    }
  }
  // Returns free memory until the service has stopped.
  std::unique_ptr<worker::MemoryRelease> release;
  if (const std::int64_t interval = f.Int("mrelease"); interval > 0)
    release = worker::memoryRelease(interval, debug);
  if (!o.Mount.empty()) {
    if (const auto problem = checkMountDirectory(o.Mount); !problem.empty()) exitWithError(problem);
    // Files below the mount are opened only through the kernel's confined
    // lookup; where it is missing, every such read is refused.
    if (const std::string& problem = operations::ConfinementProblem(); !problem.empty())
      ProcessLog(problem);
  }
  if (o.HTTPCacheTTL != -1) {
    if (const auto problem = checkHTTPCacheTTL(o.HTTPCacheTTL); !problem.empty())
      exitWithError(problem);
    if (o.HTTPCacheTTL == 0) debug("Adding HTTP cache control headers set to prevent caching.");
  }
  if (const auto text = f.String("disable-endpoints"); !text.empty())
    o.Endpoints = parseEndpoints(text);

  if (!o.Placeholder.empty()) {
    auto image = loadPlaceholder(o.Placeholder);
    if (!image) exitWithError(image.error());
    o.PlaceholderImage = std::move(*image);
  } else if (o.EnablePlaceholder) {
    o.PlaceholderImage = defaultPlaceholder;
  }
  if (const auto problem = checkTLSFlags(o.CertFile, o.KeyFile); !problem.empty())
    exitWithError(problem);
  if (o.EnableURLSignature) {
    if (const auto problem = checkURLSignatureKey(o.URLSignatureKey); !problem.empty())
      exitWithError(problem);
  }
  std::string_view prefix = o.PathPrefix;
  if (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  debug("tessarind server listening on port :" + std::to_string(o.Port) + "/" +
        std::string(prefix));
  operations::SourceConfig sources;
  sources.AuthForwarding = o.AuthForwarding;
  sources.EnableURLSource = o.EnableURLSource;
  sources.Authorization = o.Authorization;
  sources.MountPath = o.Mount;
  sources.ForwardHeaders = o.ForwardHeaders;
  sources.AllowedOrigins = o.AllowedOrigins;
  sources.MaxAllowedSize = o.MaxAllowedSize;
  operations::LoadSources(sources);

  // The pixels are worked on in worker processes, one per processor.
  WorkerPool::Settings workers;
  workers.workers = imageWorkerCount();
  workers.engine.concurrency = f.Int("vips-concurrency");
  workers.engine.cacheSize = f.Int("vips-cache-size");
  workers.engine.cacheMem = cache_mem > (INT64_MAX >> 20) ? INT64_MAX : cache_mem << 20;
  workers.engine.memoryRelease = f.Int("mrelease");
  workers.engine.jobs = kJobsPerWorker;
  workers.log = [](std::string_view message) { ProcessLog(message); };
  WorkerPool pool(std::move(workers));
  SetImageWorkers(&pool);
  serve(o);
  SetImageWorkers(nullptr);
}

}  // namespace tessarind::service
