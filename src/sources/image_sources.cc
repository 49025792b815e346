/*
 * Builds the service's body, file and remote image sources from one configuration, and picks the
 * one that serves a request.
 */
#include "sources/image_sources.h"

namespace tessarind::sources {

ImageSources::ImageSources(const SourceConfig& config)
    : body_(std::make_unique<BodyImageSource>(config)),
      files_(std::make_unique<FileSystemImageSource>(config)),
      remote_(std::make_unique<HTTPImageSource>(config)) {}

ImageSources::ImageSources(const SourceConfig& config, const HTTPClient& client)
    : body_(std::make_unique<BodyImageSource>(config)),
      files_(std::make_unique<FileSystemImageSource>(config)),
      remote_(std::make_unique<HTTPImageSource>(config, client)) {}

ImageSource* ImageSources::match(const Request& r) const {
  // Sources are asked in a fixed order; a default-constructed set holds only nulls, so the null
  // check lets it match nothing.
  for (ImageSource* source :
       {static_cast<ImageSource*>(body_.get()), static_cast<ImageSource*>(files_.get()),
        static_cast<ImageSource*>(remote_.get())}) {
    if (source && source->Matches(r)) return source;
  }
  return nullptr;
}

}  // namespace tessarind::sources
