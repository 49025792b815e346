#pragma once

// The image source of GET and HEAD requests with a "file": an image below
// the directory given by -mount, read through that directory so that nothing
// outside it is ever opened (see ConfinedDir), with the file's modification
// time recorded for the controller.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "operations/error.h"
#include "operations/request.h"
#include "sources/confined_dir.h"
#include "sources/source.h"

namespace tessarind::sources {

using operations::Expected;
using operations::Request;

class FileSystemImageSource final : public ImageSource {
 public:
  explicit FileSystemImageSource(SourceConfig config) : Config(std::move(config)) {}

  // The file's bytes. ErrFileParamMissing for an empty "file",
  // ErrBadFilePath for any path that cannot be read below the mount (the
  // cause is not told); the second decoding's failure as it is.
  Expected<std::string> GetImage(Request& r) override;
  // GET or HEAD (exact names) with a "file" that decodes twice to a text that
  // is not empty.
  bool Matches(const Request& r) const override;

  // The first "file", decoded a second time ("+" is a space, "%2B" a "+"):
  // a malformed escape fails with "failed to unescape file param: ...".
  Expected<std::string> getFileParam(const Request& r) const;
  // The regular file at a clean relative path below the mount, whole, with
  // its modification time; ErrBadFilePath on any failure, no -mount included.
  Expected<FileContents> read(std::string_view path) const;
  // The modification time of the file at the path; zero when it cannot be had.
  std::chrono::system_clock::time_point modified(std::string_view path) const;

  const SourceConfig Config;
};

// The path below the mount a text names: leading slashes dropped, cleaned
// lexically; ErrBadFilePath when it is not local (empty, absolute, "..",
// "../..."), or holds a NUL byte.
Expected<std::string> buildPath(std::string_view file);

}  // namespace tessarind::sources
