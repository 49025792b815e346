/*
 * Lexical path handling. cleanPath splits on slashes and rebuilds the path from a stack of
 * elements, while joinPath and routePattern concatenate their inputs before handing the result to
 * it. escapePath percent-encodes byte by byte against a caller-chosen set of kept characters. No
 * file system is consulted.
 */
#include "operations/url_path.h"

#include <vector>

namespace tessarind::operations {

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." pops the previous element unless that is itself ".."; "a/../../b" cleans to "../b",
      // while at the root "/../x" drops it and gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // The output is empty only for a relative path with no elements left; a rooted one keeps "/".
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string joined;
  for (const std::string_view part : {a, b}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // When both parts are empty the result is "", not the "." that cleanPath would give.
  return joined.empty() ? std::string() : cleanPath(joined);
}

bool isPathChar(char c, std::string_view keep) noexcept {
  const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
  return unreserved || keep.find(c) != std::string_view::npos;
}

std::string escapePath(std::string_view path, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    if (isPathChar(c, keep)) {
      out += c;
    } else {
      // Non-ASCII bytes are escaped one at a time, and the unsigned conversion keeps the table
      // index in range; a space becomes %20.
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string routePattern(std::string_view prefix, std::string_view route) {
  std::string joined;
  if (prefix.empty()) {
    joined = std::string(route);
  } else if (route.empty()) {
    joined = std::string(prefix);
  } else {
    joined = std::string(prefix) + "/" + std::string(route);
  }
  // An empty join becomes "/", and "api" joined with "x" gives "/api/x".
  if (joined.empty() || joined.front() != '/') joined.insert(joined.begin(), '/');
  return cleanPath(joined);
}

}  // namespace tessarind::operations
