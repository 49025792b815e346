/*
 * Builds the errors the service reports to clients, each a message and a status code that can be
 * rendered as an HTML-safe JSON body. OperationsCategory gives Errc values their names and
 * messages. Failure holds either a client Error or an error_code with its text and cause, and Wrap
 * prefixes context only to the latter.
 */
#include "operations/error.h"

#include <string>

namespace tessarind::operations {
namespace {

class OperationsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tessarind.operations"; }

  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kUnsupportedValue: return "unsupported value";
      case Errc::kImageSizeExceeded: return "image size exceeds the maximum";
      case Errc::kPlain: return "request processing error";
    }
    // Reached for integer values that are not Errc enumerators.
    return "unknown request processing error";
  }
};

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, char32_t c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(c >> shift) & 0xF];
}

// A JSON string literal that is safe to embed in HTML: <, > and & escaped,
// U+2028 and U+2029 escaped for JavaScript, invalid UTF-8 replaced by U+FFFD.
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto [rune, size] = DecodeRune(s);
    // A size of 1 tells a bad byte apart from a real U+FFFD, which takes 3 bytes and is copied as
    // it is.
    const bool invalid = rune == 0xFFFD && size == 1;
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029: AppendUnicodeEscape(out, rune); break;
      default:
        if (rune < 0x20 || invalid) {
          AppendUnicodeEscape(out, rune);
        } else {
          // Valid characters are copied as their original bytes.
          out.append(s.substr(0, size));
        }
    }
    s.remove_prefix(size);
  }
  out += '"';
}

}  // namespace

// Needs a non-empty s, because byte 0 is read unchecked. Returns the code point and its byte
// length, or U+FFFD with length 1 for a bad sequence.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) noexcept {
  constexpr std::pair<char32_t, std::size_t> kInvalid{0xFFFD, 1};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // 0xC0 and 0xC1 would only start overlong forms, so they fall to the invalid case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kInvalid;
  }
  if (s.size() < size || byte(1) < lo || byte(1) > hi) return kInvalid;
  // Keeps the payload bits of the lead byte, 0xFF>>3 = 0x1F for two bytes. For example, C3 A9
  // gives 3<<6 | 0x29 = 0xE9, "é".
  char32_t rune = b0 & (0xFF >> (size + 1));
  for (std::size_t i = 1; i < size; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return kInvalid;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  return {rune, size};
}

// Codes outside 400 to 511 are reported as 503; a stored 200 becomes 503.
int Error::HTTPCode() const noexcept {
  return Code >= 400 && Code <= 511 ? static_cast<int>(Code) : 503;
}

// The message key is left out when the message is empty, as in {"message":"Not
// found","status":404} or {"status":404}.
std::string Error::JSON() const {
  std::string out = "{";
  if (!Message.empty()) {
    out += "\"message\":";
    AppendJSONString(out, Message);
    out += ',';
  }
  out += "\"status\":";
  out += std::to_string(Code);
  out += '}';
  return out;
}

Error NewError(std::string_view message, std::int64_t code) {
  Error e;
  e.Message.reserve(message.size());
  for (const char c : message) {
    // Only LF is removed; CR is kept.
    if (c != '\n') e.Message += c;
  }
  e.Code = code;
  return e;
}

// Each entry is made on its first use (thread-safe, as every function-local
// static is), so a table built by a static initialiser may copy one whatever
// the order in which the tables of the process are built.
// clang-format off
const Error& ErrRouteNotFound()         { static const Error e = NewError("Not found", 404); return e; }
const Error& ErrAPIKeyRejected()        { static const Error e = NewError("Invalid or missing API key", 401); return e; }
const Error& ErrMethodRejected()        { static const Error e = NewError("HTTP method not allowed. Try with a POST or GET method (-enable-url-source flag must be defined)", 405); return e; }
const Error& ErrGetWithoutURLSource()   { static const Error e = NewError("GET method not allowed. Make sure remote URL source is enabled by using the flag: -enable-url-source", 405); return e; }
const Error& ErrMediaTypeRejected()     { static const Error e = NewError("Unsupported media type", 406); return e; }
const Error& ErrUnsupportedOutputType() { static const Error e = NewError("Unsupported output image format", 400); return e; }
const Error& ErrUnreadableImage()       { static const Error e = NewError("Empty or unreadable image", 400); return e; }
const Error& ErrFileParamMissing()      { static const Error e = NewError("Missing required param: file", 400); return e; }
const Error& ErrBadFilePath()           { static const Error e = NewError("Invalid file path", 400); return e; }
const Error& ErrBadImageURL()           { static const Error e = NewError("Invalid image URL", 400); return e; }
const Error& ErrImageParamSource()      { static const Error e = NewError("The image param needs an http(s) URL or, with -mount, a file path", 400); return e; }
const Error& ErrCannotProcess()         { static const Error e = NewError("Cannot process the image due to missing or invalid params", 400); return e; }
const Error& ErrEndpointDisabled()      { static const Error e = NewError("Not implemented endpoint", 501); return e; }
const Error& ErrSignatureInvalid()      { static const Error e = NewError("Invalid URL signature", 400); return e; }
const Error& ErrSignatureMismatch()     { static const Error e = NewError("URL signature mismatch", 403); return e; }
const Error& ErrTooManyPixels()         { static const Error e = NewError("Image resolution is too big", 422); return e; }
const Error& ErrURLSourceDisabled()     { static const Error e = NewError("Remote images need the -enable-url-source flag", 403); return e; }
// The message is the text the imaging layer gives for ErrCancelled, paired with 503.
const Error& ErrProcessingCancelled()   { static const Error e = NewError(imaging::Error(imaging::ErrCancelled).message(), 503); return e; }
// clang-format on

const std::error_category& operations_category() noexcept {
  static const OperationsCategory category;
  return category;
}

// Only this constructor sets client_, which makes Wrap leave the Failure unchanged.
Failure::Failure(Error e) : text_(e.Message) { client_ = std::move(e); }

Failure::Failure(const imaging::Error& e)
    : code_(e.code()), cause_(e.cause()), text_(e.message()) {}

Failure::Failure(Errc e)
    : code_(make_error_code(e)), text_(operations_category().message(static_cast<int>(e))) {}

Failure::Failure(std::error_code code, std::string text) : code_(code), text_(std::move(text)) {}

// Client errors pass through as they are. Others keep their code and cause and get the context as
// a prefix: "resize" and "unsupported value" give "resize: unsupported value".
Failure Failure::Wrap(std::string_view context) const {
  if (client_) return *this;
  Failure wrapped(code_, std::string(context).append(": ").append(text_));
  wrapped.cause_ = cause_;
  return wrapped;
}

}  // namespace tessarind::operations
