#pragma once

// The "url" of a remote image: parsed, with its dot segments removed so that
// the origin check sees the path that is fetched; the allowed-origin check;
// what the HTTP client refuses before connecting; and the URL as messages show
// it, without its password. The parsed form of an ImageURL (image_url.h),
// and the way between the two. It names Boost.URL, which stays the image
// sources' own: their files and tests include it, the service does not.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "operations/error.h"
#include "operations/request.h"
#include "sources/image_url.h"

namespace tessarind::sources {

using operations::Expected;
using operations::Failure;
using operations::Origin;
using operations::Request;

// What an ImageURL holds.
struct ImageURL::Parsed {
  boost::urls::url url;
};
// The parsed URL an ImageURL holds.
inline const boost::urls::url& parsedURL(const ImageURL& u) noexcept { return u.parsed().url; }
// An ImageURL holding `u`.
inline ImageURL imageURL(boost::urls::url u) { return ImageURL(ImageURL::Parsed{std::move(u)}); }

// Parses `text` as a URL reference (relative references and any scheme
// parse). ASCII control characters (NUL, CR, LF, ...) fail; spaces, bytes
// above 0x7F and the other characters a URL may not hold as they are are
// percent-encoded first. The scheme is lower-cased and the path's dot
// segments are removed (removeDotSegments). Failure: ErrBadImageURL.
Expected<boost::urls::url> parseImageURL(std::string_view text);

// The request's first "url" query value, parsed with parseImageURL.
Expected<boost::urls::url> parseURL(const Request& r);

// Removes the "." and ".." segments of an encoded absolute path, as URL
// resolution does: "/a/./b/../c" is "/a/c", a ".." at the root goes, and a
// path ending in a dot segment keeps its final "/". "%2e" and "%2E" read as
// "." (".%2e" is ".."). A path that does not begin with "/" is returned as
// it is.
std::string removeDotSegments(std::string_view encodedPath);

// True when no allowed origin matches the URL. An empty list allows every
// URL. An origin matches when its host (with its port, byte for byte) is the
// URL's, or, for a host "*.rest", when the URL's host is "rest" or ends in
// ".rest"; and the URL's decoded path begins with the origin's path, both as
// it is and with "\\" read as "/" and its dot segments removed once more (as
// a server that decodes "%2F" first reads it). Scheme,
// user information, query and fragment play no part.
bool shouldRestrictOrigin(const boost::urls::url_view& u, const std::vector<Origin>& origins);

// The refusals of a URL's origin, naming its host (with its port) and
// decoded path: "not allowed remote URL origin: <host><path>" for the URL
// asked for, a plain error;
Failure originNotAllowed(const boost::urls::url_view& u);
// "not allowed remote URL origin of the redirect: <host><path>" for the
// target of a redirect, the text the HTTP client fails with.
std::string redirectNotAllowed(const boost::urls::url_view& u);

// Why the HTTP client refuses the URL before connecting, or nullopt: a scheme
// other than http or https ("unsupported protocol scheme \"ftp\""), no host
// ("no Host in request URL"), a port outside 1..65535 ("invalid port
// \"70000\""), a host the client cannot address ("unsupported host").
std::optional<std::string> unfetchableReason(const boost::urls::url_view& u);

// The URL as text with a password replaced by "xxxxx"
// ("http://user:xxxxx@host/a.jpg"); a URL without one as it is.
std::string redactedURL(const boost::urls::url_view& u);

// The HTTP client's error for one exchange: `Get "<redacted URL>": <reason>`
// (`method` "GET" or "HEAD" written as "Get" or "Head").
std::string clientError(std::string_view method, const boost::urls::url_view& u,
                        std::string_view reason);

}  // namespace tessarind::sources
