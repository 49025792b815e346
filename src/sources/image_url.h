#pragma once

// The URL of a remote image as the rest of the service sees it. `ImageURL`
// is one parsed and normalised (parseImageURL, remote_url.h): what the HTTP
// client is asked to fetch and reports as a response's last hop. Outside the
// image sources it is its text; its parsed form is theirs. Beside it, two
// looks at a URL given as text: is it one the remote source fetches, and
// where its password lies.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace tessarind::sources {

class ImageURL {
 public:
  // The parsed form; defined in remote_url.h, the image sources' own.
  struct Parsed;

  ImageURL() noexcept;  // empty, as a URL parsed from ""
  explicit ImageURL(Parsed parsed);
  ImageURL(const ImageURL& other);
  ImageURL(ImageURL&& other) noexcept;  // leaves `other` empty
  ImageURL& operator=(const ImageURL& other);
  ImageURL& operator=(ImageURL&& other) noexcept;
  ~ImageURL();

  // The URL as text, as parsed and normalised (its fragment kept).
  std::string_view text() const noexcept;
  const Parsed& parsed() const noexcept;

 private:
  std::unique_ptr<Parsed> parsed_;  // null when empty
};

// True when the text parses (parseImageURL) as an http or https URL.
bool isHTTPURL(std::string_view text);

// Where the password of a URL given as text lies: the offset and length of
// what follows the first ":" of the user information ("user:pass@"), which
// is what redactedURL replaces; nullopt for a URL without one. Works on any
// text, parsable or not, so that a log can hide it whatever else is wrong.
std::optional<std::pair<std::size_t, std::size_t>> passwordSpan(std::string_view url);

}  // namespace tessarind::sources
