/*
 * Gives ImageURL value semantics over a heap-held parsed form, and looks at URL text directly:
 * whether it parses as http(s), and where a password sits in it.
 */
#include "sources/image_url.h"

#include <algorithm>
#include <utility>

#include "sources/remote_url.h"

namespace tessarind::sources {

ImageURL::ImageURL() noexcept = default;
ImageURL::ImageURL(Parsed parsed) : parsed_(std::make_unique<Parsed>(std::move(parsed))) {}
// A copy parses nothing again: it duplicates the parsed form, or stays empty.
ImageURL::ImageURL(const ImageURL& other)
    : parsed_(other.parsed_ ? std::make_unique<Parsed>(*other.parsed_) : nullptr) {}
ImageURL::ImageURL(ImageURL&& other) noexcept = default;
ImageURL& ImageURL::operator=(const ImageURL& other) {
  // The temporary copy is built first and then moved in.
  if (this != &other) *this = ImageURL(other);
  return *this;
}
ImageURL& ImageURL::operator=(ImageURL&& other) noexcept = default;
ImageURL::~ImageURL() = default;

std::string_view ImageURL::text() const noexcept {
  const boost::urls::url& u = parsed().url;
  return std::string_view(u.buffer().data(), u.buffer().size());
}

const ImageURL::Parsed& ImageURL::parsed() const noexcept {
  // An empty ImageURL reads as a default Parsed, so text() and parsed() need no null check by
  // callers.
  static const Parsed kEmpty{};
  return parsed_ ? *parsed_ : kEmpty;
}

bool isHTTPURL(std::string_view text) {
  const auto u = parseImageURL(text);
  return u && (u->scheme() == "http" || u->scheme() == "https");
}

std::optional<std::pair<std::size_t, std::size_t>> passwordSpan(std::string_view url) {
  // The authority follows "//", after a scheme or at the start.
  std::size_t start = url.find("//");
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view before = url.substr(0, start);
  if (!before.empty() &&
      (before.back() != ':' || before.find_first_of("/?#") != std::string_view::npos))
    return std::nullopt;
  start += 2;
  const std::size_t end = std::min(url.find_first_of("/?#\\", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{start + colon + 1, at - colon - 1};
}

}  // namespace tessarind::sources
