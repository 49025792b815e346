#include "sources/multipart.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "operations/media_type.h"
#include "operations/text.h"

// How the body is read: one buffer of fixed size holds what has come in and
// not yet been handed on. A part's body is searched for the delimiter
// (CRLF "--boundary", or LF "--boundary" once the body has shown bare LF line
// ends) candidate by candidate; a candidate that is cut off by the end of the
// buffered bytes keeps how far it matched, so that every byte is looked at a
// bounded number of times however the body arrives. Everything before the
// first undecided candidate is part data and handed on (or dropped, for a
// skipped part) at once, so the buffer never holds more than one delimiter's
// worth of a part. Header sections and the lines between parts are read as
// lines within the limits.

namespace tessarind::sources {

using operations::Fail;
using operations::Failure;
using operations::isToken;
using operations::ParseMediaType;
using operations::Status;
using operations::TokenGrammar;
using operations::trim;
using operations::trimLeft;

namespace {

constexpr std::size_t kBufferSize = 32 << 10;
static_assert(kBufferSize > 4 * (kMaxBoundaryBytes + 8), "a delimiter line must fit the buffer");

// A delimiter line is short (some blanks of padding allowed); a longer line
// between parts is none.
constexpr std::size_t kMaxLineBytes = kMaxBoundaryBytes + 4096;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Linear white space: blanks and tabs.
constexpr std::string_view kLWSP = " \t";

bool isLWSP(char c) noexcept { return kLWSP.find(c) != std::string_view::npos; }

bool isFieldValueChar(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return c == '\t' || (u >= 0x20 && u != 0x7f);
}

Failure plain(std::string text) { return Failure::Plain(std::move(text)); }

std::optional<std::string> boundaryProblem(const std::string& boundary) {
  if (boundary.empty()) return "multipart: boundary is empty";
  if (boundary.size() > kMaxBoundaryBytes || boundary.find_first_of("\r\n") != std::string::npos)
    return "multipart: invalid boundary";
  return std::nullopt;
}

}  // namespace

struct MultipartReader::Impl {
  Impl(BodyReader r, std::string boundary)
      : body(std::move(r)),
        dashBoundary("--" + boundary),
        buf(std::make_unique<char[]>(kBufferSize)) {
    if (auto problem = boundaryProblem(boundary)) failed = plain(std::move(*problem));
    delim = nl + dashBoundary;
  }

  // ---- the buffer ----

  std::string_view buffered() const noexcept { return {buf.get() + start, end - start}; }

  // Moves the kept bytes to the front when little room is left at the end.
  // Every position into the buffer moves with them.
  void makeRoom() noexcept {
    if (start == 0) return;
    if (start != end && kBufferSize - end >= kBufferSize / 2) return;
    const std::size_t d = start;
    std::memmove(buf.get(), buf.get() + d, end - d);
    for (std::size_t* p : {&start, &end, &scanFrom, &cand, &bodyEnd})
      if (*p != kNone) *p -= d;
  }

  // Reads more of the body into the buffer; false at its end. The body's
  // failures are kept and given again on every later call.
  Expected<bool> fill() {
    if (readFailed) return Fail(*readFailed);
    if (eof) return false;
    makeRoom();
    // Only a delimiter's worth is ever kept when more is read (see above).
    if (end == kBufferSize) return Fail(plain("multipart: buffer full"));
    auto n = body ? body(buf.get() + end, kBufferSize - end) : Expected<std::size_t>(0);
    if (!n) {
      readFailed = n.error();
      return Fail(n.error());
    }
    if (*n == 0) {
      eof = true;
      return false;
    }
    end += std::min(*n, kBufferSize - end);
    return true;
  }

  // ---- a part's body ----

  enum class Match { kNo, kYes, kMore };

