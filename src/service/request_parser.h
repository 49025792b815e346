#pragma once

// The server's request-line and header reader, and the checks that keep the
// header fields it writes well-formed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "service/http.h"

namespace tessarind::service {

// The request target split into the decoded path and the raw query; false
// when the target is not one a request may carry (or its path's %-escapes are
// broken).
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);

// A header field name: one or more HTTP token characters (the MIME token
// characters less "{" and "}"), the token grammar of header field names.
bool isFieldName(std::string_view name);

// A field value that cannot end its line early: CR and LF become spaces.
std::string sanitizeValue(std::string_view value);

// A request parser that keeps the header fields in our own Headers (no
// limit per field beyond the header limit) and copies the body straight
// into the buffer the handler reads into, a piece at a time: with no room
// left it stops with need_buffer, as Beast's buffer_body does.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  char* data = nullptr;   // where the next body bytes go
  std::size_t space = 0;  // room left there

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view methodText, string_view targetText, int v,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return put(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return put(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t put(string_view body, error_code& ec);
};

}  // namespace tessarind::service
