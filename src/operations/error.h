#pragma once

// The errors of the request model: `Error`, the one kind of error that reaches
// clients (a message and an HTTP status), its fixed catalogue, the two plain
// errors without a status, and `Failure`, the error value that crosses this
// subsystem's boundary: an `Error`, an engine error or a plain error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

#include "imaging/errors.h"

namespace tessarind::operations {

// A client-facing error. Plain value, never changed after construction.
struct Error {
  std::string Message;    // "message" in JSON, left out when empty
  std::int64_t Code = 0;  // "status" in JSON, stored unchanged

  // Code when it lies in 400..511, else 503: the status of the reply.
  int HTTPCode() const noexcept;
  // {"message":...,"status":...}: compact, with <, >, & and U+2028/U+2029
  // escaped and invalid UTF-8 written as U+FFFD. Cannot fail.
  std::string JSON() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// An Error whose message has every line feed removed; the code is kept as is.
Error NewError(std::string_view message, std::int64_t code);

// The code point that `s` (not empty) begins with and its length in bytes.
// A byte that does not begin a valid UTF-8 sequence (overlong forms,
// surrogates and values above U+10FFFF included) reads as U+FFFD of length 1,
// so that writers of error texts replace or escape it byte by byte.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) noexcept;

// The catalogue: each entry is made on its first use, from a static
// initialiser too, and shared read-only from then on.
const Error& ErrRouteNotFound();
const Error& ErrAPIKeyRejected();
const Error& ErrMethodRejected();
const Error& ErrGetWithoutURLSource();
const Error& ErrMediaTypeRejected();
const Error& ErrUnsupportedOutputType();
const Error& ErrUnreadableImage();
const Error& ErrFileParamMissing();
const Error& ErrBadFilePath();
const Error& ErrBadImageURL();
const Error& ErrImageParamSource();
const Error& ErrCannotProcess();
const Error& ErrEndpointDisabled();
const Error& ErrSignatureInvalid();
const Error& ErrSignatureMismatch();
const Error& ErrTooManyPixels();
const Error& ErrURLSourceDisabled();
// The engine's work stopped because the request's cancellation was raised.
const Error& ErrProcessingCancelled();

// The plain errors of this subsystem: no status, recognised by identity.
enum class Errc {
  kUnsupportedValue = 1,  // "unsupported value": a parameter coercion refused a value
  kImageSizeExceeded,     // "image size exceeds the maximum": the bounded reader
  kPlain,                 // any other plain error (parameters, streams, network, aborts)
};

}  // namespace tessarind::operations

template <>
struct std::is_error_code_enum<tessarind::operations::Errc> : std::true_type {};

namespace tessarind::operations {

inline constexpr Errc ErrUnsupportedValue = Errc::kUnsupportedValue;
inline constexpr Errc ErrImageSizeExceeded = Errc::kImageSizeExceeded;

const std::error_category& operations_category() noexcept;  // name() "tessarind.operations"
inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), operations_category()};
}

// What a call of this subsystem returns on failure: an Error (client-facing,
// with its status), an engine error (recognised by its identity, and by its
// cause's, as the engine made it), or a plain error with a text. Context added
// on the way changes the text only.
class Failure {
 public:
  Failure(Error e);                                 // NOLINT: an Error is a Failure
  Failure(const imaging::Error& e);                 // NOLINT: so is an engine error
  Failure(Errc e);                                  // NOLINT: a plain sentinel
  Failure(std::error_code code, std::string text);  // a plain error with its own text
  static Failure Plain(std::string text) {
    return {make_error_code(Errc::kPlain), std::move(text)};
  }

  // The client-facing error, when this is one.
  const Error* error() const noexcept { return client_ ? &*client_ : nullptr; }
  // True when this is (or wraps) the given error: an engine sentinel such as
  // imaging::ErrEncode, or a plain sentinel such as ErrUnsupportedValue.
  bool Is(std::error_code c) const noexcept { return code_ == c || (cause_ && cause_ == c); }
  bool Is(imaging::Errc e) const noexcept { return Is(imaging::make_error_code(e)); }
  bool Is(Errc e) const noexcept { return Is(make_error_code(e)); }
  const std::error_code& code() const noexcept { return code_; }
  // What an engine error wraps (see imaging::Error::cause); none otherwise.
  const std::error_code& cause() const noexcept { return cause_; }
  // The message: an Error's Message, else the error's text.
  const std::string& message() const noexcept { return text_; }

  // The same failure with "context: " in front of its text (an Error keeps its
  // message and status: context is for plain and engine errors).
  Failure Wrap(std::string_view context) const;

 private:
  std::optional<Error> client_;
  std::error_code code_;
  std::error_code cause_;
  std::string text_;
};

template <class T>
using Expected = tl::expected<T, Failure>;
using Status = tl::expected<void, Failure>;

inline tl::unexpected<Failure> Fail(Failure f) { return tl::unexpected<Failure>(std::move(f)); }

}  // namespace tessarind::operations
