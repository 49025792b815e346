#include "service/application/log_uri.h"

#include <algorithm>
#include <vector>

#include "operations/query.h"
#include "operations/text.h"
#include "operations/url_path.h"
#include "sources/image_url.h"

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
    return operations::isPathChar(c, operations::kLogPathChars) ||
           kSentPathChars.find(c) != std::string_view::npos;
  });
  if (valid) {
    const auto decoded = operations::FormDecode(raw, false);
    valid = decoded && *decoded == r.path;
  }
  std::string out =
      valid ? std::string(raw) : operations::escapePath(r.path, operations::kLogPathChars);
  return out.empty() ? "/" : out;
}

// A form-encoded text decoded leniently (a "%" without two hex digits stays
// as it is), with the raw offset each decoded byte came from; the last offset
// is the raw size.
struct MappedText {
  std::string text;
  std::vector<std::size_t> from;
};

MappedText decodeMapped(std::string_view raw) {
  MappedText out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    out.from.push_back(i);
    if (raw[i] == '%' && i + 2 < raw.size() && operations::hexValue(raw[i + 1]) >= 0 &&
        operations::hexValue(raw[i + 2]) >= 0) {
      out.text.push_back(static_cast<char>(operations::hexValue(raw[i + 1]) * 16 +
                                           operations::hexValue(raw[i + 2])));
      i += 2;
    } else {
      out.text.push_back(raw[i] == '+' ? ' ' : raw[i]);
    }
  }
  out.from.push_back(raw.size());
  return out;
}

// The raw query with the password of every "url" value replaced by "xxxxx",
// every other byte as it was sent.
std::string redactURLPasswords(std::string_view raw) {
  std::string out;
  while (true) {
    const std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && decodeMapped(pair.substr(0, eq)).text == "url") {
      const std::string_view value = pair.substr(eq + 1);
      const MappedText decoded = decodeMapped(value);
      if (const auto span = sources::passwordSpan(decoded.text)) {
        out.append(pair.substr(0, eq + 1 + decoded.from[span->first]));
        out += "xxxxx";
        pair = value.substr(decoded.from[span->first + span->second]);
      }
    }
    out.append(pair);
    if (amp == std::string_view::npos) return out;
    out += '&';
    raw.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string logURI(const Request& r) {
  operations::QueryParams query = operations::ParseQuery(r.rawQuery);
  const auto key = query.find("key");
  if (key == query.end()) {
    const std::string_view target = r.target;
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return r.target;
    return std::string(target.substr(0, mark + 1)) + redactURLPasswords(target.substr(mark + 1));
  }
  key->second = {"REDACTED"};
  if (const auto url = query.find("url"); url != query.end()) {
    for (auto& v : url->second)
      if (const auto span = sources::passwordSpan(v)) v.replace(span->first, span->second, "xxxxx");
  }
  std::string out = escapedPath(r);
  out += '?';
  out += operations::EncodeQuery(query);
  return out;
}

}  // namespace tessarind::service
