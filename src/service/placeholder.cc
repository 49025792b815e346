/*
 * Keeps a fixed block of bytes in the source as standard base64 text and decodes it once, when
 * namespace-scope objects are initialised, into defaultPlaceholder. The decoder is local to this
 * file and accepts only the standard alphabet, so the text is written in that form.
 */
#include "service/placeholder.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace tessarind::service {
namespace {

// Made by scripts/make_placeholder.sh; standard alphabet with "=" padding.
constexpr std::string_view kPlaceholderBase64 =
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0a"
    "HBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/2wBDAQkJCQwLDBgNDRgyIRwhMjIyMjIy"
    "MjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjL/wAARCAGQAZADASIA"
    "AhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQA"
    "AAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3"
    "ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWm"
    "p6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEA"
    "AwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSEx"
    "BhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5OkNERUZHSElK"
    "U1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3"
    "uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq8vP09fb3+Pn6/9oADAMBAAIRAxEAPwDS0nSf"
    "7U879/5Xl7f4N2c59x6Vpf8ACJ/9Pv8A5C/+vR4T/wCXv/gH/s1dJQBzf/CJ/wDT7/5C/wDr0f8A"
    "CJ/9Pv8A5C/+vXSUUAc3/wAIn/0+/wDkL/69H/CJ/wDT7/5C/wDr10lFAHN/8In/ANPv/kL/AOvR"
    "/wAIn/0+/wDkL/69dJRQBzf/AAif/T7/AOQv/r0f8In/ANPv/kL/AOvXSUUAc3/wif8A0+/+Qv8A"
    "69H/AAif/T7/AOQv/r10lFAHN/8ACJ/9Pv8A5C/+vR/wif8A0+/+Qv8A69dJRQBzf/CJ/wDT7/5C"
    "/wDr0f8ACJ/9Pv8A5C/+vXSUUAc3/wAIn/0+/wDkL/69H/CJ/wDT7/5C/wDr10lFAHN/8In/ANPv"
    "/kL/AOvR/wAIn/0+/wDkL/69dJRQBzf/AAif/T7/AOQv/r0f8In/ANPv/kL/AOvXSUUAc3/wif8A"
    "0+/+Qv8A69H/AAif/T7/AOQv/r10lFAHN/8ACJ/9Pv8A5C/+vR/wif8A0+/+Qv8A69dJRQBzf/CJ"
    "/wDT7/5C/wDr0f8ACJ/9Pv8A5C/+vXSUUAc3/wAIn/0+/wDkL/69H/CJ/wDT7/5C/wDr10lFAHN/"
    "8In/ANPv/kL/AOvR/wAIn/0+/wDkL/69dJRQBzf/AAif/T7/AOQv/r0f8In/ANPv/kL/AOvXSUUA"
    "c3/wif8A0+/+Qv8A69H/AAif/T7/AOQv/r10lFAHN/8ACJ/9Pv8A5C/+vR/wif8A0+/+Qv8A69dJ"
    "RQBzf/CJ/wDT7/5C/wDr0f8ACJ/9Pv8A5C/+vXSUUAc3/wAIn/0+/wDkL/69H/CJ/wDT7/5C/wDr"
    "10lFAHN/8In/ANPv/kL/AOvR/wAIn/0+/wDkL/69dJRQBzf/AAif/T7/AOQv/r0f8In/ANPv/kL/"
    "AOvXSUUAc3/wif8A0+/+Qv8A69H/AAif/T7/AOQv/r10lFAHN/8ACJ/9Pv8A5C/+vWbq2k/2X5P7"
    "/wA3zN38G3GMe59a7aub8Wf8un/A/wD2WgA8J/8AL3/wD/2aukrm/Cf/AC9/8A/9mrpKACiiigAo"
    "oooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACii"
    "igAooooAKKKKACiiigAooooAKKKKACiiigAooooAK5vxZ/y6f8D/APZa6Sub8Wf8un/A/wD2WgA8"
    "J/8AL3/wD/2aukrm/Cf/AC9/8A/9mrpKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooA"
    "KKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAo"
    "oooAK5vxZ/y6f8D/APZa6Sub8Wf8un/A/wD2WgA8J/8AL3/wD/2aukrm/Cf/AC9/8A/9mrpKACii"
    "igAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKK"
    "ACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAK5vxZ/y6f8D/APZa6Sub8Wf8un/A/wD2"
    "WgA8J/8AL3/wD/2aukrm/Cf/AC9/8A/9mrpKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAo"
    "oooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACii"
    "igAooooAK5vxZ/y6f8D/APZa6Sub8Wf8un/A/wD2WgA8J/8AL3/wD/2aukrm/Cf/AC9/8A/9mrpK"
    "ACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooA"
    "KKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAK5vxZ/y6f8D/APZa6Sub8Wf8un/A"
    "/wD2WgA8J/8AL3/wD/2aukrm/Cf/AC9/8A/9mrpKACiiigAooooAKKKKACiiigAooooAKKKKACii"
    "igAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKK"
    "ACiiigAooooAK5vxZ/y6f8D/APZa6Sub8Wf8un/A/wD2WgA8J/8AL3/wD/2aukrm/Cf/AC9/8A/9"
    "mrpKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAo"
    "oooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAK5vxZ/y6f8D/APZa6Sub8Wf8"
    "un/A/wD2WgA8J/8AL3/wD/2aukrm/Cf/AC9/8A/9mrpKACiiigAooooAKKKKACiiigAooooAKKKK"
    "ACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooA"
    "KKKKACiiigAooooAK5vxZ/y6f8D/APZa6Sub8Wf8un/A/wD2WgA8J/8AL3/wD/2aukrm/Cf/AC9/"
    "8A/9mrpKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACii"
    "igAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAK5vxZ/y6f8D/APZa6Sub"
    "8Wf8un/A/wD2WgA8J/8AL3/wD/2aukrm/Cf/AC9/8A/9mrpKACiiigAooooAKKKKACiiigAooooA"
    "KKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAo"
    "oooAKKKKACiiigAooooAK5vxZ/y6f8D/APZa6Sub8Wf8un/A/wD2WgA8J/8AL3/wD/2aukrm/Cf/"
    "AC9/8A/9mrpKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKK"
    "ACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAK5vxZ/y6f8D/APZa"
    "6Sub8Wf8un/A/wD2WgA8J/8AL3/wD/2aukrm/Cf/AC9/8A/9mrpKACiiigAooooAKKKKACiiigAo"
    "oooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACii"
    "igAooooAKKKKACiiigAooooAK5vxZ/y6f8D/APZa6Sub8Wf8un/A/wD2WgA8J/8AL3/wD/2aukrm"
    "/Cf/AC9/8A/9mrpKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooA"
    "KKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAK5vxZ/y6f8D/"
    "APZa6Sub8Wf8un/A/wD2WgA8J/8AL3/wD/2aukrm/Cf/AC9/8A/9mrpKACiiigAooooAKKKKACii"
    "igAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKK"
    "ACiiigAooooAKKKKACiiigAooooAK5vxZ/y6f8D/APZa6Sub8Wf8un/A/wD2WgA8J/8AL3/wD/2a"
    "ukrm/Cf/AC9/8A/9mrpKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAo"
    "oooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAK5vxZ/y6"
    "f8D/APZa6Sub8Wf8un/A/wD2WgA8J/8AL3/wD/2aukrm/Cf/AC9/8A/9mrpKACiiigAooooAKKKK"
    "ACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooA"
    "KKKKACiiigAooooAKKKKACiiigAooooAK5vxZ/y6f8D/APZa6Sub8Wf8un/A/wD2WgA8J/8AL3/w"
    "D/2aukrm/Cf/AC9/8A/9mrpKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACii"
    "igAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAK5vx"
    "Z/y6f8D/APZa6Sub8Wf8un/A/wD2WgA8J/8AL3/wD/2aukrm/Cf/AC9/8A/9mrpKACiiigAooooA"
    "KKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAo"
    "oooAKKKKACiiigAooooAKKKKACiiigAooooAK5vxZ/y6f8D/APZa6Sub8Wf8un/A/wD2WgA8J/8A"
    "L3/wD/2aukrm/Cf/AC9/8A/9mrpKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKK"
    "ACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooA"
    "K5vxZ/y6f8D/APZa6Sub8Wf8un/A/wD2WgA8J/8AL3/wD/2aukrm/Cf/AC9/8A/9mrpKACiiigAo"
    "oooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACii"
    "igAooooAKKKKACiiigAooooAKKKKACiiigAooooAK5vxZ/y6f8D/APZa6Sub8Wf8un/A/wD2WgA8"
    "J/8AL3/wD/2aukrm/Cf/AC9/8A/9mrpKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooA"
    "KKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAo"
    "oooAK5vxZ/y6f8D/APZa6Sub8Wf8un/A/wD2WgA8J/8AL3/wD/2aukrm/Cf/AC9/8A/9mrpKACii"
    "igAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKK"
    "ACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAK5vxZ/y6f8D/APZa6Sub8Wf8un/A/wD2"
    "WgA8J/8AL3/wD/2aukrm/Cf/AC9/8A/9mrpKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAo"
    "oooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACiiigAooooAKKKKACii"
    "igAooooAK5vxZ/y6f8D/APZa6Sub8Wf8un/A/wD2WgA8J/8AL3/wD/2aukridJ1b+y/O/ceb5m3+"
    "PbjGfY+taX/CWf8ATl/5F/8ArUAdJRXN/wDCWf8ATl/5F/8ArUf8JZ/05f8AkX/61AHSUVzf/CWf"
    "9OX/AJF/+tR/wln/AE5f+Rf/AK1AHSUVzf8Awln/AE5f+Rf/AK1H/CWf9OX/AJF/+tQB0lFc3/wl"
    "n/Tl/wCRf/rUf8JZ/wBOX/kX/wCtQB0lFc3/AMJZ/wBOX/kX/wCtR/wln/Tl/wCRf/rUAdJRXN/8"
    "JZ/05f8AkX/61H/CWf8ATl/5F/8ArUAdJRXN/wDCWf8ATl/5F/8ArUf8JZ/05f8AkX/61AHSUVzf"
    "/CWf9OX/AJF/+tR/wln/AE5f+Rf/AK1AHSUVzf8Awln/AE5f+Rf/AK1H/CWf9OX/AJF/+tQB0lFc"
    "3/wln/Tl/wCRf/rUf8JZ/wBOX/kX/wCtQB0lFc3/AMJZ/wBOX/kX/wCtR/wln/Tl/wCRf/rUAdJR"
    "XN/8JZ/05f8AkX/61H/CWf8ATl/5F/8ArUAdJRXN/wDCWf8ATl/5F/8ArUf8JZ/05f8AkX/61AHS"
    "UVzf/CWf9OX/AJF/+tR/wln/AE5f+Rf/AK1AHSUVzf8Awln/AE5f+Rf/AK1H/CWf9OX/AJF/+tQB"
    "0lFc3/wln/Tl/wCRf/rUf8JZ/wBOX/kX/wCtQB0lFc3/AMJZ/wBOX/kX/wCtR/wln/Tl/wCRf/rU"
    "AdJRXN/8JZ/05f8AkX/61H/CWf8ATl/5F/8ArUAdJRXN/wDCWf8ATl/5F/8ArUf8JZ/05f8AkX/6"
    "1AHSUVzf/CWf9OX/AJF/+tR/wln/AE5f+Rf/AK1AHSUVzf8Awln/AE5f+Rf/AK1H/CWf9OX/AJF/"
    "+tQB0lFc3/wln/Tl/wCRf/rUf8JZ/wBOX/kX/wCtQB0lFc3/AMJZ/wBOX/kX/wCtR/wln/Tl/wCR"
    "f/rUAdJXN+LP+XT/AIH/AOy0f8JZ/wBOX/kX/wCtWbq2rf2p5P7jyvL3fx7s5x7D0oA//9k=";

// Standard base64 with "=" padding; characters outside the alphabet are
// skipped. An impossible tail (a single leftover character) is dropped.
std::string DecodeBase64(std::string_view text) {
  // The sixty-four symbols in order: a symbol's position is its 6-bit value, "A" 0 through "/" 63.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A lookup table from every byte value to its 6-bit value, with -1 for bytes outside the
  // alphabet. It is built on each call, which happens once, for defaultPlaceholder.
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);

