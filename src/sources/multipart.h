#pragma once

// A streaming reader of multipart bodies (multipart/form-data and
// multipart/mixed): parts are read one after another straight from the
// request body; a part that is skipped is never held in memory.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "operations/error.h"
#include "operations/request.h"

namespace tessarind::sources {

using operations::BodyReader;
using operations::Expected;
using operations::Headers;
using operations::Request;

class MultipartReader;

// One part of a multipart body. Valid until the reader moves to the next part.
class Part {
 public:
  const Headers& header() const noexcept { return header_; }
  // The "name" parameter of a form-data Content-Disposition; "" otherwise.
  const std::string& FormName() const noexcept { return formName_; }
  // The "filename" parameter of the Content-Disposition; "" when none.
  const std::string& FileName() const noexcept { return fileName_; }
  // The part's body, read on demand (a BodyReader: 0 at the part's end).
  BodyReader body;

 private:
  friend class MultipartReader;
  Headers header_;
  std::string formName_;
  std::string fileName_;
};

// Limits on what a part's header section may hold (line ends counted).
inline constexpr std::size_t kMaxPartHeaderBytes = 64 << 10;
inline constexpr std::size_t kMaxPartHeaderLines = 1000;
// The longest boundary accepted. RFC 2046 allows 70 bytes; longer ones are
// read as long as they stay small next to the reader's buffer.
inline constexpr std::size_t kMaxBoundaryBytes = 1000;

class MultipartReader {
 public:
  // A reader of `body` with the given boundary (without the leading "--").
  // The body is read in pieces into a buffer of fixed size; memory does not
  // grow with the body. An empty boundary, or one longer than
  // kMaxBoundaryBytes or holding CR or LF, makes NextPart fail.
  MultipartReader(BodyReader body, std::string boundary);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part (the rest of the current one is skipped), null at the
  // closing delimiter, or a failure: a malformed body, a part header section
  // beyond the limits ("multipart: message too large"), a body that ends
  // before the closing delimiter ("multipart: NextPart: EOF" / "unexpected
  // EOF"), or the body reader's own failure unchanged.
  Expected<Part*> NextPart();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The reader of a request's body: the request's Content-Type must be
// multipart/form-data or multipart/mixed ("request Content-Type isn't
// multipart/form-data" otherwise, also when it does not parse) with a
// non-empty boundary parameter ("no multipart boundary param in
// Content-Type") that the reader can use ("invalid multipart boundary param
// in Content-Type": longer than kMaxBoundaryBytes, or holding CR or LF).
Expected<std::unique_ptr<MultipartReader>> NewMultipartReader(const Request& r);

}  // namespace tessarind::sources
