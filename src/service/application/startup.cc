/*
 * Turns parsed flags into the StartUp the root is built from. It picks the processor count,
 * configures and starts libvips, and fills ServerOptions. It prints the deprecation and API-key
 * warnings to standard output, starts the optional memory-release thread, and runs the checks in
 * order, returning the first failed check's message. It then loads the placeholder and fills in
 * the worker-process settings.
 */
#include "service/application/startup.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "imaging/vips.h"
#include "service/application/option_checks.h"
#include "service/application/placeholder.h"
#include "service/workers/worker_pool.h"
#include "sources/confined_dir.h"
#include "worker/process_memory.h"

namespace tessarind::service {

tl::expected<StartUp, std::string> startUp(const Flags& f, ProcessLogger& log) {
  const auto fail = [](std::string problem) { return tl::unexpected(std::move(problem)); };
  worker::keepRequestMemory();
  StartUp s;
  const std::int64_t cpus = f.Int("cpus");
  // A positive -cpus is capped at 1<<20 (1,048,576) to fit an int; zero or a negative value uses
  // availableProcessors().
  s.processors =
      cpus > 0 ? static_cast<int>(std::min<std::int64_t>(cpus, 1 << 20)) : availableProcessors();
  const std::int64_t cache_mem = f.Int("vips-cache-mem");
  // -vips-cache-mem is scaled by 2^20 into bytes, with INT64_MAX when the shift would overflow;
  // for example 100 becomes 104,857,600.
  imaging::Configure(f.Int("vips-concurrency"), f.Int("vips-cache-size"),
                     cache_mem > (INT64_MAX >> 20) ? INT64_MAX : cache_mem << 20);
  imaging::Startup();

  ServerOptions o = serverOptionsFrom(f);
  // -gzip only warns; it changes nothing else.
  if (f.Bool("gzip")) {
    std::printf("warning: -gzip flag is deprecated and will not have effect\n");
    std::fflush(stdout);
  }
  // The client's API key would go on to every remote origin.
  if (!o.APIKey.empty()) {
    for (const auto& name : o.ForwardHeaders) {
      // Header names are compared without regard to case; a name listed twice warns twice.
      if (boost::beast::iequals(name, "API-Key")) {
        std::printf(
            "warning: -forward-headers passes API-Key: remote origins receive the service's API "
            "key\n");
        std::fflush(stdout);
      }
    }
  }
  // Returns free memory until the service has stopped.
  if (const std::int64_t interval = f.Int("mrelease"); interval > 0)
    s.release = worker::memoryRelease(interval, [&log](std::string_view m) { log.debug(m); });
  // A bad mount directory fails start-up, but missing kernel confinement is only logged.
  if (!o.Mount.empty()) {
    if (auto problem = checkMountDirectory(o.Mount); !problem.empty()) return fail(problem);
    // Files below the mount are opened only through the kernel's confined
    // lookup; where it is missing, every such read is refused.
    if (const std::string& problem = sources::ConfinementProblem(); !problem.empty())
      log.ProcessLog(problem);
  }
  // -1 means no TTL was set and skips the check; a TTL of 0 passes the check and is logged as the
  // no-caching case.
  if (o.HTTPCacheTTL != -1) {
    if (auto problem = checkHTTPCacheTTL(o.HTTPCacheTTL); !problem.empty()) return fail(problem);
    if (o.HTTPCacheTTL == 0) log.debug("Adding HTTP cache control headers set to prevent caching.");
  }
  if (const auto text = f.String("disable-endpoints"); !text.empty())
    o.Endpoints = parseEndpoints(text);

  // An explicit placeholder file wins over -enable-placeholder, and failing to load it aborts
  // start-up.
  if (!o.Placeholder.empty()) {
    auto image = loadPlaceholder(o.Placeholder);
    if (!image) return fail(image.error());
    o.PlaceholderImage = std::move(*image);
  } else if (o.EnablePlaceholder) {
    o.PlaceholderImage = defaultPlaceholder;
  }
  if (auto problem = checkTLSFlags(o.CertFile, o.KeyFile); !problem.empty()) return fail(problem);
  if (o.EnableURLSignature) {
    if (auto problem = checkURLSignatureKey(o.URLSignatureKey); !problem.empty())
      return fail(problem);
  }
  std::string_view prefix = o.PathPrefix;
  // The leading slash is dropped so the logged address does not double it: a prefix of "/img" logs
  // as ":8080/img" on port 8080.
  if (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  log.debug("tessarind server listening on port :" + std::to_string(o.Port) + "/" +
            std::string(prefix));

  // The pixels are worked on in worker processes, one per processor.
  s.workers.workers = imageWorkerCount(s.processors);
  // The worker processes get the same libvips flags as this process, with the cache memory scaled
  // the same way.
  s.workers.engine.concurrency = f.Int("vips-concurrency");
  s.workers.engine.cacheSize = f.Int("vips-cache-size");
  s.workers.engine.cacheMem = cache_mem > (INT64_MAX >> 20) ? INT64_MAX : cache_mem << 20;
  s.workers.engine.memoryRelease = f.Int("mrelease");
  s.workers.engine.jobs = kJobsPerWorker;
  s.options = std::move(o);
  return s;
}

}  // namespace tessarind::service