  std::string out;
  // Four characters carry three bytes, so a 400-character text reserves 300 bytes; skipped bytes
  // only leave the reservation larger than needed.
  out.reserve(text.size() / 4 * 3);
  // `bits` gathers 6-bit values; `count` is how many of its low bits have not been written out
  // yet, always below 8 between characters.
  std::uint32_t bits = 0;
  int count = 0;
  // Each character adds 6 bits and at most one byte comes out per character, since count goes from
  // below 8 to below 14 and then drops by 8.
  for (char c : text) {
    // Padding ends the data: anything after the first "=" is ignored, even more alphabet
    // characters.
    if (c == '=') break;
    const int v = value[static_cast<unsigned char>(c)];
    // Line breaks, spaces and any other byte outside the alphabet are skipped and do not end the
    // data.
    if (v < 0) continue;
    // Shifting left pushes old bits off the top of the 32-bit word. This is harmless, because only
    // the low count + 6 bits, at most 14, are read again.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    // Worked trace for "QQ": "Q" is 16, so bits = 16 and count = 6, no byte. The second "Q" gives
    // bits = 16 * 64 + 16 = 1040 and count = 12, so count becomes 4 and the byte is (1040 >> 4) &
    // 0xFF = 65.
    if (count >= 8) {
      count -= 8;
      // The top 8 of the pending bits, masked so that older bits still above them do not leak into
      // the byte.
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // Bits left over are dropped: 2 or 4 from a padded tail, or the 6 of a single trailing
  // character, which the comment above calls the impossible tail.
  return out;
}

}  // namespace

// Built during dynamic initialisation before main runs, as a copy owned by this object that stays
// for the program's life.
const std::string defaultPlaceholder = DecodeBase64(kPlaceholderBase64);

}  // namespace tessarind::service
