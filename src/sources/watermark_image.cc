#include "sources/watermark_image.h"

#include <utility>

#include "sources/remote_url.h"

namespace tessarind::sources {

using operations::ErrBadFilePath;
using operations::ErrImageParamSource;
using operations::Fail;

Expected<std::string> FetchWatermarkImage(const ImageSources& sources, std::string_view image) {
  if (isHTTPURL(image)) return FetchRemoteImage(sources, image);
  const FileSystemImageSource* source = sources.files();
  if (!source || source->Config.MountPath.empty()) return Fail(ErrImageParamSource());
  const auto path = buildPath(image);
  if (!path) return Fail(ErrBadFilePath());
  auto contents = source->read(*path);
  if (!contents) return Fail(std::move(contents.error()));
  return std::move(contents->bytes);
}

}  // namespace tessarind::sources