  // Whether `pattern` at the candidate `cand` (already matched for
  // `candMatched` bytes) is a delimiter: it must be followed by blank, CR, LF
  // or "--" (or the end of the body).
  Match matchCandidate(std::string_view pattern) noexcept {
    while (candMatched < pattern.size()) {
      if (cand + candMatched == end) return eof ? Match::kNo : Match::kMore;
      if (buf[cand + candMatched] != pattern[candMatched]) return Match::kNo;
      ++candMatched;
    }
    const std::size_t after = cand + pattern.size();
    if (after == end) return eof ? Match::kYes : Match::kMore;
    const char c = buf[after];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return Match::kYes;
    if (c != '-') return Match::kNo;
    if (after + 1 == end) return eof ? Match::kNo : Match::kMore;
    return buf[after + 1] == '-' ? Match::kYes : Match::kNo;
  }

  // Finds how many bytes from `start` are surely part data. Sets bodyEnd when
  // the delimiter has been found; returns false when more input is needed to
  // decide about the bytes at the end.
  bool scan() {
    if (bodyEnd != kNone) return true;
    if (atPartStart) {
      // At the very start of a body, the delimiter may come without the line
      // end before it (the header section's empty line stands for it).
      cand = start;
      const Match m = matchCandidate(dashBoundary);
      if (m == Match::kMore) return false;
      atPartStart = false;
      candMatched = 0;
      cand = kNone;
      if (m == Match::kYes) {
        bodyEnd = start;
        return true;
      }
    }
    if (scanFrom < start) scanFrom = start;
    for (;;) {
      if (cand == kNone) {
        const void* hit =
            scanFrom < end ? std::memchr(buf.get() + scanFrom, delim[0], end - scanFrom) : nullptr;
        if (!hit) {
          scanFrom = end;
          return true;
        }
        cand = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.get());
        candMatched = 0;
      }
      switch (matchCandidate(delim)) {
        case Match::kYes: bodyEnd = cand; return true;
        case Match::kMore: return false;
        case Match::kNo:
          // The delimiter's first byte occurs in it only once, so no other
          // candidate starts inside the bytes that matched.
          scanFrom = cand + std::max<std::size_t>(candMatched, 1);
          cand = kNone;
          candMatched = 0;
          break;
      }
    }
  }

  // Up to n bytes of the current part into dst (dropped when dst is null):
  // the count, 0 at the part's end, or a failure.
  Expected<std::size_t> readPart(char* dst, std::size_t n) {
    for (;;) {
      const bool decided = scan();
      const std::size_t limit = bodyEnd != kNone ? bodyEnd : cand != kNone ? cand : end;
      const std::size_t avail = limit - start;
      if (avail > 0) {
        const std::size_t k = std::min(n, avail);
        if (dst) std::memcpy(dst, buf.get() + start, k);
        start += k;
        return k;
      }
      if (bodyEnd != kNone) return 0;
      if (decided && eof) return Fail(plain("unexpected EOF"));
      if (auto more = fill(); !more) return Fail(more.error());
    }
  }

  void startPart() {
    atPartStart = true;
    scanFrom = start;
    cand = kNone;
    candMatched = 0;
    bodyEnd = kNone;
  }

  // ---- lines ----

  enum class Line { kComplete, kAtEnd, kTooLong };

  // Appends the next line (its line end included) to `out` and consumes it:
  // kAtEnd when the body ended before a line end (what was left appended),
  // kTooLong when `out` reached `most` bytes first (the rest of the line
  // stays unread).
  Expected<Line> readLine(std::string& out, std::size_t most) {
    for (;;) {
      const std::string_view have = buffered();
      const auto* lf = static_cast<const char*>(std::memchr(have.data(), '\n', have.size()));
      const std::size_t line = lf ? static_cast<std::size_t>(lf - have.data()) + 1 : have.size();
      const std::size_t take = std::min(line, most - out.size());
      out.append(have.data(), take);
      start += take;
      if (take < line || (!lf && out.size() == most)) return Line::kTooLong;
      if (lf) return Line::kComplete;
      auto more = fill();
      if (!more) return Fail(more.error());
      if (!*more) return Line::kAtEnd;
    }
  }

