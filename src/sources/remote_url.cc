#include "sources/remote_url.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "operations/query.h"
#include "operations/text.h"

namespace tessarind::sources {

using operations::asciiLower;
using operations::ErrBadImageURL;
using operations::Fail;
using operations::ParseQuery;

namespace {

bool isControl(unsigned char c) noexcept { return c < 0x20 || c == 0x7f; }

// Characters no part of a URL holds as they are; a lenient parser takes them
// and escapes them when it writes the URL.
bool needsEscape(unsigned char c) noexcept {
  return c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
         c == '`' || c == '{' || c == '|' || c == '}';
}

std::string escapeLoose(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!needsEscape(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

// The segment with every "%2e" read as "."; only "." and ".." matter.
bool isDots(std::string_view seg, std::size_t dots) {
  std::size_t n = 0;
  while (!seg.empty()) {
    if (seg.front() == '.') {
      seg.remove_prefix(1);
    } else if (seg.size() >= 3 && seg[0] == '%' && seg[1] == '2' &&
               (seg[2] == 'e' || seg[2] == 'E')) {
      seg.remove_prefix(3);
    } else {
      return false;
    }
    if (++n > dots) return false;
  }
  return n == dots;
}

bool startsWith(std::string_view s, std::string_view prefix) noexcept {
  return s.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view s, std::string_view suffix) noexcept {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool originMatches(const Origin& o, std::string_view host, std::string_view path) {
  if (!startsWith(path, o.Path)) return false;
  if (o.Host == host) return true;
  if (o.Host.size() < 2 || !startsWith(o.Host, "*.")) return false;
  const std::string_view rest = std::string_view(o.Host).substr(2);
  return host == rest || (host.size() > rest.size() && endsWith(host, rest) &&
                          host[host.size() - rest.size() - 1] == '.');
}

}  // namespace

Expected<boost::urls::url> parseImageURL(std::string_view text) {
  for (const char c : text)
    if (isControl(static_cast<unsigned char>(c))) return Fail(ErrBadImageURL());
  const std::string escaped = escapeLoose(text);
  const auto parsed = boost::urls::parse_uri_reference(escaped);
  if (!parsed) return Fail(ErrBadImageURL());
  // After an authority the path is empty or begins with "/"; the parser reads
  // "http://h:x/a.jpg" as host "h", an empty port and the path "x/a.jpg".
  if (parsed->has_authority() && !parsed->encoded_path().empty() &&
      parsed->encoded_path().front() != '/')
    return Fail(ErrBadImageURL());
  boost::urls::url u(*parsed);
  if (u.has_scheme()) {
    u.set_scheme(asciiLower(u.scheme()));
  }
  const std::string path = removeDotSegments(u.encoded_path());
  if (path != u.encoded_path()) u.set_encoded_path(path);
  return u;
}

Expected<boost::urls::url> parseURL(const Request& r) {
  const auto params = ParseQuery(r.rawQuery);
  const auto it = params.find("url");
  return parseImageURL(it == params.end() || it->second.empty() ? std::string_view()
                                                                : it->second.front());
}

std::string removeDotSegments(std::string_view encodedPath) {
  if (!startsWith(encodedPath, "/")) return std::string(encodedPath);
  std::vector<std::string_view> out;
  bool trailingSlash = false;
  std::string_view rest = encodedPath.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    trailingSlash = false;
    if (isDots(seg, 1)) {
      trailingSlash = last;
    } else if (isDots(seg, 2)) {
      if (!out.empty()) out.pop_back();
      trailingSlash = last;
    } else {
      out.push_back(seg);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string path;
  path.reserve(encodedPath.size());
  for (const auto seg : out) {
    path.push_back('/');
    path.append(seg);
  }
  if (trailingSlash || path.empty()) path.push_back('/');
  return path;
}

bool shouldRestrictOrigin(const boost::urls::url_view& u, const std::vector<Origin>& origins) {
  if (origins.empty()) return false;
  const std::string_view host = u.encoded_host_and_port();
  // The path must be inside the origin's path however the origin server reads
  // it: as sent, and decoded with "\\" as "/" and cleaned again (a server may
  // decode "%2F" before it resolves "..": "/img/..%2Fprivate.jpg").
  const std::string path = u.path();
  std::string decoded = path;
  std::replace(decoded.begin(), decoded.end(), '\\', '/');
  decoded = removeDotSegments(decoded);
  for (const auto& o : origins)
    if (originMatches(o, host, path) && originMatches(o, host, decoded)) return false;
  return true;
}

Failure originNotAllowed(const boost::urls::url_view& u) {
  return Failure::Plain("not allowed remote URL origin: " + std::string(u.encoded_host_and_port()) +
                        u.path());
}

std::string redirectNotAllowed(const boost::urls::url_view& u) {
  return "not allowed remote URL origin of the redirect: " +
         std::string(u.encoded_host_and_port()) + u.path();
}

std::optional<std::string> unfetchableReason(const boost::urls::url_view& u) {
  const std::string_view scheme = u.scheme();
  if (scheme != "http" && scheme != "https")
    return "unsupported protocol scheme \"" + std::string(scheme) + "\"";
  if (u.host_type() == boost::urls::host_type::none || u.encoded_host().empty())
    return "no Host in request URL";
  if (u.host_type() == boost::urls::host_type::ipvfuture) return "unsupported host";
  if (u.has_port() && !u.port().empty()) {
    const std::string_view port = u.port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return "invalid port \"" + std::string(port) + "\"";
  }
  return std::nullopt;
}

std::string redactedURL(const boost::urls::url_view& u) {
  if (!u.has_password()) return std::string(u.buffer());
  boost::urls::url copy(u);
  copy.set_encoded_password("xxxxx");
  return std::string(copy.buffer());
}

std::string clientError(std::string_view method, const boost::urls::url_view& u,
                        std::string_view reason) {
  const std::string_view verb = method == "HEAD" ? "Head" : method == "GET" ? "Get" : method;
  return std::string(verb) + " \"" + redactedURL(u) + "\": " + std::string(reason);
}

}  // namespace tessarind::sources
