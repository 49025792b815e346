/*
 * Turns parsed command-line flags into a running server. run configures the image engine and
 * builds ServerOptions. It checks the mount, cache TTL, placeholder, TLS and signature settings,
 * and any bad value ends the process through exitWithError. It then loads the image sources and
 * starts a pool of worker processes before handing the options to the given serve function.
 * Helpers turn comma-separated flag values into forwarded headers, allowed origins and disabled
 * endpoints. The worker pool is published for image work only while serve runs, and is unpublished
 * before the pool is destroyed.
 */
#include "service/startup.h"

#include <sys/stat.h>

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "imaging/load.h"
#include "imaging/vips.h"
#include "operations/confined_dir.h"
#include "operations/source.h"
#include "operations/text.h"
#include "service/health.h"
#include "service/log.h"
#include "service/placeholder.h"
#include "service/worker_pool.h"
#include "worker/process_memory.h"

namespace tessarind::service {
namespace {

constexpr std::int64_t kMaxCacheTTL = 31556926;  // 365.2422 days
constexpr std::size_t kMinSignatureKey = 32;

}  // namespace

// _Exit skips destructors and atexit handlers, so stderr is flushed explicitly first.
void exitWithError(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(1);
}

bool debugEnabled() {
  // Debug output is on only when DEBUG is exactly "tessarind" or "*"; any other value, including a
  // list containing one of them, leaves it off.
  const char* value = std::getenv("DEBUG");
  return value && (std::strcmp(value, "tessarind") == 0 || std::strcmp(value, "*") == 0);
}

void debug(std::string_view message) {
  if (debugEnabled()) ProcessLog(message);
}

void checkMountDirectory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes the directory check.
  if (stat(path.c_str(), &st) != 0)
    exitWithError("error while mounting directory: stat " + path + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) exitWithError("mount path is not a directory: " + path);
  if (path == "/") exitWithError("cannot mount root directory for security reasons");
}

void checkHTTPCacheTTL(std::int64_t ttl) {
  // Called only when the value is not -1, which run treats as unset.
  if (ttl < 0 || ttl > kMaxCacheTTL)
    exitWithError("The -http-cache-ttl flag only accepts a value from 0 to 31556926");
  // Zero is accepted and means replies carry headers that prevent caching.
  if (ttl == 0) debug("Adding HTTP cache control headers set to prevent caching.");
}

std::string checkTLSFlags(const std::string& certfile, const std::string& keyfile) {
  // Returns an empty string when both or neither are given, and an error when only one is.
  if (certfile.empty() != keyfile.empty()) return "TLS needs both -certfile and -keyfile";
  return "";
}

std::vector<std::string> parseForwardHeaders(std::string_view text) {
  std::vector<std::string> headers;
  if (text.empty()) return headers;
  // Pieces are trimmed of blanks and empty ones dropped: "a, ,b" gives ["a", "b"].
  for (auto piece : operations::split(text, ',')) {
    piece = operations::trimBlanks(piece);
    if (!piece.empty()) headers.emplace_back(piece);
  }
  return headers;
}

std::vector<Origin> parseOrigins(std::string_view text) {
  std::vector<Origin> origins;
  if (text.empty()) return origins;
  for (const auto piece : operations::split(text, ',')) {
    // A piece that does not parse as a URI reference is skipped; pieces are not trimmed first.
    const auto url = boost::urls::parse_uri_reference(piece);
    if (!url) continue;  // dropped without a message
    Origin o{std::string(url->scheme()), std::string(url->encoded_host_and_port()),
             std::string(url->path())};
    o.Scheme = operations::asciiLower(o.Scheme);
    if (!o.Path.empty()) {
      if (o.Path.back() == '*') {
        o.Path.pop_back();
      } else if (o.Path.back() != '/') {
        o.Path.push_back('/');
      }
    }
    origins.push_back(std::move(o));
  }
  return origins;
}

Endpoints parseEndpoints(std::string_view text) {
  Endpoints endpoints;
  for (auto piece : operations::split(text, ',')) {
    std::string name = operations::trimLower(piece);
    // A flag value of "/" names the index endpoint.
    if (name == "/") name = "index";
    if (!name.empty()) endpoints.push_back(std::move(name));
  }
  return endpoints;
}