  // Drops the rest of a line; false at the end of the body.
  Expected<bool> skipLine() {
    for (;;) {
      const std::string_view have = buffered();
      if (const void* lf = std::memchr(have.data(), '\n', have.size())) {
        start += static_cast<std::size_t>(static_cast<const char*>(lf) - have.data()) + 1;
        return true;
      }
      start = end;
      auto more = fill();
      if (!more) return Fail(more.error());
      if (!*more) return false;
    }
  }

  // "--boundary" [blanks] line-end. On the first one, a bare LF line end
  // switches the reader to bare LF line ends.
  bool isDelimiterLine(std::string_view line) {
    if (!line.starts_with(dashBoundary)) return false;
    const std::string_view rest = trimLeft(line.substr(dashBoundary.size()), kLWSP);
    if (partsRead == 0 && rest == "\n" && nl == "\r\n") {
      nl = "\n";
      delim = nl + dashBoundary;
    }
    return rest == nl;
  }

  // "--boundary--" [blanks] [line-end].
  bool isFinalLine(std::string_view line) const {
    if (!line.starts_with(dashBoundary) || !line.substr(dashBoundary.size()).starts_with("--"))
      return false;
    const std::string_view rest = trimLeft(line.substr(dashBoundary.size() + 2), kLWSP);
    return rest.empty() || rest == nl;
  }

  // ---- the header section ----

  Status readHeaders(Headers& headers) {
    std::size_t used = 0;
    std::size_t lines = 0;
    std::string name;
    std::string value;
    bool pending = false;
    const auto flush = [&] {
      if (pending) headers.Add(name, value);
      pending = false;
    };
    for (;;) {
      std::string line;
      auto got = readLine(line, kMaxPartHeaderBytes - used);
      if (!got) return Fail(got.error());
      if (*got == Line::kTooLong) return Fail(plain("multipart: message too large"));
      if (*got == Line::kAtEnd) return Fail(plain("unexpected EOF"));
      used += line.size();
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;
      if (++lines > kMaxPartHeaderLines) return Fail(plain("multipart: message too large"));
      if (isLWSP(line.front())) {
        // A folded line continues the field before it.
        if (!pending) return Fail(plain("malformed MIME header initial line: " + line));
        const std::string_view more = trim(line, kLWSP);
        if (!std::all_of(more.begin(), more.end(), isFieldValueChar))
          return Fail(plain("malformed MIME header line: " + line));
        if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
        continue;
      }
      flush();
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos ||
          !isToken(std::string_view(line).substr(0, colon), TokenGrammar::kFieldName))
        return Fail(plain("malformed MIME header line: " + line));
      const std::string_view v = trim(std::string_view(line).substr(colon + 1), kLWSP);
      if (!std::all_of(v.begin(), v.end(), isFieldValueChar))
        return Fail(plain("malformed MIME header line: " + line));
      name = line.substr(0, colon);
      value = std::string(v);
      pending = true;
    }
    flush();
    return {};
  }

  // ---- between parts ----

  // Finds the next delimiter line and reads the header section after it;
  // false at the closing delimiter.
  Expected<bool> nextPart(Headers& headers) {
    if (inPart) {
      inPart = false;
      for (;;) {
        auto n = readPart(nullptr, kBufferSize);
        if (!n) return Fail(n.error());
        if (*n == 0) break;
      }
    }
    bool expectNewPart = false;
    for (;;) {
      // A delimiter line is short: a longer line is none.
      std::string line;
      auto got = readLine(line, kMaxLineBytes);
      if (!got) return Fail(got.error());
      if (*got == Line::kTooLong) {
        if (partsRead > 0)
          return Fail(
              plain("multipart: expecting a new Part; got line " + operations::quoted(line)));
        auto more = skipLine();  // preamble: skip whatever it holds
        if (!more) return Fail(more.error());
        if (!*more) return Fail(plain("multipart: NextPart: EOF"));
        continue;
      }
      if (*got == Line::kAtEnd) {
        if (isFinalLine(line)) return false;
        return Fail(plain("multipart: NextPart: EOF"));
      }
      if (isDelimiterLine(line)) {
        ++partsRead;
        if (auto ok = readHeaders(headers); !ok) return Fail(ok.error());
        inPart = true;
        startPart();
        return true;
      }
      if (isFinalLine(line)) return false;
      if (expectNewPart)
        return Fail(plain("multipart: expecting a new Part; got line " + operations::quoted(line)));
      if (partsRead == 0) continue;  // preamble
      if (line == nl) {
        // The line end before the delimiter that ended the last part.
        expectNewPart = true;
        continue;
      }
      return Fail(plain("multipart: unexpected line in Next(): " + operations::quoted(line)));
    }
  }

  BodyReader body;
  std::string dashBoundary;  // "--" boundary
  std::string nl = "\r\n";   // the line end the body uses
  std::string delim;         // nl "--" boundary: ends a part's body
  std::unique_ptr<char[]> buf;
  std::size_t start = 0;  // buffered, not consumed: [start, end)
  std::size_t end = 0;
  bool eof = false;
  std::optional<Failure> readFailed;  // the body's own failure

  std::optional<Failure> failed;  // the reader's failure; every later NextPart repeats it
  bool done = false;              // the closing delimiter was read
  std::size_t partsRead = 0;
  std::uint64_t generation = 0;  // counts the parts handed out
  Part part;

  // The current part's body.
  bool inPart = false;
  bool atPartStart = false;
  std::size_t scanFrom = 0;     // no delimiter begins in [start, scanFrom) but at cand
  std::size_t cand = kNone;     // an undecided delimiter candidate
  std::size_t candMatched = 0;  // how many bytes of it matched
  std::size_t bodyEnd = kNone;  // where the delimiter begins, once found
};

