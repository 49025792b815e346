/*
 * Checks parseJSONOperations, which turns the operations JSON text into a list of pipeline steps,
 * each with a name, an ignore-failure flag and optional params. Step and Summary reduce each
 * parsed step to those three fields, so a whole result compares with one EXPECT_EQ against a
 * literal list, and PrintTo makes mismatches readable. The tests cover accepted texts, the message
 * of each refusal, the nesting bound and texts of several megabytes.
 */
#include "operations/operations_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessarind::operations {
namespace {

using nlohmann::json;

// ---- the "operations" JSON ----

struct Step {
  std::string name;
  bool ignore_failure = false;
  // Absent when the step gave no params or gave null, a JSON value otherwise.
  std::optional<json> params;
};

// A step with a name only, no ignore_failure and no params.
Step Named(std::string name) { return {std::move(name), false, std::nullopt}; }

// Copies each parsed step's name, flag and params, so the result can be compared against a literal
// list of Step.
std::vector<Step> Summary(const PipelineOperations& steps) {
  std::vector<Step> out;
  for (const auto& s : steps) out.push_back({s.Name, s.IgnoreFailure, s.Params});
  return out;
}

bool operator==(const Step& a, const Step& b) {
  return a.name == b.name && a.ignore_failure == b.ignore_failure && a.params == b.params;
}

// gtest finds PrintTo by argument-dependent lookup, so a failed comparison shows each step's
// fields.
void PrintTo(const Step& s, std::ostream* os) {
  *os << "{" << s.name << ", " << s.ignore_failure << ", "
      << (s.params ? s.params->dump() : "absent") << "}";
}

// Zero-length text, null, a lone bracket and empty arrays all give no steps. Member names match
// without regard to case, a null member counts as absent, a later repeated member overrides an
// earlier one, and anything after the first complete value is ignored. A null entry in the array
// becomes an empty step.
TEST(JsonOperationsTest, Decodes) {
  const struct {
    std::string_view text;
    std::vector<Step> want;
  } kCases[] = {
      {"", {}},
      {"[", {}},  // shorter than two bytes
      {"[]", {}},
      {"null", {}},
      {" \n[ ]", {}},
      {R"([{"operation":"crop","ignore_failure":true,"params":{"width":100,"type":"png"}}])",
       {{"crop", true, json{{"width", 100.0}, {"type", "png"}}}}},
      {R"([{"Operation":"resize","IGNORE_FAILURE":false,"Params":{}}])",
       {{"resize", false, json::object()}}},
      {"[{\"paramſ\":{}}]", {{"", false, json::object()}}},  // U+017F folds to s
      {R"([null,{"operation":"flip"}])", {Step{}, Named("flip")}},
      {R"([{"operation":null,"ignore_failure":null,"params":null}])", {{}}},
      {R"([{"params":{"a":1},"params":null}])", {{}}},
      {R"([{"operation":"a","Operation":"b"}])",
       {Named("b")}},  // a repeated member: the last counts
      {R"([{"params":{"w":1,"w":2}}])", {{"", false, json{{"w", 2.0}}}}},
      {R"([{"params":{"nested":{"list":[1,"x",null,[]]}}}])",
       {{"", false, json{{"nested", {{"list", {1.0, "x", nullptr, json::array()}}}}}}}},
      {R"([{"operation":"flip"}] and then {{{ anything)", {Named("flip")}},
      {"[]\xFF\xFE", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto got = parseJSONOperations(c.text);
    // On failure the error's message is printed, so a wrongly refused case shows why.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(Summary(*got), c.want);
  }
  // Numbers in "params" are doubles, whatever their spelling.
  const auto steps = parseJSONOperations(R"([{"params":{"a":-300,"b":18446744073709551615}}])");
  ASSERT_TRUE(steps.has_value());
  // Even -300 and a value above the largest 64-bit integer come back as floating-point numbers,
  // never as integers.
  EXPECT_TRUE(steps->at(0).Params->at("a").is_number_float());
  EXPECT_TRUE(steps->at(0).Params->at("b").is_number_float());
}

// Each refusal must start with the fixed prefix, contain the expected fragment, and not pass on
// the JSON library's own exception text. Whitespace-only input is refused as empty, while the
// zero-length text above is accepted as no steps. The messages name the wrong JSON kind, and a
// syntax error anywhere beats an earlier type error.
TEST(JsonOperationsTest, Refuses) {
  const struct {
    std::string_view text;
    std::string_view error;  // a part of the message
  } kCases[] = {
      {"  ", "empty input"},
      {" \r\n\t ", "empty input"},
      {R"([{"name":"x"}])", R"(unknown member "name" in a pipeline step)"},
      {R"([{"operation":"flip","params":{},"extra":1}])", R"(unknown member "extra")"},
      {R"({"operation":"flip"})", "must be an array, not an object"},
      {R"("flip")", "must be an array, not a string"},
      {"12", "must be an array, not a number"},
      {"[1]", "a pipeline step must be an object, not a number"},
      {"[[]]", "a pipeline step must be an object, not an array"},
      {R"([{"operation":1}])", R"(the member "operation" must be a string, not a number)"},
      {R"([{"ignore_failure":"true"}])",
       R"(the member "ignore_failure" must be true or false, not a string)"},
      {R"([{"params":[]}])", R"(the member "params" must be an object, not an array)"},
      {R"([{"params":"width=1"}])", R"(the member "params" must be an object, not a string)"},
      {R"([{"params":{"w":1e400}}])", "number overflow"},
      {R"([{"params":{"w":-1e309}}])", "number overflow"},
      {R"([{"operation":"flip"})", "syntax error"},
      {"[1,]", "syntax error"},
      {R"([{"operation":"flip",}])", "syntax error"},
      {"[NaN]", "syntax error"},
      {R"([{"params":{"a":Infinity}}])", "syntax error"},
      {"[\"\xFF\"]", "syntax error"},  // strings must be valid UTF-8
      {"nul", "syntax error"},
      // A syntax error anywhere in the value wins over an earlier type error.
      {R"([1, {"operation": tru}])", "syntax error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto got = parseJSONOperations(c.text);
    ASSERT_FALSE(got.has_value());
    const std::string& message = got.error().message();
    EXPECT_TRUE(message.starts_with("invalid operations JSON: ")) << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    // The library's raw messages begin with this marker, so its absence shows the message was
    // rewritten.
    EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
  }
}

TEST(JsonOperationsTest, BoundsTheNesting) {
  // The steps array, a step and its params take three of the 64 levels.
  const auto nested = [](int arrays) {
    // Nests `arrays` empty arrays as the value of a. For example, nested(2) gives
    // [{"params":{"a":[[]]}}].
    return R"([{"params":{"a":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}]";
  };
  // nested(61) makes 3 + 61 = 64 levels, the most allowed, and nested(62) makes 65.
  EXPECT_TRUE(parseJSONOperations(nested(61)).has_value());
  const auto too_deep = parseJSONOperations(nested(62));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "invalid operations JSON: nesting deeper than 64 levels");
}

// Large texts end in a result or an error, in time and without exhausting the
// stack. Nesting stops at the bound however long the text; the texts the
// reader must go through whole are 1 MiB, the largest query a request can hold.
TEST(JsonOperationsTest, LargeInputs) {
  // kHuge is 10 << 20 = 10485760 bytes, for texts that must stop early at the nesting bound.
  // kLarge is 1 << 20 bytes, for texts that are read to the end.
  constexpr std::size_t kHuge = 10 << 20;
  constexpr std::size_t kLarge = 1 << 20;
  // Appends whole copies of part after head until size is reached, so the text can overshoot size
  // by less than one part.
  const auto repeat = [](std::string_view head, std::string_view part, std::size_t size) {
    std::string s(head);
    while (s.size() < size) s += part;
    return s;
  };
  // The three deep texts fail at the bound. The long number fails because 1 MiB of nines is far
  // above the largest double, and the unterminated array fails at its end. The rest must parse in
  // full.
  const struct {
    std::string name;
    std::string text;
    bool ok;
  } kCases[] = {
      {"deep arrays", std::string(kHuge, '['), false},
      {"deep objects", repeat("", R"({"a":)", kHuge), false},
      {"deep params", repeat(R"([{"params":)", R"({"a":[)", kHuge), false},
      {"long string", R"([{"operation":")" + std::string(kLarge, 'x') + R"("}])", true},
      {"long number", R"([{"params":{"w":)" + std::string(kLarge, '9') + "}}]", false},
      {"many numbers", repeat(R"([{"params":{"list":[)", "1e300,-0.5,", kLarge) + "0]}}]", true},
      {"many steps", repeat("[", R"({"operation":"flip"},null,)", kLarge) + "null]", true},
      {"unterminated", "[" + std::string(kLarge, ' '), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only success or failure is checked here, not the message.
    EXPECT_EQ(parseJSONOperations(c.text).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace tessarind::operations
