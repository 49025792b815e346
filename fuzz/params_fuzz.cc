// Fuzzes the parameter table with hostile query strings.
//
// The input is a query string, split without decoding: pairs at '&', each
// name and value at the first '='. Names the table knows get through far more
// often when the input uses them; the checks below hold whatever comes in.
//
// Beyond "no crash, no undefined behaviour", it checks what the readers
// promise: a built record holds only values its rules allow; the number
// reader agrees with the C library wherever both grammars meet; the quoted
// literal is valid UTF-8 in quotes; an Error's JSON decodes to its message.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "operations/error.h"
#include "operations/params.h"
#include "check.h"

namespace {

using namespace tessarind::operations;

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const auto [rune, size] = DecodeRune(s);
    if (rune == 0xFFFD && size == 1) return false;
    s.remove_prefix(size);
  }
  return true;
}

QueryParams SplitQuery(std::string_view data) {
  QueryParams query;
  for (std::size_t start = 0; start <= data.size();) {
    std::size_t end = data.find('&', start);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view pair = data.substr(start, end - start);
    const std::size_t eq = pair.find('=');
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
  for (const char c : data)
    if (c != '_') plain += c;
  if (plain.find('\0') != std::string::npos) return;
  char* end = nullptr;
  const double want = std::strtod(plain.c_str(), &end);
  if (got) {
    Check(end == plain.c_str() + plain.size(), "strtod reads an accepted number whole");
    if (std::isnan(*got)) {
      Check(std::isnan(want), "NaN agrees");
    } else {
      Check(*got == want && std::signbit(*got) == std::signbit(want),
            "the reader agrees with strtod");
    }
  } else if (got.error().message().ends_with(": out of range")) {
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
  if (ValidUTF8(e.Message) && !e.Message.empty())
    Check(decoded.at("message") == e.Message, "the error JSON decodes to the message");

  const std::string q = quoted(data);
  Check(q.size() >= 2 && q.front() == '"' && q.back() == '"' && ValidUTF8(q),
        "quoted is valid UTF-8 in quotes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto built = buildParamsFromQuery(SplitQuery(text));
  if (built) {
    CheckRecord(*built);
  } else {
    Check(built.error().message().starts_with("error while processing parameter \""),
          "the error names the parameter");
  }
  CheckNumber(text);
  CheckError(text);
  return 0;
}
