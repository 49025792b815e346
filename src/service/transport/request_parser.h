#pragma once

// The server's request-line and header reader, and the checks that keep the
// header fields it writes well-formed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "service/transport/http.h"

namespace tessarind::service {

// A request target split into its parts.
struct RequestTarget {
  std::string path;      // percent-decoded
  std::string rawQuery;  // after "?", as sent
};

// The request target split into the decoded path and the raw query; nullopt
// when the target is not one a request may carry (or its path's %-escapes are
// broken).
std::optional<RequestTarget> splitTarget(std::string_view target);

// A header field name: one or more HTTP token characters (the MIME token
// characters less "{" and "}"), the token grammar of header field names.
bool isFieldName(std::string_view name);

// A field value that cannot end its line early: CR and LF become spaces.
std::string sanitizeValue(std::string_view value);

// Where the header at the start of `bytes` ends (just past the blank line
// that ends it), or npos while it is incomplete. The search resumes at
// `from`, where an earlier one over the same bytes stopped.
std::size_t headerEnd(std::string_view bytes, std::size_t from = 0);

// Rewrites in place, in a whole header, every Content-Length value of 2^63
// or more (digits only, which the request's parser would either refuse as a
// broken field or take beyond what a signed length holds) as
// 9223372036854775807, padded with zeros to the same width. True when one
// was rewritten.
bool capContentLengths(char* header, std::size_t size);

// The most a chunk's size line may take, its extensions and CRLF included.
// Real clients send a size in hex and rarely a short extension; the bound
// keeps the parser, which takes a line only once it is whole, from waiting
// on one that never ends.
inline constexpr std::size_t kChunkLineLimit = 8192;

// How many more bytes a chunked body's parser may be given while it waits
// for the end of what `pending` (the bytes it has not taken) begins: a
// chunk's size line (after the CRLF ending the chunk before), up to
// kChunkLineLimit, or, once the last chunk's line is whole, the trailer
// section after it, up to `trailerLimit` bytes, its blank line included. 0
// when either is already at its bound and still not ended.
std::size_t chunkFramingRoom(std::string_view pending, std::size_t trailerLimit);

// The status for a request whose framing cannot be trusted, or 0. A
// Transfer-Encoding (its field lines taken as one list) must end in
// "chunked" and may not come with a Content-Length, nor in HTTP/1.0 (400);
// another coding before "chunked" is one this server does not implement
// (501). An HTTP/1.1 request names exactly one Host, any other at most one
// (400).
int framingStatus(const Headers& headers, int version, bool hasContentLength);

// A request parser that keeps the header fields in our own Headers (no
// limit per field beyond the header limit) and copies the body straight
// into the buffer the handler reads into, a piece at a time: with no room
// left it stops with need_buffer, as Beast's buffer_body does. Trailer
// fields are not kept. A chunk's size line, and the trailer section, are
// held to bounds of their own (see kChunkLineLimit and header_limit); past
// either the parse fails with header_limit. (Those bounds hold for what the
// parser is given whole; a line or section given a piece at a time is
// bounded by the reader, see chunkFramingRoom.)
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  std::size_t headerBytes = 0;  // the fields' counted size (see fieldCost)
  char* data = nullptr;         // where the next body bytes go
  std::size_t space = 0;        // room left there

  // The header limit holds twice: for the bytes of the request line and
  // fields as sent, and for the fields counted as HTTP/2 counts a header
  // list (fieldCost), so that a list of many tiny fields cannot claim far
  // more memory than it took bytes to send. Either fails with header_limit.
  // The trailer section's fields are counted the second way, on their own.
  void header_limit(std::uint32_t v) {
    basic_parser::header_limit(v);
    fieldLimit_ = v;
  }
  // Whether a chunked body's parser has all of the chunk in hand and waits
  // for the next size line (or the trailer section): the reader then takes
  // no more than that line's bound at once.
  bool betweenChunks() const noexcept { return chunked() && chunkLeft_ == 0; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view methodText, string_view targetText,
                       int v, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override { headers.Compact(); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return store(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override {
    const std::size_t n = store(body, ec);
    chunkLeft_ = remain - n;
    return n;
  }
  void on_finish_impl(error_code&) override {}

  std::size_t store(string_view body, error_code& ec);

  std::size_t fieldLimit_ = 8192;  // Beast's own default header limit
  std::size_t trailerBytes_ = 0;   // the trailer fields' counted size
  std::uint64_t chunkLeft_ = 0;    // what the chunk in hand still brings
};

}  // namespace tessarind::service
