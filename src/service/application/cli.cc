/*
 * Turns the process arguments and environment into a command outcome: help, version, an error
 * message, or a run with typed option values. kOptions drives every step. Description registers
 * each entry with Boost.Program_options, and ParseCommand resolves each option from the command
 * line, then from its environment variables in order, then from its written default. HelpText
 * prints the same table. The resolved values go into a Flags map keyed by option name, whose typed
 * getters expect the kind the table gives.
 */
#include "service/application/cli.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "operations/scalar.h"

namespace po = boost::program_options;

namespace tessarind::service {
namespace {

// The value kinds, each stored as its own alternative of Flags::Value.
enum class Kind { kString, kInt, kFloat, kBool };

struct OptionSpec {
  std::string_view name;
  Kind kind;
  // Parsed by FromText when neither flag nor variable is set, so it must be valid text for the
  // option's kind.
  std::string_view fallback;  // the default, written as on the command line
  std::string_view help;
  // The variables tried after the derived TESSARIND_ name, in this order.
  std::initializer_list<std::string_view> extra_env;
};

// The options in the order the command defines them (and the help lists them).
// clang-format off
const OptionSpec kOptions[] = {
  {"a", Kind::kString, "", "Bind address [default: *]", {"TESSARIND_ADDRESS"}},
  {"p", Kind::kInt, "8088", "Port to listen", {"TESSARIND_PORT", "PORT"}},
  {"unix-socket", Kind::kString, "", "Listen on this Unix socket instead of the address and port", {}},
  {"path-prefix", Kind::kString, "/", "Url path prefix to listen to", {}},
  {"cors", Kind::kBool, "false", "Enable CORS support", {}},
  {"gzip", Kind::kBool, "false", "Enable gzip compression (deprecated)", {}},
  {"disable-endpoints", Kind::kString, "", "Comma separated endpoints to disable, index is the root endpoint with the versions. E.g: form,crop,rotate,health,index", {}},
  {"key", Kind::kString, "", "Define API key for authorization", {}},
  {"mount", Kind::kString, "", "Mount server local directory", {}},
  {"http-cache-ttl", Kind::kInt, "-1", "The TTL in seconds. Adds caching headers to locally served files", {}},
  {"http-read-timeout", Kind::kInt, "60", "HTTP read timeout in seconds", {}},
  {"http-write-timeout", Kind::kInt, "60", "HTTP write timeout in seconds", {}},
  {"enable-url-source", Kind::kBool, "false", "Enable remote HTTP URL image source processing", {}},
  {"enable-placeholder", Kind::kBool, "false", "Enable image response placeholder to be used in case of error", {}},
  {"enable-auth-forwarding", Kind::kBool, "false", "Forwards X-Forward-Authorization or Authorization header to the image source server. -enable-url-source flag must be defined. Tip: secure your server from public access to prevent attack vectors", {}},
  {"forward-cache-control", Kind::kBool, "false", "Pass the Cache-Control header of remote images on, unless -http-cache-ttl is set", {}},
  {"forward-headers", Kind::kString, "", "Forwards custom headers to the image source server. -enable-url-source flag must be defined", {}},
  {"enable-url-signature", Kind::kBool, "false", "Enable URL signature (URL-safe Base64-encoded HMAC digest)", {}},
  {"url-signature-key", Kind::kString, "", "The URL signature key (32 characters minimum)", {"URL_SIGNATURE_KEY"}},
  {"allowed-origins", Kind::kString, "", "Restrict remote image source processing to certain origins (separated by commas). Note: Origins are validated against host *AND* path", {}},
  {"max-allowed-size", Kind::kInt, "0", "Restrict maximum size of uploaded and remote images (in bytes)", {}},
  {"max-allowed-resolution", Kind::kFloat, "18.0", "Restrict maximum resolution of the image (in megapixels)", {}},
  {"certfile", Kind::kString, "", "TLS certificate file path, with -keyfile; changed files are loaded again", {}},
  {"keyfile", Kind::kString, "", "TLS private key file path, with -certfile", {}},
  {"authorization", Kind::kString, "", "Defines a constant Authorization header value passed to all the image source servers. -enable-url-source flag must be defined. This overwrites authorization headers forwarding behavior via X-Forward-Authorization", {}},
  {"placeholder", Kind::kString, "", "Image path to image custom placeholder to be used in case of error. Recommended minimum image size is: 1200x1200", {}},
  {"placeholder-status", Kind::kInt, "0", "HTTP status returned when use -placeholder flag", {}},
  {"concurrency", Kind::kInt, "0", "Throttle concurrency limit per second [default: disabled]", {}},
  {"burst", Kind::kInt, "100", "Throttle burst max cache size", {}},
  {"mrelease", Kind::kInt, "30", "OS memory release interval in seconds", {}},
  {"cpus", Kind::kInt, "0", "Number of used cpu cores [default: all cores available to the container]", {}},
  {"log-level", Kind::kString, "info", "Log the requests from this level: debug, info, warning or error. Errors are the status codes from 500, warnings from 400, successful /health requests are debug", {"LOG_LEVEL"}},
  {"log-format", Kind::kString, "common", "Log format: common (Apache-compatible), text (logfmt) or json", {}},
  {"enable-metrics", Kind::kBool, "false", "Serve Prometheus metrics at /metrics", {}},
  {"return-size", Kind::kBool, "false", "Return the image size with Image-Width and Image-Height HTTP headers", {}},
  {"vips-concurrency", Kind::kInt, "0", "Number of threads libvips uses per operation, 0 adapts it to the requests: the CPUs divided by the image requests in flight", {"VIPS_CONCURRENCY"}},
  {"vips-cache-size", Kind::kInt, "0", "Number of operations libvips caches, 0 disables the cache", {}},
  {"vips-cache-mem", Kind::kInt, "0", "Maximum memory of the libvips cache in MiB", {}},
};
// clang-format on

const std::vector<std::string> kLogFormats = {"common", "text", "json"};

// Printed under USAGE by HelpText, with each non-empty line indented by three spaces.
constexpr std::string_view kUsage[] = {
    "tessarind [options]",
    "",
    "Examples:",
    "  tessarind -p 80",
    "  tessarind -cors",
    "  tessarind -concurrency 10",
    "  tessarind -path-prefix /api/v1",
    "  tessarind -enable-url-source",
    "  tessarind -disable-endpoints form,health,crop,rotate",
    "  tessarind -enable-url-source -allowed-origins http://localhost,http://images.example.com",
    "  tessarind -enable-url-source -enable-auth-forwarding",
    "  tessarind -enable-url-source -authorization \"Basic Xh7PqTn3KvLw==\"",
    "  tessarind -enable-placeholder",
    "  tessarind -enable-url-source -placeholder ./placeholder.jpg",
    "  tessarind -enable-url-signature -url-signature-key 9c02d7a3e51b6f08c4d2a7e93b10f6c5",
    "  tessarind -enable-url-source -forward-headers X-Custom,X-Token",
    "  tessarind -unix-socket /run/tessarind/tessarind.sock",
    "  tessarind -enable-metrics -log-format json",
    "",
    "Every option can be set by the environment variable TESSARIND_<OPTION> as",
    "well, e.g. TESSARIND_ENABLE_URL_SOURCE=true. Options given on the command line",
    "take precedence.",
};

std::optional<std::int64_t> ParseInt(std::string_view s) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is stripped first.
  // Trailing text, an empty string or a value beyond 64 bits gives nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  // In its general format, from_chars reads no hexadecimal prefix, and a value beyond the double
  // range such as "1e400" gives nullopt.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A value read from the environment, parsed as the option's kind.
std::optional<Flags::Value> FromText(Kind kind, const std::string& text) {
  switch (kind) {
    case Kind::kString: return Flags::Value(text);
    case Kind::kInt:
      if (auto v = ParseInt(text)) return Flags::Value(*v);
      return std::nullopt;
    case Kind::kFloat:
      if (auto v = ParseFloat(text)) return Flags::Value(*v);
      return std::nullopt;
    case Kind::kBool:
      if (text.empty()) return Flags::Value(false);  // an empty variable is false
      if (auto v = operations::parseBoolWord(text)) return Flags::Value(*v);
      return std::nullopt;
  }
  return std::nullopt;
}

po::options_description Description() {
  po::options_description d;
  auto add = d.add_options();
  for (const auto& o : kOptions) {
    const std::string name(o.name);
    switch (o.kind) {
      case Kind::kString: add(name.c_str(), po::value<std::string>(), ""); break;
      // Boost converts int and float texts itself and throws on bad input; ParseCommand turns that
      // into an error outcome.
      case Kind::kInt: add(name.c_str(), po::value<std::int64_t>(), ""); break;
      case Kind::kFloat: add(name.c_str(), po::value<double>(), ""); break;
      case Kind::kBool:
        // Bools are taken as strings so the text can be checked by parseBoolWord. With the
        // implicit value, a bare "-cors" stores "true", while "-cors=false" stores the given text.
        add(name.c_str(), po::value<std::string>()->implicit_value("true"), "");
        break;
    }
  }
  add("help,h", "");
  add("version,v", "");
  return d;
}

}  // namespace

const Flags::Value& Flags::Get(std::string_view name) const {
  const auto it = values_.find(name);
  // ParseCommand stores every kOptions name, so this throws only for a name the table does not
  // define.
  if (it == values_.end()) throw std::logic_error("no option named " + std::string(name));
  return it->second;
}

// A getter of the wrong kind throws std::bad_variant_access from std::get.
std::string Flags::String(std::string_view name) const { return std::get<std::string>(Get(name)); }
std::int64_t Flags::Int(std::string_view name) const { return std::get<std::int64_t>(Get(name)); }
double Flags::Float(std::string_view name) const { return std::get<double>(Get(name)); }
bool Flags::Bool(std::string_view name) const { return std::get<bool>(Get(name)); }

Environment ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    // The variable is read at each call, so the lookup sees the environment as it is at that
    // moment.
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::vector<std::string> env(std::string_view option, std::vector<std::string> extra) {
  std::string derived = "TESSARIND_";
  for (const char c : option)
    derived.push_back(c == '-' ? '_'
                               : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // The derived name goes first, so it wins over the extra variables: "p" gives TESSARIND_P, then
  // TESSARIND_PORT and PORT.
  extra.insert(extra.begin(), std::move(derived));
  return extra;
}

std::optional<std::string> oneOf(const std::vector<std::string>& allowed, std::string_view value) {
  // Returns nullopt when the value is allowed; otherwise returns a message listing the allowed
  // values joined by commas.
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return std::nullopt;
  std::string joined;
  for (const auto& a : allowed) joined += (joined.empty() ? "" : ", ") + a;
  return "must be one of " + joined;
}

Command ParseCommand(const std::vector<std::string>& args, const Environment& environment) {
  po::variables_map vm;
  try {
    // allow_long_disguise lets a single dash carry a long name, as in "-enable-url-source".
    // Removing allow_guessing stops an abbreviation such as "-enable" from matching a longer
    // option.
    const auto style =
        (po::command_line_style::default_style | po::command_line_style::allow_long_disguise) &
        ~po::command_line_style::allow_guessing;
    // The first argument is the program name, not an option.
    std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    po::store(po::command_line_parser(rest).options(Description()).style(style).run(), vm);
  } catch (const std::exception& e) {
    // Unknown options, and values Boost cannot convert to the option's type, end here.
    return {Command::Outcome::kError, std::nullopt, e.what()};
  }
  // Help is checked before version, and both return before any environment variable is read.
  if (vm.count("help")) return {Command::Outcome::kHelp, std::nullopt, HelpText()};
  if (vm.count("version"))
    return {Command::Outcome::kVersion, std::nullopt, std::string(Version()) + "\n"};

  std::map<std::string, Flags::Value, std::less<>> values;
  for (const auto& o : kOptions) {
    const std::string name(o.name);
    std::optional<Flags::Value> value;
    std::string source = "-" + name;
    if (vm.count(name)) {
      if (o.kind == Kind::kBool) {
        // Unlike a variable, an empty value on the command line ("-cors=") is refused.
        const auto b = operations::parseBoolWord(vm[name].as<std::string>());
        if (!b) {
          return {Command::Outcome::kError, std::nullopt,
                  "invalid boolean value \"" + vm[name].as<std::string>() + "\" for flag -" + name};
        }
        value = *b;
      } else if (o.kind == Kind::kString) {
        value = vm[name].as<std::string>();
      } else if (o.kind == Kind::kInt) {
        value = vm[name].as<std::int64_t>();
      } else {
        value = vm[name].as<double>();
      }
    } else {
      std::vector<std::string> extra(o.extra_env.begin(), o.extra_env.end());
      for (const auto& var : env(o.name, std::move(extra))) {
        const auto text = environment(var);
        if (!text) continue;
        // Variables are tried in the order env gives, and the first one set decides. An empty int
        // or float variable counts as unset, but an empty string variable sets "" and stops the
        // search.
        if (text->empty() && (o.kind == Kind::kInt || o.kind == Kind::kFloat)) continue;
        value = FromText(o.kind, *text);
        // A set variable whose text does not parse is an error naming that variable; the search
        // does not fall through to the next one.
        if (!value) {
          return {Command::Outcome::kError, std::nullopt,
                  "could not parse \"" + *text + "\" as " +
                      (o.kind == Kind::kBool  ? "bool"
                       : o.kind == Kind::kInt ? "int"
                                              : "float") +
                      " value from env var " + var + " for flag " + name};
        }
        source = var;
        break;
      }
      if (!value) {
        // With no flag and no usable variable, the written default is parsed; every default in the
        // table parses for its kind.
        value = FromText(o.kind, std::string(o.fallback));
        source.clear();  // the default is not checked
      }
    }
    if (o.name == "log-format" && !source.empty()) {
      // An unknown format given by flag or variable is an error that names the value.
      if (auto problem = oneOf(kLogFormats, std::get<std::string>(*value))) {
        return {Command::Outcome::kError, std::nullopt,
                "invalid value \"" + std::get<std::string>(*value) +
                    "\" for flag -log-format: " + *problem};
      }
    }
    values.emplace(name, std::move(*value));
  }
  return {Command::Outcome::kRun, Flags(std::move(values)), ""};
}

std::string HelpText() {
  std::ostringstream out;
  out << "NAME:\n   tessarind - Fast HTTP microservice for high-level image processing\n\nUSAGE:\n";
  for (const auto line : kUsage) out << (line.empty() ? "" : "   ") << line << "\n";
  out << "\nVERSION:\n   " << Version() << "\n\nOPTIONS:\n";
  for (const auto& o : kOptions) {
    std::string left = "-" + std::string(o.name) + (o.kind == Kind::kBool ? "" : " value");
    // Pads the left column to 28 characters, or uses one space when it is longer: "-p value" is 8
    // characters long and gets 20 spaces.
    out << "   " << left << std::string(left.size() < 28 ? 28 - left.size() : 1, ' ') << o.help;
    // Bool options and options with empty defaults show no default.
    if (o.kind != Kind::kBool && !o.fallback.empty()) out << " (default: " << o.fallback << ")";
    std::vector<std::string> extra(o.extra_env.begin(), o.extra_env.end());
    std::string vars;
    // Lists each variable with a dollar sign, as "[$TESSARIND_P, $TESSARIND_PORT, $PORT]" for the
    // port.
    for (const auto& v : env(o.name, std::move(extra))) vars += (vars.empty() ? "$" : ", $") + v;
    out << " [" << vars << "]\n";
  }
  out << "   -help, -h                   show help\n";
  out << "   -version, -v                print the version\n";
  return out.str();
}

}  // namespace tessarind::service
