#pragma once

// Image sources: where a request's image comes from (the request body, a file
// below the mounted directory, a remote URL). What they share: the interface,
// the set of sources the service owns (each kind registers its factory in it,
// and its instances are built once at start-up), the choice of a request's
// source, the bounded stream reader, and
// the source information a source leaves for the image controller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "operations/error.h"
#include "operations/request.h"

namespace tessarind::sources {

using operations::BodyReader;
using operations::Expected;
using operations::Failure;
using operations::Origin;
using operations::Request;
using operations::SourceInfo;

// A source kind: "payload", "fs" or "http".
using ImageSourceType = std::string;
inline const ImageSourceType ImageSourceTypeBody = "payload";
inline const ImageSourceType ImageSourceTypeFileSystem = "fs";
inline const ImageSourceType ImageSourceTypeHTTP = "http";

// The configuration one source receives, its own copy.
struct SourceConfig {
  bool AuthForwarding = false;
  bool EnableURLSource = false;
  std::string Authorization;
  std::string MountPath;
  ImageSourceType Type;
  std::vector<std::string> ForwardHeaders;
  std::vector<Origin> AllowedOrigins;
  std::int64_t MaxAllowedSize = 0;  // bytes; 0 or less: no limit
};

// An image source. Shared by every request: GetImage and Matches are called
// concurrently.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // The image bytes for the request.
  virtual Expected<std::string> GetImage(Request& r) = 0;
  // Whether this source serves the request.
  virtual bool Matches(const Request& r) const = 0;
};

using ImageSourceFactoryFunction = std::function<std::unique_ptr<ImageSource>(SourceConfig config)>;

// The image sources of one service: the factories of the kinds, in the order
// they registered, and the instances built from them at start-up. Filled
// before serving and read without locks afterwards.
class ImageSources {
 public:
  // Stores the factory of a kind; a second registration of a kind replaces
  // the first and keeps its place.
  void RegisterSource(const ImageSourceType& type, ImageSourceFactoryFunction factory);
  // Builds one source of every registered kind, each with its own copy of
  // `base` with Type set to the kind, replacing any built before.
  void LoadSources(const SourceConfig& base);
  // The first source, in the order of registration, that serves the request;
  // null for none.
  ImageSource* MatchSource(const Request& r) const;
  // The instance of a kind, or null.
  ImageSource* SourceOf(const ImageSourceType& type) const;

 private:
  struct Kind {
    ImageSourceType type;
    ImageSourceFactoryFunction factory;
    std::unique_ptr<ImageSource> source;
  };
  std::vector<Kind> kinds_;
};

// Reads the whole stream. With a limit above 0: a declared length above it
// fails at once; at most limit + 1 bytes are read; more than the limit fails.
// Both failures are ErrImageSizeExceeded ("image size exceeds the maximum of
// <limit> bytes[: <hint> bytes]"). A read error is returned as it is.
Expected<std::string> readAll(const BodyReader& body, std::int64_t hint, std::int64_t limit);
// The failure of a body longer than `limit` bytes: "image size exceeds the
// maximum of <limit> bytes" (ErrImageSizeExceeded).
Failure sizeExceeded(std::int64_t limit);

// Attaches a new, empty record to the request (it lives in `storage`, which
// must outlive the request's use) and gives it.
SourceInfo* withSourceInfo(Request& r, SourceInfo& storage);
// Record the file's or the remote modification time and Cache-Control; do
// nothing without a record, for the zero time or an empty text.
void setSourceModified(Request* r, std::chrono::system_clock::time_point t);
void setSourceCacheControl(Request* r, std::string_view value);

}  // namespace tessarind::sources
