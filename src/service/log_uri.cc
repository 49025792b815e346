#include "service/log_uri.h"

#include <algorithm>

#include "operations/query.h"
#include "operations/url_path.h"

namespace tessarind::service {
namespace {

// Besides the log's path characters, what a path as sent may hold and still
// be written as it is: its %-escapes and "!'()*[]".
constexpr std::string_view kSentPathChars = "%!'()*[]";

// The path as sent when it is a valid escaping of the decoded path, else the
// decoded path escaped again; "/" when empty.
std::string escapedPath(const Request& r) {
  std::string_view raw = r.target;
  raw = raw.substr(0, raw.find('?'));
  bool valid = std::all_of(raw.begin(), raw.end(), [](char c) {
    return operations::isPathChar(c, operations::kLogPathChars) || kSentPathChars.find(c) != std::string_view::npos;
  });
  if (valid) {
    std::string decoded;
    valid = operations::FormDecode(raw, decoded, false) && decoded == r.path;
  }
  std::string out = valid ? std::string(raw) : operations::escapePath(r.path, operations::kLogPathChars);
  return out.empty() ? "/" : out;
}

}  // namespace

std::string logURI(const Request& r) {
  operations::QueryParams query = operations::ParseQuery(r.rawQuery);
  const auto key = query.find("key");
  if (key == query.end()) return r.target;
  key->second = {"REDACTED"};
  std::string out = escapedPath(r);
  out += '?';
  out += operations::EncodeQuery(query);
  return out;
}

}  // namespace tessarind::service
