#pragma once

// Slash-separated paths as URLs carry them: cleaned lexically, joined, and
// percent-encoded. The route table, the controllers and the access log use
// these; so will any source that reads paths below a directory.

#include <string>
#include <string_view>

namespace tessarind::operations {

// Lexical cleaning: repeated slashes become one, "." elements go, an element
// followed by ".." goes with it (a ".." with nothing before it stays in a
// relative path and goes at the root), and the result has no trailing slash
// except the root. "" cleans to ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result; "" when both are
// empty.
std::string joinPath(std::string_view a, std::string_view b);

// The characters besides ASCII letters, digits and "-._~" that escapePath
// leaves as they are, one set for each kind of caller:
// every character a URL path may hold as it is (RFC 3986: the
// sub-delimiters, ":", "@" and "/"), as a redirect's Location carries it;
inline constexpr std::string_view kLocationPathChars = "/:@!$&'()*+,;=";
// the narrower set of the access log, which escapes "!'()*" too.
inline constexpr std::string_view kLogPathChars = "$&+,/:;=@";

// True when escapePath leaves `c` as it is: an ASCII letter, a digit, one of
// "-._~", or a character of `keep`.
bool isPathChar(char c, std::string_view keep) noexcept;

// `path` with every byte that is not a path character (isPathChar) written
// as %XX in upper-case hexadecimal.
std::string escapePath(std::string_view path, std::string_view keep);

// The pattern of a route under a prefix: both joined with "/" and cleaned
// lexically ("/" + "/resize" is "/resize", "/api/v1/" + "/" is "/api/v1").
// A prefix without a leading "/" is taken as rooted.
std::string routePattern(std::string_view prefix, std::string_view route);

}  // namespace tessarind::operations
