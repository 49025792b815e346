/*
 * Each exported check hands the raw input to readers from the operations layer and aborts through
 * Check as soon as a promised property fails. The query check also reuses the same text as a
 * number, compared with strtod, and as an error message, whose JSON is decoded back with
 * nlohmann::json. The colour check writes a colour that was read back in two notations and reads
 * each again. The helpers in the anonymous namespace keep no state, so the checks run the same way
 * for the fuzz targets and for the replayed regression inputs.
 */
#include "param_readers.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.h"
#include "operations/error.h"
#include "operations/operations_json.h"
#include "operations/params.h"
#include "operations/scalar.h"
#include "operations/text.h"
#include "operations/value_readers.h"

namespace tessarind::fuzz {
namespace {

using namespace tessarind::operations;

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const auto [rune, size] = DecodeRune(s);
    // A U+FFFD of size 1 marks a byte that does not decode; a U+FFFD really present in the text
    // takes three bytes, so it passes.
    if (rune == 0xFFFD && size == 1) return false;
    s.remove_prefix(size);
  }
  return true;
}

QueryParams SplitQuery(std::string_view data) {
  QueryParams query;
  // Using `<=` lets an empty input or a trailing '&' still give one pair: "a=1&" yields a:["1"]
  // and "":[""]. A repeated name appends to the same list.
  for (std::size_t start = 0; start <= data.size();) {
    std::size_t end = data.find('&', start);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view pair = data.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    // Without '=', substr(0, npos) keeps the whole pair as the name, and the value is an empty
    // view.
    query[std::string(pair.substr(0, eq))].emplace_back(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    start = end + 1;
  }
  return query;
}

void CheckRecord(const ImageOptions& o) {
  Check(o.Page >= 0 && o.Density >= 0 && o.Density <= 2400, "page and density in range");
  Check(o.Scale == 0 || (o.Scale > 0 && o.Scale <= 10), "scale in range");
  Check(o.FocusX >= 0 && o.FocusY >= 0, "focus not negative");
  for (const auto side : o.Padding) Check(side >= 0 && side <= 10000, "padding in range");
  for (const auto* color : {&o.Color, &o.Background})
    Check(color->empty() || color->size() == 3 || color->size() == 4, "colour of 0, 3 or 4 bytes");
}

// Where both grammars accept the text, strtod (in the "C" locale) must read
// the same double; where the reader says "out of range", strtod overflows.
void CheckNumber(std::string_view data) {
  const auto got = parseFloat(data);
  std::string plain;
  // The reader accepts '_' as a digit separator but strtod does not, so separators are dropped
  // before the comparison.
  for (const char c : data)
    if (c != '_') plain += c;
  // An embedded NUL would cut c_str() short, and strtod would then compare against a different
  // text.
  if (plain.find('\0') != std::string::npos) return;
  char* end = nullptr;
  const double want = std::strtod(plain.c_str(), &end);
  if (got) {
    // An accepted number must also be consumed to its end by strtod; a shorter match means the two
    // grammars disagree.
    Check(end == plain.c_str() + plain.size(), "strtod reads an accepted number whole");
    if (std::isnan(*got)) {
      Check(std::isnan(want), "NaN agrees");
    } else {
      // The sign bit is compared as well, so -0 and 0 count as different.
      Check(*got == want && std::signbit(*got) == std::signbit(want),
            "the reader agrees with strtod");
    }
  } else if (got.error().message().ends_with(": out of range")) {
    // Other rejections are not compared, because strtod accepts texts that the reader refuses.
    Check(std::isinf(want), "out of range agrees with strtod");
  }
}

void CheckError(std::string_view data) {
  const Error e = NewError(data, 400);
  Check(e.Message.find('\n') == std::string::npos, "no line feed");
  const std::string text = e.JSON();
  Check(text.find_first_of("<>&") == std::string::npos, "<, > and & escaped");
  const auto decoded = nlohmann::json::parse(text, nullptr, false);
  Check(!decoded.is_discarded(), "the error JSON parses");
  // The round trip is asserted only for non-empty, valid UTF-8 messages; any other message only
  // has to give JSON that parses.
  if (ValidUTF8(e.Message) && !e.Message.empty())
    Check(decoded.at("message") == e.Message, "the error JSON decodes to the message");

  const std::string q = operations::quoted(data);
  Check(q.size() >= 2 && q.front() == '"' && q.back() == '"' && ValidUTF8(q),
        "quoted is valid UTF-8 in quotes");
}

}  // namespace

void CheckParamsInput(std::string_view text) {
  const auto built = buildParamsFromQuery(SplitQuery(text));
  if (built) {
    CheckRecord(*built);
  } else {
    Check(built.error().message().starts_with("error while processing parameter \""),
          "the error names the parameter");
  }
  // The same raw text also goes through the number and error checks, so one corpus exercises all
  // three.
  CheckNumber(text);
  CheckError(text);
}

void CheckOperationsJSONInput(std::string_view text) {
  const auto steps = parseJSONOperations(text);
  if (!steps) {
    Check(steps.error().message().starts_with("invalid operations JSON: "),
          "decoding errors say what failed");
    return;
  }
  for (const PipelineOperation& step : *steps) {
    // A step without params is allowed; when params is present, it must be an object.
    Check(!step.Params || step.Params->is_object(), "params is an object");
    const auto built = buildParamsFromOperation(step);
    if (!built)
      Check(built.error().message().starts_with("error while processing parameter \""),
            "the error names the parameter");
  }
}

void CheckColorInput(std::string_view text) {
  const std::vector<std::uint8_t> color = parseColor(text);
  Check(color.empty() || color.size() == 3 || color.size() == 4, "a colour has 0, 3 or 4 channels");
  (void)parseHexColor(text);
  (void)parseColorComponent(text);
  if (color.empty()) return;

  // Builds "r,g,b[,a]" and lower-case "#rrggbb[aa]"; for example, {255,0,16} gives "255,0,16" and
  // "#ff0010".
  std::string decimal, hex = "#";
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto c : color) {
    decimal += (decimal.empty() ? "" : ",") + std::to_string(c);
    hex += kHex[c >> 4];
    hex += kHex[c & 0xF];
  }
  Check(parseColor(hex) == color, "hexadecimal digits read back");
  if (color.size() == 3 || color.size() == 4)
    Check(parseColor(decimal) == color, "decimal components read back");
}

}  // namespace tessarind::fuzz
