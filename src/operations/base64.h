#pragma once

// The one base64 decoder, for the two forms the service reads: the built-in
// placeholder image (standard alphabet, padded) and the "sign" parameter of
// signed URLs (URL-safe alphabet, no padding).

#include <optional>
#include <string>
#include <string_view>

namespace tessarind::operations {

// The last two characters of the alphabet: "+/" (standard) or "-_" (URL-safe).
enum class Base64Alphabet { kStandard, kURLSafe };

// kPadded: the text ends in the "=" that fill its last group to four
// characters, as many as that group lacks (one or two), and no other;
// kUnpadded: "=" is outside the alphabet.
enum class Base64Padding { kPadded, kUnpadded };

// The bytes of `text`. CR and LF are skipped wherever they stand; the unused
// low bits of the last character are not checked. nullopt for any other byte
// outside the alphabet, a single character left over in the last group, or
// padding against the rule.
std::optional<std::string> decodeBase64(std::string_view text, Base64Alphabet alphabet,
                                        Base64Padding padding);

}  // namespace tessarind::operations
