#include "operations/operations_json.h"

#include <exception>
#include <utility>

#include "operations/text.h"

namespace tessarind::operations {
namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxJSONDepth = 64;

// Reads the first JSON value of the "operations" text, event by event, into
// pipeline steps. Type errors and unknown members are remembered (the first
// one counts) while the rest of the value is still checked for syntax; a
// syntax error or too deep a nesting ends the reading at once.
class StepsReader {
 public:
  explicit StepsReader(PipelineOperations& steps) : steps_(steps) {}

  // The error, if any: a syntax error or the nesting bound first, then the
  // first type error.
  std::optional<std::string> error() const {
    if (fatal_) return fatal_;
    return first_error_;
  }

  // ---- events of the JSON reader ----
  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool b) { return scalar(json(b)); }
  bool number_integer(json::number_integer_t n) { return scalar(json(static_cast<double>(n))); }
  bool number_unsigned(json::number_unsigned_t n) { return scalar(json(static_cast<double>(n))); }
  // The reader itself refuses numbers beyond the double range (a syntax error).
  bool number_float(json::number_float_t x, const std::string& /*text*/) { return scalar(json(x)); }
  bool string(std::string& s) { return scalar(json(std::move(s))); }
  bool binary(json::binary_t& /*bytes*/) { return scalar(json(nullptr)); }  // not in JSON text
  bool start_object(std::size_t /*size*/) { return open(true); }
  bool start_array(std::size_t /*size*/) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    switch (frames_.back()) {
      case Frame::kStep:
        member_ = memberOf(k);
        if (member_ == Member::kUnknown)
          remember("unknown member " + operations::quoted(k) + " in a pipeline step");
        break;
      case Frame::kParams: pending_key_ = std::move(k); break;
      default: break;
    }
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (const auto tag_end = what.find("] ");
        !what.empty() && what[0] == '[' && tag_end != std::string_view::npos)
      what.remove_prefix(tag_end + 2);
    fatal_ = std::string(what);
    return false;
  }

 private:
  enum class Frame { kSteps, kStep, kParams, kSkip };
  enum class Member { kOperation, kIgnoreFailure, kParams, kUnknown };

  // Member names match under Unicode case folding: ASCII letters in either
  // case, and the two non-ASCII letters that fold to one of the names' letters
  // (U+017F long s, U+212A Kelvin sign).
  static bool matchesMember(std::string_view k, std::string_view name) {
    std::size_t n = 0;
    while (!k.empty()) {
      const auto [rune, size] = DecodeRune(k);
      k.remove_prefix(size);
      char32_t folded = rune >= 'A' && rune <= 'Z' ? rune - 'A' + 'a' : rune;
      if (rune == 0x17F) folded = 's';
      if (rune == 0x212A) folded = 'k';
      if (n == name.size() || folded != static_cast<char32_t>(name[n])) return false;
      ++n;
    }
    return n == name.size();
  }

  static Member memberOf(std::string_view k) {
    if (matchesMember(k, "operation")) return Member::kOperation;
    if (matchesMember(k, "ignore_failure")) return Member::kIgnoreFailure;
    if (matchesMember(k, "params")) return Member::kParams;
    return Member::kUnknown;
  }

  static std::string_view typeName(const json& v) {
    switch (v.type()) {
      case json::value_t::null: return "null";
      case json::value_t::boolean: return "true/false";
      case json::value_t::string: return "a string";
      case json::value_t::array: return "an array";
      case json::value_t::object: return "an object";
      default: return "a number";
    }
  }

  void remember(std::string error) {
    if (!first_error_) first_error_ = std::move(error);
  }

  // A container ahead that this reader does not keep.
  bool skip() {
    frames_.push_back(Frame::kSkip);
    return true;
  }

  bool open(bool object) {
    if (frames_.size() >= kMaxJSONDepth) {
      fatal_ = "nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels";
      return false;
    }
    if (frames_.empty()) {
      if (object) {
        remember("the operations must be an array, not an object");
        return skip();
      }
      frames_.push_back(Frame::kSteps);
      return true;
    }
    switch (frames_.back()) {
      case Frame::kSteps:
        if (!object) {
          remember("a pipeline step must be an object, not an array");
          return skip();
        }
        steps_.emplace_back();
        frames_.push_back(Frame::kStep);
        return true;
      case Frame::kStep:
        if (member_ == Member::kParams && object) {
          params_ = json::object();
          dom_.assign(1, &params_);
          frames_.push_back(Frame::kParams);
          return true;
        }
        if (member_ != Member::kUnknown) wrongType(object ? "an object" : "an array");
        return skip();
      case Frame::kParams:
        dom_.push_back(insert(object ? json::object() : json::array()));
        frames_.push_back(Frame::kParams);
        return true;
      case Frame::kSkip: return skip();
    }
    return skip();
  }

  bool close() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame == Frame::kParams) {
      dom_.pop_back();
      if (dom_.empty()) steps_.back().Params = std::move(params_);
    }
    return true;
  }

  bool scalar(json value) {
    if (frames_.empty()) {
      if (!value.is_null())
        remember("the operations must be an array, not " + std::string(typeName(value)));
      return true;
    }
    switch (frames_.back()) {
      case Frame::kSteps:
        if (value.is_null()) {
          steps_.emplace_back();
        } else {
          remember("a pipeline step must be an object, not " + std::string(typeName(value)));
        }
        break;
      case Frame::kStep: stepMember(std::move(value)); break;
      case Frame::kParams: insert(std::move(value)); break;
      case Frame::kSkip: break;
    }
    return true;
  }

  void stepMember(json value) {
    PipelineOperation& step = steps_.back();
    if (value.is_null()) {
      // null leaves a member absent
      if (member_ == Member::kParams) step.Params.reset();
      return;
    }
    switch (member_) {
      case Member::kOperation:
        if (value.is_string()) {
          step.Name = std::move(value.get_ref<std::string&>());
          return;
        }
        break;
      case Member::kIgnoreFailure:
        if (value.is_boolean()) {
          step.IgnoreFailure = value.get<bool>();
          return;
        }
        break;
      case Member::kParams: break;
      case Member::kUnknown: return;
    }
    wrongType(typeName(value));
  }

  void wrongType(std::string_view got) {
    static constexpr std::string_view kExpected[] = {"a string", "true or false", "an object"};
    static constexpr std::string_view kNames[] = {"operation", "ignore_failure", "params"};
    const auto m = static_cast<std::size_t>(member_);
    remember("the member \"" + std::string(kNames[m]) + "\" must be " + std::string(kExpected[m]) +
             ", not " + std::string(got));
  }

  // Adds a value to the open container of "params"; a repeated member name
  // keeps the last value.
  json* insert(json value) {
    json& parent = *dom_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }

  PipelineOperations& steps_;
  std::vector<Frame> frames_;         // the open containers, outermost first
  Member member_ = Member::kUnknown;  // of the step member being read
  json params_;                       // the "params" object being read
  std::vector<json*> dom_;            // its open containers
  std::string pending_key_;           // the member of params_ being read
  std::optional<std::string> fatal_;
  std::optional<std::string> first_error_;
};

Failure operationsError(std::string_view why) {
  return Failure::Plain("invalid operations JSON: " + std::string(why));
}

}  // namespace

Expected<PipelineOperations> parseJSONOperations(std::string_view text) {
  if (text.size() < 2) return PipelineOperations{};
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return Fail(operationsError("empty input"));
  try {
    PipelineOperations steps;
    StepsReader reader(steps);
    json::sax_parse(text.data(), text.data() + text.size(), &reader, json::input_format_t::json,
                    /*strict=*/false);
    if (auto error = reader.error()) return Fail(operationsError(*error));
    return steps;
  } catch (const std::exception& e) {
    return Fail(operationsError(e.what()));
  }
}

}  // namespace tessarind::operations
