#pragma once

// The "tessarind" command: its 38 options with their defaults, help texts and
// environment variables, the help and version output, and ServerOptions, the
// whole configuration that start-up fills from the resolved options.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "operations/request.h"
#include "operations/version.h"

namespace tessarind::service {

using operations::Version;

using operations::kVipsVersion;

// An origin of -allowed-origins (parsed at start-up).
using operations::Origin;

// The disabled endpoint names, lower case; the root endpoint is "index".
using Endpoints = std::vector<std::string>;

// The whole configuration, filled once at start-up and passed by value.
struct ServerOptions {
  std::int64_t Port = 8088;                 // -p
  std::int64_t Burst = 100;                 // -burst
  std::int64_t Concurrency = 0;             // -concurrency: throttle limit per second; 0 off
  std::int64_t HTTPCacheTTL = -1;           // -http-cache-ttl, seconds; -1 off
  std::int64_t HTTPReadTimeout = 60;        // -http-read-timeout, seconds; 0 or less: none
  std::int64_t HTTPWriteTimeout = 60;       // -http-write-timeout, seconds; 0 or less: none
  std::int64_t MaxAllowedSize = 0;          // -max-allowed-size, bytes; 0 no limit
  double MaxAllowedPixels = 18.0;           // -max-allowed-resolution, megapixels
  bool CORS = false;                        // -cors
  bool Gzip = false;                        // never set
  bool AuthForwarding = false;              // -enable-auth-forwarding
  bool EnableURLSource = false;             // -enable-url-source
  bool EnablePlaceholder = false;           // -enable-placeholder
  bool EnableURLSignature = false;          // -enable-url-signature
  std::string URLSignatureKey;              // -url-signature-key
  std::string Address;                      // -a; empty: every interface
  std::string PathPrefix = "/";             // -path-prefix
  std::string APIKey;                       // -key; empty: no key check
  std::string Mount;                        // -mount; empty: no mounted directory
  std::string CertFile;                     // -certfile
  std::string KeyFile;                      // -keyfile
  std::string Authorization;                // -authorization
  std::string Placeholder;                  // -placeholder (file path)
  std::int64_t PlaceholderStatus = 0;       // -placeholder-status; 0: the error's own status
  std::vector<std::string> ForwardHeaders;  // -forward-headers, split
  std::string PlaceholderImage;             // the placeholder's bytes (file or built-in)
  service::Endpoints Endpoints;             // -disable-endpoints, split
  std::vector<Origin> AllowedOrigins;       // -allowed-origins, parsed
  std::string LogLevel = "info";            // -log-level
  std::string LogFormat = "common";         // -log-format
  bool ReturnSize = false;                  // -return-size
  bool EnableMetrics = false;               // -enable-metrics
  std::string UnixSocket;                   // -unix-socket; empty: TCP
  bool ForwardCacheControl = false;         // -forward-cache-control
  bool AdaptConcurrency = true;             // -vips-concurrency 0 or below
};

// The values of the options as resolved from the command line, the
// environment and the defaults. Reading a name that is not an option, or as
// the wrong kind, throws std::logic_error (a programming error).
class Flags {
 public:
  using Value = std::variant<std::string, std::int64_t, double, bool>;
  explicit Flags(std::map<std::string, Value, std::less<>> values) : values_(std::move(values)) {}
  std::string String(std::string_view name) const;
  std::int64_t Int(std::string_view name) const;
  double Float(std::string_view name) const;
  bool Bool(std::string_view name) const;

 private:
  const Value& Get(std::string_view name) const;
  std::map<std::string, Value, std::less<>> values_;
};

// What running the command came to.
struct Command {
  enum class Outcome { kRun, kHelp, kVersion, kError };
  Outcome outcome = Outcome::kRun;
  std::optional<service::Flags> flags;  // for kRun
  std::string text;  // the help text (kHelp), the version line (kVersion), the error (kError)
};

// Looks an environment variable up; nullopt when it is not present.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
Environment ProcessEnvironment();

// Parses the arguments (argv[0] is the program) and resolves every option:
// the command line first, then its environment names in order (a present but
// empty variable is skipped for numbers, gives false for booleans and the
// empty text for strings), then the default. -help/-h and -version/-v end the
// run without running the action.
Command ParseCommand(const std::vector<std::string>& args, const Environment& env);

// The environment names of an option: "TESSARIND_" + the name upper-cased with
// "-" as "_", then its further names.
std::vector<std::string> env(std::string_view option, std::vector<std::string> extra);

// The value check of -log-format: "must be one of common, text, json".
std::optional<std::string> oneOf(const std::vector<std::string>& allowed, std::string_view value);

// The help screen.
std::string HelpText();

}  // namespace tessarind::service
