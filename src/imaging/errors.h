#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

namespace tessarind::imaging {

// The engine's error kinds. The first six are the sentinel errors that callers
// recognise by identity; kVips marks an error of libvips itself, passed on with
// libvips's own message.
enum class Errc {
  kEmptyBuffer = 1,
  kUnsupportedFormat,
  kNoSuchPage,
  kExtractAreaRequired,
  kResolutionTooBig,
  kEncode,
  kCancelled,
  kVips,
};

}  // namespace tessarind::imaging

template <>
struct std::is_error_code_enum<tessarind::imaging::Errc> : std::true_type {};

namespace tessarind::imaging {

inline constexpr Errc ErrEmptyBuffer = Errc::kEmptyBuffer;
inline constexpr Errc ErrUnsupportedFormat = Errc::kUnsupportedFormat;
inline constexpr Errc ErrNoSuchPage = Errc::kNoSuchPage;
inline constexpr Errc ErrExtractAreaRequired = Errc::kExtractAreaRequired;
inline constexpr Errc ErrResolutionTooBig = Errc::kResolutionTooBig;
inline constexpr Errc ErrEncode = Errc::kEncode;
// The request's Cancellation was raised: nobody waits for the result.
inline constexpr Errc ErrCancelled = Errc::kCancelled;

// name() is "tessarind.imaging"; message(e) is the fixed message of the kind.
const std::error_category& engine_category() noexcept;

inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), engine_category()};
}

// What a failing engine call returns. `code` is the error's identity; `cause`
// is the identity of a wrapped error (an encode failure is recognised both as
// kEncode and as what made the encoder fail). Context added on the way out
// changes `text` only, never the identity.
class Error {
 public:
  Error() = default;
  // A sentinel error with its fixed message.
  Error(Errc e) : code_(e), text_(engine_category().message(static_cast<int>(e))) {}  // NOLINT
  Error(std::error_code code, std::string text, std::error_code cause = {})
      : code_(code), cause_(cause), text_(std::move(text)) {}

  const std::error_code& code() const noexcept { return code_; }
  const std::error_code& cause() const noexcept { return cause_; }
  const std::string& message() const noexcept { return text_; }

  // True when this error is `e` or wraps it.
  bool Is(Errc e) const noexcept { return code_ == e || cause_ == e; }
  bool Is(std::error_code c) const noexcept { return code_ == c || (cause_ && cause_ == c); }

  // The same error with "context: " in front of its message.
  Error Wrap(std::string_view context) const;

 private:
  std::error_code code_;
  std::error_code cause_;
  std::string text_;
};

// `kind` wrapping `cause`: the message is "<kind's message> <detail>: <cause's
// message>", and the result is recognised both as `kind` and as the cause.
Error WrapError(Errc kind, std::string_view detail, const Error& cause);

// Takes and clears libvips's error buffer and returns it as a kVips error.
// Call it right after a libvips call failed. The buffer is one per process, so
// its text may carry a concurrent request's message too: decide what failed
// from which call failed, never from this text.
Error VipsError();

// Clears libvips's error buffer after a failure whose message is not used.
void DiscardVipsError();

template <class T>
using Expected = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace tessarind::imaging
