/*
 * Tests Pipeline, which runs a JSON list of image steps on one source and answers a single encoded
 * image. The fixture encodes a 64 x 48 JPEG pattern and opens it as the source, and an EngineCalls
 * in scope records each engine call a run makes. The checks show the order of work: the step
 * count, every name and every parameter are validated before any engine call. After that, each
 * step but the last is a "transform" call and the last is a "process" call. ignore_failure lets a
 * failing step be skipped, while request-level sizes and types stay out of the steps, and only
 * MaxPixels and Cancel reach every call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/cancellation.h"
#include "imaging/load.h"
#include "operations/operations.h"
#include "operations/operations_json.h"
#include "support/engine_calls.h"
#include "support/fixtures.h"

namespace tessarind::operations {
namespace {

using enum imaging::ImageType;

using testing::Encode;
using testing::EngineCalls;
using testing::Open;
using testing::Pattern;
using Names = std::vector<std::string>;

// A pipeline request whose steps are the given "operations" JSON.
ImageOptions Request(std::string_view operations) {
  // On a parse failure the test is marked failed but goes on with an empty request, which Pipeline
  // answers with the missing-operations error.
  auto steps = parseJSONOperations(operations);
  if (!steps) {
    ADD_FAILURE() << "bad steps " << operations << ": " << steps.error().message();
    return {};
  }
  ImageOptions o;
  o.Operations = std::move(*steps);
  return o;
}

// Joins n copies of step into a JSON array with commas only between them: n = 3 gives "[s,s,s]"
// and n = 0 gives "[]".
std::string Repeat(std::string_view step, int n) {
  std::string json = "[";
  for (int i = 0; i < n; ++i) json.append(i ? "," : "").append(step);
  return json + "]";
}

// The ASSERTs return only from this helper. The error must carry a structured Error, compared
// whole with want (message and status), and not just a message.
void ExpectError(const Expected<Image>& image, const Error& want) {
  ASSERT_FALSE(image);
  ASSERT_NE(image.error().error(), nullptr) << image.error().message();
  EXPECT_EQ(*image.error().error(), want);
}

class PipelineTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so jpeg_ is encoded before source_ opens it; swapping
  // the two would open an empty string.
  const std::string jpeg_ = Encode(Pattern(64, 48).get(), ".jpg");
  imaging::Source source_ = Open(jpeg_);
};

// ---- the list and its validation ----

TEST_F(PipelineTest, StepCount) {
  EngineCalls engine;
  ExpectError(Pipeline(source_, {}), Error{"Missing or invalid pipeline operations JSON", 400});
  // Eleven steps break the limit, while the ten below pass, so ten is the maximum.
  ExpectError(Pipeline(source_, Request(Repeat(R"({"operation":"flip"})", 11))),
              Error{"Maximum allowed pipeline operations exceeded", 400});
  // The count is checked before any name.
  ExpectError(Pipeline(source_, Request(Repeat(R"({"operation":"nope"})", 11))),
              Error{"Maximum allowed pipeline operations exceeded", 400});
  EXPECT_TRUE(engine.calls.empty());

  // Ten steps run: every one but the last hands on an intermediate.
  auto image = Pipeline(source_, Request(Repeat(R"({"operation":"flip"})", 10)));
  ASSERT_TRUE(image) << image.error().message();
  // Nine intermediates go through "transform" and the tenth step through "process", the call that
  // encodes; flips keep the 64 x 48 size and the JPEG type.
  Names want(9, "transform");
  want.push_back("process");
  EXPECT_EQ(engine.names(), want);
  EXPECT_EQ(image->Mime, "image/jpeg");
  EXPECT_EQ(image->Width, 64);
  EXPECT_EQ(image->Height, 48);
  EXPECT_FALSE(image->Source);
}

TEST_F(PipelineTest, NamesOutsideTheStepTableFailBeforeAnyWork) {
  struct Case {
    const char* name;
    const char* json_name;
  };
  // Each name is outside the step table, including a capitalized one and the empty name. The JSON
  // escape decodes to a newline, which the message drops, leaving "flip". The valid crop ahead of
  // it must not run, and ignore_failure does not excuse a bad name.
  const Case kCases[] = {
      {"info", "info"},
      {"pipeline", "pipeline"},
      {"watermarkimage", "watermarkimage"},
      {"Crop", "Crop"},
      {"", ""},
      {"flip", "fl\\nip"},  // the newline leaves the message
  };
  EngineCalls engine;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json_name);
    const std::string json = std::string(R"([{"operation":"crop","params":{"width":10}},)") +
                             R"({"operation":")" + c.json_name + R"(","ignore_failure":true}])";
    ExpectError(Pipeline(source_, Request(json)),
                Error{std::string("Unsupported operation name: ") + c.name, 400});
  }
  EXPECT_TRUE(engine.calls.empty());
}

TEST_F(PipelineTest, BadStepParameterFailsBeforeAnyWork) {
  EngineCalls engine;
  // A string where a number belongs fails at validation even with ignore_failure, before the valid
  // crop runs. The error has no structured Error and only a message naming the parameter.
  auto image = Pipeline(source_, Request(R"([{"operation":"crop","params":{"width":10}},
      {"operation":"resize","ignore_failure":true,"params":{"width":"abc"}}])"));
  ASSERT_FALSE(image);
  // A parameter error of the step, passed on as the parameter table made it.
  EXPECT_EQ(image.error().error(), nullptr);
  EXPECT_NE(image.error().message().find("\"width\""), std::string::npos)
      << image.error().message();
  EXPECT_TRUE(engine.calls.empty());
}

// ---- running ----

TEST_F(PipelineTest, CropThenConvert) {
  EngineCalls engine;
  // A crop to width 30 keeps the height of 48, and the convert alone changes the output type.
  auto image = Pipeline(source_, Request(R"([{"operation":"crop","params":{"width":30}},
      {"operation":"convert","params":{"type":"webp"}}])"));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->Mime, "image/webp");
  EXPECT_EQ(imaging::DetermineType(image->Body), WEBP);
  EXPECT_EQ(image->Width, 30);
  EXPECT_EQ(image->Height, 48);
  EXPECT_EQ(engine.names(), (Names{"transform", "process"}));
}

TEST_F(PipelineTest, FailingMiddleStep) {
  // The middle step fails either at its parameter check or inside the engine
  // (an area outside the 30 x 20 image).
  struct Case {
    const char* name;
    const char* middle;
    Names calls_when_skipped;
  };
  // The resize with no size fails its own check without calling the engine, so a skip leaves two
  // calls. The extract reaches the engine and fails there, adding a third, failed "transform"
  // call.
  const Case kCases[] = {
      {"check", R"({"operation":"resize")", {"transform", "process"}},
      {"engine",
       R"({"operation":"extract","params":{"areawidth":100,"areaheight":100})",
       {"transform", "transform", "process"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string first = R"([{"operation":"crop","params":{"width":30,"height":20}},)";
    const std::string last = R"({"operation":"convert","params":{"type":"png"}}])";
    {
      // Skipped: the last step works on the first step's image.
      EngineCalls engine;
      // The middle step is closed with ignore_failure, so the convert works on the crop's 30 x 20
      // image.
      auto image =
          Pipeline(source_, Request(first + c.middle + R"(,"ignore_failure":true},)" + last));
      ASSERT_TRUE(image) << image.error().message();
      EXPECT_EQ(image->Mime, "image/png");
      EXPECT_EQ(image->Width, 30);
      EXPECT_EQ(image->Height, 20);
      EXPECT_EQ(engine.names(), c.calls_when_skipped);
    }
    {
      // Not skipped: the step's error, with the first step's image released.
      auto image = Pipeline(source_, Request(first + c.middle + "}," + last));
      ASSERT_FALSE(image);
      if (std::string_view(c.name) == "check") {
        ASSERT_NE(image.error().error(), nullptr);
        EXPECT_EQ(*image.error().error(), (Error{"Missing required param: height or width", 400}));
      } else {
        EXPECT_EQ(image.error().error(), nullptr);
        EXPECT_TRUE(image.error().Is(imaging::make_error_code(imaging::Errc::kVips)))
            << image.error().message();
      }
    }
  }
}

// When every step is skipped, no image is produced. The answer is then the input bytes untouched,
// with the input's MIME type and a size of zero.
TEST_F(PipelineTest, NothingProducedAnswersTheInputBytes) {
  const std::string png = Encode(Pattern(20, 10, 4).get(), ".png");
  imaging::Source source = Open(png);
  for (
      const char* json : {
          R"([{"operation":"resize","ignore_failure":true}])",
          R"([{"operation":"extract","ignore_failure":true,"params":{"areawidth":500,"areaheight":5}}])",
          R"([{"operation":"rotate","ignore_failure":true},{"operation":"blur","ignore_failure":true}])",
      }) {
    SCOPED_TRACE(json);
    auto image = Pipeline(source, Request(json));
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->Body, png);
    EXPECT_EQ(image->Mime, "image/png");
    EXPECT_EQ(image->Width, 0);
    EXPECT_EQ(image->Height, 0);
    EXPECT_FALSE(image->Source);
  }
}

TEST_F(PipelineTest, SkippedLastStepEncodesTheIntermediateInItsOwnType) {
  // The convert scales 64 x 48 to width 32, giving height 48 * 32 / 64 = 24. The skipped resize
  // leaves that intermediate for the final encode.
  ImageOptions request = Request(R"([
      {"operation":"convert","params":{"type":"webp","quality":10,"width":32}},
      {"operation":"resize","ignore_failure":true,"params":{"type":"gif","quality":90}}])");
  request.MaxPixels = 1e6;
  EngineCalls engine;
  auto image = Pipeline(source_, request);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->Mime, "image/webp");
  EXPECT_EQ(imaging::DetermineType(image->Body), WEBP);
  EXPECT_EQ(image->Width, 32);
  EXPECT_EQ(image->Height, 24);
  ASSERT_EQ(engine.names(), (Names{"transform", "process"}));
  // Default settings but the type: none of the steps' parameters.
  const imaging::Options& e = engine.calls[1].options;
  EXPECT_EQ(e.Type, WEBP);
  EXPECT_EQ(e.Quality, 0);
  EXPECT_EQ(e.Width, 0);
  EXPECT_EQ(e.MaxPixels, 0);
}

TEST_F(PipelineTest, RequestParametersDoNotReachTheSteps) {
  ImageOptions request =
      Request(R"([{"operation":"flip"},{"operation":"crop","params":{"width":20}}])");
  // Request-level size, type and quality are ignored. The output stays JPEG at 20 x 48, taking
  // only the crop's own width.
  request.Width = 10;
  request.Height = 10;
  request.Type = "png";
  request.Quality = 5;
  EngineCalls engine;
  auto image = Pipeline(source_, request);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->Mime, "image/jpeg");
  EXPECT_EQ(image->Width, 20);
  EXPECT_EQ(image->Height, 48);
  ASSERT_EQ(engine.calls.size(), 2u);
  EXPECT_EQ(engine.calls[0].options.Width, 0);
  EXPECT_EQ(engine.calls[0].options.Quality, 0);
  EXPECT_EQ(engine.calls[1].options.Width, 20);
  EXPECT_EQ(engine.calls[1].options.Height, 0);
}

TEST_F(PipelineTest, PixelLimitAppliesToEveryStep) {
  const std::string steps =
      R"([{"operation":"flip"},{"operation":"flop"},{"operation":"zoom","params":{"factor":3}}])";
  {
    ImageOptions request = Request(steps);
    // The limit travels unchanged into each of the three engine calls.
    request.MaxPixels = 1e6;
    EngineCalls engine;
    auto image = Pipeline(source_, request);
    ASSERT_TRUE(image) << image.error().message();
    ASSERT_EQ(engine.calls.size(), 3u);
    for (const auto& call : engine.calls) EXPECT_EQ(call.options.MaxPixels, 1e6);
  }
  {
    // The first two steps stay at the limit; the zoom to 256 x 192 breaks it.
    ImageOptions request = Request(steps);
    // A limit of 3072 pixels, exactly the source's size: flip and flop keep that count and pass,
    // so reaching the limit is allowed, and only the zoom's larger image fails.
    request.MaxPixels = 64 * 48;
    auto image = Pipeline(source_, request);
    ASSERT_FALSE(image);
    EXPECT_TRUE(image.error().Is(imaging::ErrResolutionTooBig)) << image.error().message();
  }
}

// Every engine call of every step carries the request's cancellation, the
// steps that take no parameters and the final encode of a skipped last step
// included; once raised it ends the pipeline, ignore_failure or not.
TEST_F(PipelineTest, CancellationReachesEveryStepAndEndsThePipeline) {
  imaging::Cancellation cancel;
  const std::string steps =
      R"([{"operation":"flip"},{"operation":"autorotate"},{"operation":"rotate","ignore_failure":true}])";
  {
    ImageOptions request = Request(steps);
    request.Cancel = &cancel;
    EngineCalls engine;
    auto image = Pipeline(source_, request);
    ASSERT_TRUE(image) << image.error().message();
    // The rotate with no parameters is skipped, so the third call is the final encode of the
    // autorotated intermediate, and it carries the cancellation too.
    EXPECT_EQ(engine.names(), (Names{"transform", "transform", "process"}));
    for (const auto& call : engine.calls) EXPECT_EQ(call.options.Cancel, &cancel);
  }
  // The cancellation is raised before the second run starts.
  cancel.cancel();
  ImageOptions request =
      Request(R"([{"operation":"flip","ignore_failure":true},{"operation":"flop"}])");
  request.Cancel = &cancel;
  EngineCalls engine;
  auto image = Pipeline(source_, request);
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().Is(imaging::ErrCancelled)) << image.error().message();
  // One call is recorded: the cancelled flip reaches the engine, and its ignore_failure does not
  // let the flop run.
  EXPECT_EQ(engine.calls.size(), 1u);
}

}  // namespace
}  // namespace tessarind::operations
