#include "service/application/option_checks.h"

#include <sys/stat.h>

#include <boost/url/parse.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "imaging/load.h"
#include "operations/text.h"

namespace tessarind::service {
namespace {

constexpr std::int64_t kMaxCacheTTL = 31556926;  // 365.2422 days
constexpr std::size_t kMinSignatureKey = 32;

}  // namespace

std::string checkMountDirectory(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return "error while mounting directory: stat " + path + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "mount path is not a directory: " + path;
  if (path == "/") return "cannot mount root directory for security reasons";
  return "";
}

std::string checkHTTPCacheTTL(std::int64_t ttl) {
  if (ttl < 0 || ttl > kMaxCacheTTL)
    return "The -http-cache-ttl flag only accepts a value from 0 to 31556926";
  return "";
}

std::string checkTLSFlags(const std::string& certfile, const std::string& keyfile) {
  if (certfile.empty() != keyfile.empty()) return "TLS needs both -certfile and -keyfile";
  return "";
}

std::string checkURLSignatureKey(const std::string& key) {
  if (key.empty()) return "URL signature key is required";
  if (key.size() < kMinSignatureKey) return "URL signature key must be a minimum of 32 characters";
  return "";
}

tl::expected<std::string, std::string> loadPlaceholder(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return tl::unexpected("cannot start the server: open " + path + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return tl::unexpected("cannot start the server: read " + path + ": " + std::strerror(errno));
  if (imaging::DetermineType(bytes) == imaging::ImageType::UnknownType)
    return tl::unexpected(std::string("Placeholder image type is not supported"));
  return bytes;
}

std::vector<std::string> parseForwardHeaders(std::string_view text) {
  std::vector<std::string> headers;
  if (text.empty()) return headers;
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
  o.AdaptConcurrency = f.Int("vips-concurrency") <= 0;
  o.ForwardCacheControl = f.Bool("forward-cache-control");
  return o;
}

}  // namespace tessarind::service
