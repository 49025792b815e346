/*
 * Helpers that the HTTP/1.1 reader uses around Beast's basic_parser, and RequestParser's
 * callbacks. The request line is copied into strings and the fields into Headers, under a
 * cost-based limit. Trailer fields are only counted. Body bytes are copied into the data/space
 * window that the caller resets between pieces. The free functions split targets, find the
 * header's end, cap huge Content-Length values, bound chunk framing and judge the message's
 * framing.
 */
#include "service/transport/request_parser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "operations/query.h"
#include "operations/text.h"
#include "service/transport/header_charge.h"

namespace tessarind::service {

namespace http = boost::beast::http;

std::optional<RequestTarget> splitTarget(std::string_view target) {
  std::string_view rest = target;
  const auto startsWithFold = [&](std::string_view prefix) {
    return rest.size() >= prefix.size() &&
           operations::equalFold(rest.substr(0, prefix.size()), prefix);
  };
  if (startsWithFold("http://") || startsWithFold("https://")) {
    const std::size_t authority = rest.find("//") + 2;
    const std::size_t slash = rest.find_first_of("/?", authority);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (rest.empty() || rest.front() != '/') {
    return std::nullopt;
  }
  const std::size_t q = rest.find('?');
  // With plusIsSpace false, a "+" in a path stays literal.
  auto path = operations::FormDecode(rest.substr(0, q), /*plusIsSpace=*/false);
  if (!path) return std::nullopt;
  RequestTarget out{std::move(*path), {}};
  if (q != std::string_view::npos) out.rawQuery = std::string(rest.substr(q + 1));
  return out;
}

bool isFieldName(std::string_view name) {
  return operations::isToken(name, operations::TokenGrammar::kFieldName);
}

std::string sanitizeValue(std::string_view value) {
  std::string out(value);
  for (auto& c : out) {
    // Each CR or LF is replaced one for one, so the value keeps its length.
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::size_t headerEnd(std::string_view bytes, std::size_t from) {
  // Backing up three bytes finds a terminator split across reads, such as "\r\n\r" followed later
  // by "\n".
  const std::size_t at = bytes.find("\r\n\r\n", from > 3 ? from - 3 : 0);
  return at == std::string_view::npos ? at : at + 4;
}

namespace {

using operations::equalFold;

// Without optional white space (blanks and tabs) at either end.
std::string_view trimOWS(std::string_view s) { return operations::trim(s, " \t"); }

}  // namespace

bool capContentLengths(char* header, std::size_t size) {
  static constexpr std::string_view kMax = "9223372036854775807";
  static constexpr std::string_view kName = "content-length:";
  bool capped = false;
  std::size_t line = 0;
  while (line < size) {
    const std::string_view rest(header + line, size - line);
    const std::size_t eol = rest.find("\r\n");
    const std::string_view text = rest.substr(0, eol);
    // The length test requires at least one character after the colon; the request line and the
    // final empty line never match.
    if (text.size() > kName.size() && equalFold(text.substr(0, kName.size()), kName)) {
      const std::string_view value = trimOWS(text.substr(kName.size()));
      std::string_view digits = value;
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      const bool allDigits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      // The comparison ignores leading zeros, and equal-width digit strings compare as numbers, so
      // a 20-digit value becomes one zero followed by the 19 digits of kMax, keeping the header's
      // length.
      if (allDigits &&
          (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax))) {
        // This turns the view's offset back into a writable pointer into the same buffer.
        char* at = header + (value.data() - header);
        std::memset(at, '0', value.size() - kMax.size());
        std::memcpy(at + value.size() - kMax.size(), kMax.data(), kMax.size());
        capped = true;
      }
    }
    if (eol == std::string_view::npos) break;
    line += eol + 2;
  }
  return capped;
}

std::size_t chunkFramingRoom(std::string_view pending, std::size_t trailerLimit) {
  // A leading CRLF ends the previous chunk's data and is not counted against the size line.
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  // Only the first kChunkLineLimit bytes are searched: 100 pending bytes with no CRLF leave room
  // for 8092 more, and 8192 or more leave none.
  const std::size_t eol = pending.substr(0, kChunkLineLimit).find("\r\n");
  if (eol == std::string_view::npos)
    return pending.size() >= kChunkLineLimit ? 0 : kChunkLineLimit - pending.size();
  // Only the last chunk's line stays untaken once whole: the parser waits for
  // the trailer section's end.
  const std::size_t trailer = pending.size() - (eol + 2);
  return trailer >= trailerLimit ? 0 : trailerLimit - trailer;
}

int framingStatus(const Headers& headers, int version, bool hasContentLength) {
  const auto hosts = headers.Values("Host").size();
  if (hosts > 1 || (hosts == 0 && version >= 11)) return 400;
  if (!headers.Has("Transfer-Encoding")) return 0;
  // Once Transfer-Encoding is present, a Content-Length or HTTP/1.0 gives 400 whatever the codings
  // are.
  if (hasContentLength || version < 11) return 400;
  std::vector<std::string_view> codings;
  // Every field is split on commas into one list, and empty elements are skipped: "gzip, chunked"
  // leaves gzip and gives 501, while "chunked, chunked" gives 400.
  for (std::string_view field : headers.Values("Transfer-Encoding")) {
    for (;;) {
      const std::size_t comma = field.find(',');
      const std::string_view coding = trimOWS(field.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  if (codings.empty() || !equalFold(codings.back(), "chunked")) return 400;
  codings.pop_back();
  for (std::string_view coding : codings) {
    if (equalFold(coding, "chunked")) return 400;  // chunked twice
  }
  return codings.empty() ? 0 : 501;
}

void RequestParser::on_request_impl(http::verb, string_view methodText, string_view targetText,
                                    int v, error_code&) {
  // The views point into the bytes being parsed, so the values are copied out.
  method = std::string(methodText);
  target = std::string(targetText);
  version = v;
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value,
                                  error_code& ec) {
  // Trailers have a count of their own but are held to the same limit as the header.
  if (is_header_done()) {  // a trailer: counted, not kept
    trailerBytes_ += fieldCost(name.size(), value.size());
    if (trailerBytes_ > fieldLimit_) ec = http::error::header_limit;
    return;
  }
  // The cost is checked before Add, so a field over the limit is never stored.
  headerBytes += fieldCost(name.size(), value.size());
  if (headerBytes > fieldLimit_) {
    ec = http::error::header_limit;
    return;
  }
  headers.Add(std::string_view(name.data(), name.size()),
              std::string_view(value.data(), value.size()));
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view extensions,
                                         error_code& ec) {
  // chunkLeft_ starts at the whole chunk's size, and on_chunk_body_impl lowers it; betweenChunks
  // turns true at zero.
  chunkLeft_ = size;
  // The line holds at least a digit and its CRLF besides.
  if (extensions.size() + 3 > kChunkLineLimit) ec = http::error::header_limit;
}

std::size_t RequestParser::store(string_view body, error_code& ec) {
  // The returned count tells Beast how much was consumed; on a partial copy, need_buffer stops the
  // parse until the caller points data at new room, and Beast then offers the rest again.
  const std::size_t n = std::min(space, body.size());
  if (n > 0) std::memcpy(data, body.data(), n);
  data += n;
  space -= n;
  if (n < body.size()) ec = http::error::need_buffer;
  return n;
}

}  // namespace tessarind::service