ServerOptions serverOptionsFrom(const Flags& f) {
  ServerOptions o;
  o.Port = f.Int("p");
  o.Address = f.String("a");
  o.CORS = f.Bool("cors");
  o.AuthForwarding = f.Bool("enable-auth-forwarding");
  o.EnableURLSource = f.Bool("enable-url-source");
  o.EnablePlaceholder = f.Bool("enable-placeholder");
  o.EnableURLSignature = f.Bool("enable-url-signature");
  o.URLSignatureKey = f.String("url-signature-key");
  o.PathPrefix = f.String("path-prefix");
  o.APIKey = f.String("key");
  o.Concurrency = f.Int("concurrency");
  o.Burst = f.Int("burst");
  o.Mount = f.String("mount");
  o.CertFile = f.String("certfile");
  o.KeyFile = f.String("keyfile");
  o.Placeholder = f.String("placeholder");
  o.PlaceholderStatus = f.Int("placeholder-status");
  o.HTTPCacheTTL = f.Int("http-cache-ttl");
  o.HTTPReadTimeout = f.Int("http-read-timeout");
  o.HTTPWriteTimeout = f.Int("http-write-timeout");
  o.Authorization = f.String("authorization");
  o.ForwardHeaders = parseForwardHeaders(f.String("forward-headers"));
  o.AllowedOrigins = parseOrigins(f.String("allowed-origins"));
  o.MaxAllowedSize = f.Int("max-allowed-size");
  o.MaxAllowedPixels = f.Float("max-allowed-resolution");
  o.LogLevel = f.String("log-level");
  o.LogFormat = f.String("log-format");
  o.ReturnSize = f.Bool("return-size");
  o.EnableMetrics = f.Bool("enable-metrics");
  o.UnixSocket = f.String("unix-socket");
  // A zero or negative vips-concurrency lets concurrency adapt.
  o.AdaptConcurrency = f.Int("vips-concurrency") <= 0;
  o.ForwardCacheControl = f.Bool("forward-cache-control");
  return o;
}

void run(const Flags& f, const ServeFunction& serve) {
  worker::keepRequestMemory();
  // Clamped so the conversion to int cannot overflow.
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
  if (const std::int64_t interval = f.Int("mrelease"); interval > 0)
    worker::memoryRelease(interval, debug);
  if (!o.Mount.empty()) {
    checkMountDirectory(o.Mount);
    // Files below the mount are opened only through the kernel's confined
    // lookup; where it is missing, every such read is refused.
    if (const std::string& problem = operations::ConfinementProblem(); !problem.empty())
      ProcessLog(problem);
  }
  // -1 skips the TTL check.
  if (o.HTTPCacheTTL != -1) checkHTTPCacheTTL(o.HTTPCacheTTL);
  // The endpoint list is replaced only when the flag is non-empty.
  if (const auto text = f.String("disable-endpoints"); !text.empty())
    o.Endpoints = parseEndpoints(text);

  if (!o.Placeholder.empty()) {
    std::ifstream in(o.Placeholder, std::ios::binary);
    if (!in)
      exitWithError("cannot start the server: open " + o.Placeholder + ": " + std::strerror(errno));
    // The whole file is read, and its bytes must be a known image type before it is used.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
      exitWithError("cannot start the server: read " + o.Placeholder + ": " + std::strerror(errno));
    if (imaging::DetermineType(bytes) == imaging::ImageType::UnknownType)
      exitWithError("Placeholder image type is not supported");
    o.PlaceholderImage = std::move(bytes);
  } else if (o.EnablePlaceholder) {
    // The built-in placeholder is used only when placeholders are enabled and no file was given.
    o.PlaceholderImage = defaultPlaceholder;
  }
  if (const auto problem = checkTLSFlags(o.CertFile, o.KeyFile); !problem.empty())
    exitWithError(problem);
  if (o.EnableURLSignature) {
    if (o.URLSignatureKey.empty()) exitWithError("URL signature key is required");
    // Keys shorter than kMinSignatureKey are refused at startup.
    if (o.URLSignatureKey.size() < kMinSignatureKey)
      exitWithError("URL signature key must be a minimum of 32 characters");
  }
  std::string_view prefix = o.PathPrefix;
  // One leading slash is stripped so the logged address does not show two slashes.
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
  // The same MiB-to-bytes conversion as the engine configuration above, with the same saturation.
  workers.engine.cacheMem = cache_mem > (INT64_MAX >> 20) ? INT64_MAX : cache_mem << 20;
  workers.engine.memoryRelease = f.Int("mrelease");
  workers.engine.jobs = kJobsPerWorker;
  workers.log = [](std::string_view message) { ProcessLog(message); };
  WorkerPool pool(std::move(workers));
  // The global points at the local pool only while serve runs, and is cleared before the pool goes
  // out of scope.
  SetImageWorkers(&pool);
  serve(o);
  SetImageWorkers(nullptr);
}

}  // namespace tessarind::service
