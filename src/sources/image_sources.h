#pragma once

// The image sources of one service, each of its own kind: the request body,
// the files below the mount and remote URLs. Built once from the
// configuration, before serving, and read without locks afterwards.

#include <memory>

#include "sources/body_source.h"
#include "sources/fs_source.h"
#include "sources/http_client.h"
#include "sources/http_source.h"
#include "sources/source.h"

namespace tessarind::sources {

class ImageSources {
 public:
  // No source at all: no request is served, and every watermark overlay is
  // refused.
  ImageSources() = default;
  // The three sources, each with its own copy of `config`; the remote one
  // fetches with a client of its own.
  explicit ImageSources(const SourceConfig& config);
  // The same, the remote one fetching with `client`, which must outlive the
  // sources.
  ImageSources(const SourceConfig& config, const HTTPClient& client);

  // The source that serves the request, asked in this order: the body, a
  // file below the mount, a remote URL; null for none. A source that is
  // configured off still matches: it refuses the request itself.
  ImageSource* match(const Request& r) const;

  // Each kind's source; null for an empty set.
  const BodyImageSource* body() const noexcept { return body_.get(); }
  const FileSystemImageSource* files() const noexcept { return files_.get(); }
  const HTTPImageSource* remote() const noexcept { return remote_.get(); }

 private:
  std::unique_ptr<BodyImageSource> body_;
  std::unique_ptr<FileSystemImageSource> files_;
  std::unique_ptr<HTTPImageSource> remote_;
};

}  // namespace tessarind::sources
