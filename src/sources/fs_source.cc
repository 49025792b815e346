/*
 * Serves images from files below the mount directory: the "file" query value is decoded a second
 * time, turned into a relative path by buildPath, and read through a ConfinedDir opened on the
 * mount for each call. GetImage chains getFileParam, buildPath and read, then records the read
 * file's modification time on the request. Matches uses the same decoding, so a request whose
 * "file" fails that decoding is not matched.
 */
#include "sources/fs_source.h"

#include <utility>

#include "operations/query.h"
#include "operations/text.h"
#include "operations/url_path.h"

namespace tessarind::sources {

using operations::cleanPath;
using operations::ErrBadFilePath;
using operations::ErrFileParamMissing;
using operations::Fail;
using operations::FormDecode;
using operations::hexValue;
using operations::ParseQuery;
using operations::QueryParams;

namespace {

// The first malformed escape of a form-encoded text ("%zz", "%4", "%").
std::string badEscape(std::string_view s) {
  // For "a%4", i is 1 and i + 2 reaches the size 3, so substr returns the clipped "%4"; a
  // well-formed escape skips its two hex digits.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0)
      return std::string(s.substr(i, 3));
    i += 2;
  }
  return {};
}

}  // namespace

Expected<std::string> FileSystemImageSource::getFileParam(const Request& r) const {
  const QueryParams query = ParseQuery(r.rawQuery);
  const auto it = query.find("file");
  // An absent "file" and one with no values both give an empty text; only the first value counts.
  const std::string once =
      it == query.end() || it->second.empty() ? std::string() : it->second.front();
  auto twice = FormDecode(once);
  // The escape named in the message is found again by badEscape in the text decoded once.
  if (!twice)
    return Fail(Failure::Plain("failed to unescape file param: invalid URL escape \"" +
                               badEscape(once) + "\""));
  return std::move(*twice);
}

bool FileSystemImageSource::Matches(const Request& r) const {
  if (!isGet(r)) return false;
  const auto file = getFileParam(r);
  return file && !file->empty();
}

Expected<std::string> FileSystemImageSource::GetImage(Request& r) {
  auto file = getFileParam(r);
  if (!file) return Fail(std::move(file.error()));
  if (file->empty()) return Fail(ErrFileParamMissing());
  const auto path = buildPath(*file);
  if (!path) return Fail(ErrBadFilePath());
  auto contents = read(*path);
  if (!contents) return Fail(std::move(contents.error()));
  // The time of the descriptor that was read: it belongs to these bytes.
  setSourceModified(&r, contents->modified);
  return std::move(contents->bytes);
}

Expected<FileContents> FileSystemImageSource::read(std::string_view path) const {
  // The mount is opened afresh for every read: nothing is pinned at start-up.
  const auto root = ConfinedDir::Open(Config.MountPath);
  if (!root) return Fail(ErrBadFilePath());
  auto contents = root->ReadFile(path);
  if (!contents) return Fail(ErrBadFilePath());
  return std::move(*contents);
}

std::chrono::system_clock::time_point FileSystemImageSource::modified(std::string_view path) const {
  const auto root = ConfinedDir::Open(Config.MountPath);
  // The zero time point comes back both when the mount cannot be opened and when the file's time
  // cannot be had.
  if (!root) return {};
  return root->Modified(path).value_or(std::chrono::system_clock::time_point{});
}

Expected<std::string> buildPath(std::string_view file) {
  if (file.find('\0') != std::string_view::npos) return Fail(ErrBadFilePath());
  while (!file.empty() && file.front() == '/') file.remove_prefix(1);
  std::string clean = cleanPath(file);
  // A path that cleans to empty, stays absolute, is "..", or starts with "../" would not name a
  // file below the mount and is refused.
  if (clean.empty() || clean.front() == '/' || clean == ".." || clean.rfind("../", 0) == 0)
    return Fail(ErrBadFilePath());
  return clean;
}

}  // namespace tessarind::sources
