// Fuzzes the multipart reader and the media-type reader and writer with
// hostile upload bodies.
//
// Input: byte 0 picks the boundary (a fixed one, or the next bytes of the
// input), byte 1 how the body arrives (pieces of 1 byte to 64 KiB) and how
// much each part read asks for, byte 2 the size limit and the form of the
// Content-Type; the rest is the body.
//
// Beyond "no crash, no undefined behaviour, no hang", it checks what the
// reader promises: a part never holds a delimiter, a body read never returns
// more than asked, the parts cannot outnumber the delimiter lines the body
// has room for, an ending (closing delimiter or failure) stays put, the
// source's answer agrees with reading the parts one by one, and every
// parameter value the writer writes reads back unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "operations/media_type.h"
#include "sources/body_source.h"
#include "sources/multipart.h"

namespace {

using namespace tessarind::operations;
using namespace tessarind::sources;

constexpr std::size_t kPieces[] = {1, 2, 3, 5, 7, 13, 64, 512, 4096, 65536};
constexpr std::size_t kReadSizes[] = {1, 3, 100, 100000};
constexpr std::int64_t kLimits[] = {0, 1, 10, 100, 1000, -1, 100000, 7};

BodyReader Pieces(std::string_view data, std::size_t piece) {
  auto sent = std::make_shared<std::size_t>(0);
  auto text = std::make_shared<const std::string>(data);
  return [=](char* buf, std::size_t n) -> Expected<std::size_t> {
    Check(n > 0, "the reader asks for at least one byte");
    const std::size_t k = std::min({n, piece, text->size() - *sent});
    std::memcpy(buf, text->data() + *sent, k);
    *sent += k;
    return k;
  };
}

// No "CRLF--boundary" followed by blank, CR, LF or "--" inside a part.
void CheckNoDelimiter(const std::string& body, const std::string& boundary) {
  const std::string delim = "\r\n--" + boundary;
  for (std::size_t at = body.find(delim); at != std::string::npos; at = body.find(delim, at + 1)) {
    const std::size_t after = at + delim.size();
    if (after >= body.size()) continue;  // the body ended there: no delimiter without what follows
    const char c = body[after];
    Check(c != ' ' && c != '\t' && c != '\r' && c != '\n', "no delimiter inside a part");
    Check(!(c == '-' && after + 1 < body.size() && body[after + 1] == '-'),
          "no closing delimiter inside a part");
  }
}

struct FilePart {
  bool found = false;   // a part named "file" came
  bool readOK = false;  // and was read to its end
  std::string bytes;
};

// Reads every part whole; returns what the first "file" part held.
FilePart ReadEveryPart(const Request& r, const std::string& boundary, std::size_t readSize,
                       std::size_t bodySize) {
  FilePart file;
  auto reader = NewMultipartReader(r);
  if (!reader) {
    Check(!reader.error().message().empty(), "a failure has a text");
    return file;
  }
  const std::size_t mostParts = bodySize / (boundary.size() + 3) + 1;
  std::size_t parts = 0;
  std::string chunk(readSize, '\0');
  for (;;) {
    auto part = (*reader)->NextPart();
    if (!part) {
      Check(!part.error().message().empty(), "a failure has a text");
      auto again = (*reader)->NextPart();
      Check(!again && again.error().message() == part.error().message(), "a failure stays");
      return file;
    }
    if (!*part) {
      auto again = (*reader)->NextPart();
      Check(again && !*again, "the end stays");
      return file;
    }
    Check(++parts <= mostParts, "no more parts than delimiter lines fit the body");
    const bool isFile = !file.found && (*part)->FormName() == "file";
    std::string body;
    bool ok = true;
    for (;;) {
      auto n = (*part)->body(chunk.data(), chunk.size());
      if (!n) {
        Check(!n.error().message().empty(), "a failure has a text");
        ok = false;
        break;
      }
      Check(*n <= chunk.size(), "a read returns no more than asked");
      if (*n == 0) break;
      body.append(chunk.data(), *n);
      Check(body.size() <= bodySize, "a part is no larger than the body");
    }
    CheckNoDelimiter(body, boundary);
    if (isFile) {
      file.found = true;
      file.readOK = ok;
      file.bytes = body;
    }
    if (!ok) {
      // A part that failed leaves the reader failed.
      auto next = (*reader)->NextPart();
      Check(!next, "a failed part fails the reader");
      return file;
    }
  }
}

void CheckFormat(std::string_view value) {
  const std::string v(value);
  const std::string text = FormatMediaType("inline", {{"filename", v}});
  const auto back = ParseMediaType(text);
  Check(back && back->paramsValid && back->type == "inline", "a written disposition reads back");
  const auto it = back->params.find("filename");
  Check(it != back->params.end() && it->second == v, "a written value reads back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto pick = static_cast<std::uint8_t>(input[0]);
  const auto how = static_cast<std::uint8_t>(input[1]);
  const auto form = static_cast<std::uint8_t>(input[2]);
  input.remove_prefix(3);

  std::string boundary;
  switch (pick % 8) {
    case 0: boundary = "b"; break;
    case 1: boundary = "XyZ"; break;
    case 2: boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW"; break;
    case 3: boundary = std::string(kMaxBoundaryBytes, '-'); break;
    case 4: boundary = "a b"; break;
    case 5: boundary = "--"; break;
    default: {  // taken from the input
      const std::size_t n = std::min<std::size_t>(1 + pick / 8, input.size());
      boundary = std::string(input.substr(0, n));
      input.remove_prefix(n);
    }
  }
  const std::size_t piece = kPieces[how % std::size(kPieces)];
  const std::size_t readSize = kReadSizes[(how / 16) % std::size(kReadSizes)];
  const std::int64_t limit = kLimits[form % std::size(kLimits)];

  std::string contentType;
  switch ((form / 8) % 4) {
    case 0: contentType = FormatMediaType("multipart/form-data", {{"boundary", boundary}}); break;
    case 1: contentType = "multipart/mixed; boundary=\"" + boundary + "\""; break;
    case 2: contentType = "Multipart/form-data; boundary=" + boundary; break;  // raw
    default: {  // the first line of the input
      const std::size_t nl = input.find('\n');
      contentType = std::string(input.substr(0, nl));
      input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    }
  }
  const std::string body(input);
  // The boundary the reader uses: the Content-Type's, whichever form it took.
  if (const auto mt = ParseMediaType(contentType); mt && mt->params.contains("boundary"))
    boundary = mt->params.at("boundary");

  Request r;
  r.method = "POST";
  r.headers.Set("Content-Type", contentType);
  r.body = Pieces(body, piece);
  r.contentLength = (form & 0x80) ? static_cast<std::int64_t>(body.size()) : -1;
  const FilePart file = ReadEveryPart(r, boundary, readSize, body.size());

  // The source's answer against the parts read one by one.
  r.body = Pieces(body, piece);
  SourceConfig config;
  config.MaxAllowedSize = limit;
  BodyImageSource source(config);
  auto got = source.GetImage(r);
  if (!isFormBody(r)) {
    if (got) Check(*got == body, "a raw body is the image");
  } else if (got) {
    Check(!got->empty(), "an image is never empty");
    Check(limit <= 0 || static_cast<std::int64_t>(got->size()) <= limit,
          "an image is within the limit");
    Check(file.found && file.readOK && *got == file.bytes, "the image is the first file part");
  } else if (file.found && file.readOK && !file.bytes.empty() &&
             (limit <= 0 || static_cast<std::int64_t>(file.bytes.size()) <= limit)) {
    Check(false, "a readable file part within the limit is the image");
  }
  if (got) Check(limit <= 0 || static_cast<std::int64_t>(got->size()) <= limit, "within the limit");
  if (!got && got.error().error()) {
    const std::int64_t code = got.error().error()->Code;
    Check(code == 413 || code == 400, "a status of 413 or 400");
  }

  CheckFormat(input.substr(0, 64));
  if (auto mt = ParseMediaType(contentType)) {
    Check(!mt->type.empty(), "a type that parses is not empty");
    if (!mt->paramsValid) Check(mt->params.empty(), "broken parameters give none");
  }
  return 0;
}
