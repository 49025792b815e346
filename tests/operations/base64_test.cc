#include "operations/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tessarind::operations {
namespace {

constexpr auto kStandard = Base64Alphabet::kStandard;
constexpr auto kURLSafe = Base64Alphabet::kURLSafe;
constexpr auto kPadded = Base64Padding::kPadded;
constexpr auto kUnpadded = Base64Padding::kUnpadded;

TEST(Base64Test, AlphabetsAndPadding) {
  const struct {
    std::string_view text;
    Base64Alphabet alphabet;
    Base64Padding padding;
    std::optional<std::string> want;  // nullopt: refused
  } kCases[] = {
      // Standard, padded: the placeholder's form.
      {"", kStandard, kPadded, ""},
      {"QUJD", kStandard, kPadded, "ABC"},
      {"QUI=", kStandard, kPadded, "AB"},
      {"QQ==", kStandard, kPadded, "A"},
      {"QR==", kStandard, kPadded, "A"},  // the unused low bits are not checked
      {"+/+/", kStandard, kPadded, "\xfb\xff\xbf"},
      {"QU\r\nJD\n", kStandard, kPadded, "ABC"},
      {"Q\nQ=\r\n=", kStandard, kPadded, "A"},
      {"QQ", kStandard, kPadded, std::nullopt},     // padding missing
      {"QUI", kStandard, kPadded, std::nullopt},    // padding missing
      {"QQ=", kStandard, kPadded, std::nullopt},    // padding short
      {"QUI==", kStandard, kPadded, std::nullopt},  // padding too long
      {"QUJD====", kStandard, kPadded, std::nullopt},
      {"=", kStandard, kPadded, std::nullopt},
      {"Q===", kStandard, kPadded, std::nullopt},      // a single character left over
      {"QQ==QQ==", kStandard, kPadded, std::nullopt},  // text after the padding
      {"QQ=A", kStandard, kPadded, std::nullopt},
      {"-_-_", kStandard, kPadded, std::nullopt},  // the other alphabet
      {"QU JD", kStandard, kPadded, std::nullopt},
      {"QUJD\t", kStandard, kPadded, std::nullopt},
      // URL-safe, unpadded: the signature's form.
      {"", kURLSafe, kUnpadded, ""},
      {"-_-_", kURLSafe, kUnpadded, "\xfb\xff\xbf"},
      {"QQ", kURLSafe, kUnpadded, "A"},
      {"QR", kURLSafe, kUnpadded, "A"},
      {"QUI", kURLSafe, kUnpadded, "AB"},
      {"Q\r\nUI\n", kURLSafe, kUnpadded, "AB"},
      {"Q", kURLSafe, kUnpadded, std::nullopt},
      {"QUIDQ", kURLSafe, kUnpadded, std::nullopt},
      {"QQ==", kURLSafe, kUnpadded, std::nullopt},  // "=" is no character of it
      {"Q+", kURLSafe, kUnpadded, std::nullopt},
      {"Q/", kURLSafe, kUnpadded, std::nullopt},
      {"Q Q", kURLSafe, kUnpadded, std::nullopt},
      {"QQ\t", kURLSafe, kUnpadded, std::nullopt},
      {std::string_view("Q\0Q", 3), kURLSafe, kUnpadded, std::nullopt},
      {"Q\xC3\xA9", kURLSafe, kUnpadded, std::nullopt},
      // The other pairings follow the same two rules.
      {"+/+/", kStandard, kUnpadded, "\xfb\xff\xbf"},
      {"QUI", kStandard, kUnpadded, "AB"},
      {"QUI=", kStandard, kUnpadded, std::nullopt},
      {"-_8=", kURLSafe, kPadded, "\xfb\xff"},
      {"+/8=", kURLSafe, kPadded, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)) +
                 (c.alphabet == kStandard ? " standard" : " URL-safe") +
                 (c.padding == kPadded ? " padded" : " unpadded"));
    EXPECT_EQ(decodeBase64(c.text, c.alphabet, c.padding), c.want);
  }
}

TEST(Base64Test, EveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // The 256 bytes 0..255 as `base64 -w 0` writes them; the URL-safe text
  // differs in the two characters of the alphabet and has no padding.
  const std::string standard =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
      "P0BBQkNERUZHSElKS0xN"
      "Tk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+"
      "AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqb"
      "nJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/"
      "g4eLj5OXm5+jp"
      "6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
  std::string urlSafe = standard.substr(0, standard.size() - 2);
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_EQ(decodeBase64(standard, kStandard, kPadded), bytes);
  EXPECT_EQ(decodeBase64(urlSafe, kURLSafe, kUnpadded), bytes);
}

}  // namespace
}  // namespace tessarind::operations