MultipartReader::MultipartReader(BodyReader body, std::string boundary)
    : impl_(std::make_unique<Impl>(std::move(body), std::move(boundary))) {}

MultipartReader::~MultipartReader() = default;

Expected<Part*> MultipartReader::NextPart() {
  Impl& m = *impl_;
  if (m.failed) return Fail(*m.failed);
  if (m.done) return nullptr;
  ++m.generation;  // the part handed out before reads nothing more
  Headers headers;
  auto got = m.nextPart(headers);
  if (!got) {
    m.failed = got.error();
    return Fail(got.error());
  }
  if (!*got) {
    m.done = true;
    return nullptr;
  }
  Part& p = m.part;
  p.formName_.clear();
  p.fileName_.clear();
  if (const auto cd = ParseMediaType(headers.Get("Content-Disposition"))) {
    if (cd->type == "form-data")
      if (const auto it = cd->params.find("name"); it != cd->params.end()) p.formName_ = it->second;
    if (const auto it = cd->params.find("filename"); it != cd->params.end())
      p.fileName_ = it->second;
  }
  p.header_ = std::move(headers);
  p.body = [impl = impl_.get(), gen = m.generation](char* buf,
                                                    std::size_t n) -> Expected<std::size_t> {
    if (impl->generation != gen || !impl->inPart || impl->failed || n == 0) return 0;
    return impl->readPart(buf, n);
  };
  return &p;
}

Expected<std::unique_ptr<MultipartReader>> NewMultipartReader(const Request& r) {
  const auto mt = ParseMediaType(r.headers.Get("Content-Type"));
  if (!mt || !mt->paramsValid ||
      (mt->type != "multipart/form-data" && mt->type != "multipart/mixed"))
    return Fail(Failure::Plain("request Content-Type isn't multipart/form-data"));
  const auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty())
    return Fail(Failure::Plain("no multipart boundary param in Content-Type"));
  if (boundaryProblem(it->second))
    return Fail(Failure::Plain("invalid multipart boundary param in Content-Type"));
  return std::make_unique<MultipartReader>(r.body, it->second);
}

}  // namespace tessarind::sources
