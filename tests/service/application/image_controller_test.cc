#include "service/application/image_controller.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "operations/request_options.h"

#include "imaging/load.h"
#include "imaging/source.h"
#include "operations/http_date.h"
#include "operations/query.h"
#include "service/application/controllers.h"
#include "service/application/health.h"
#include "service/application/log.h"
#include "service/application/middleware_chains.h"
#include "service/application/observer.h"
#include "service/application/routes.h"
#include "service/application/service_server.h"
#include "service/image_route_fixture.h"
#include "service/metrics/metrics.h"
#include "service/test_server.h"
#include "sources/image_sources.h"
#include "support/fixtures.h"
#include "support/http_client.h"
#include "support/log_sink.h"

namespace tessarind::service {
namespace {

using operations::autoType;
using operations::determineAcceptMimeType;
using operations::pipelineTypes;
using worker::Overlays;

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testhttp::Conn;
using testhttp::Response;
using testing::Encode;
using testing::Open;
using testing::Pattern;

TEST_F(ImageRouteTest, EveryRouteAnswersAPostedImage) {
  Start();
  const std::string jpeg = Jpeg();
  struct Case {
    std::string target;
    int status;
    std::string mime;
  };
  const Case cases[] = {
      {"/resize?width=32", 200, "image/jpeg"},
      {"/fit?width=32&height=32", 200, "image/jpeg"},
      {"/enlarge?width=128&height=96", 200, "image/jpeg"},
      {"/extract?top=1&left=1&areawidth=10&areaheight=10", 200, "image/jpeg"},
      {"/crop?width=20&height=20", 200, "image/jpeg"},
      {"/smartcrop?width=20&height=20", 200, "image/jpeg"},
      {"/rotate?rotate=90", 200, "image/jpeg"},
      {"/autorotate", 200, "image/jpeg"},
      {"/flip", 200, "image/jpeg"},
      {"/flop", 200, "image/jpeg"},
      {"/thumbnail?width=20", 200, "image/jpeg"},
      {"/zoom?factor=2", 200, "image/jpeg"},
      {"/convert?type=png", 200, "image/png"},
      {"/watermark?text=hi", 200, "image/jpeg"},
      {"/blur?sigma=2", 200, "image/jpeg"},
      {"/info", 200, "application/json"},
      {"/pipeline?operations=%5B%7B%22operation%22%3A%22crop%22%2C%22params%22%3A%7B%22width%22%"
       "3A10%2C%22"
       "height%22%3A10%7D%7D%2C%7B%22operation%22%3A%22convert%22%2C%22params%22%3A%7B%22type%22%"
       "3A%22webp%22%7D%7D%5D",
       200, "image/webp"},
      // The overlay of /watermarkimage needs an image source for "image".
      {"/watermarkimage?image=x.png", 400, "application/json"},
  };
  for (const auto& c : cases) {
    const Response res = Post(c.target, jpeg);
    EXPECT_EQ(res.status, c.status) << c.target << " " << res.body;
    EXPECT_EQ(res.header("content-type"), c.mime) << c.target;
    EXPECT_FALSE(res.has("etag")) << c.target;  // POST replies are never revalidated
    if (c.mime.rfind("image/", 0) == 0) {
      auto out = imaging::NewSource(res.body);
      ASSERT_TRUE(out) << c.target;
      EXPECT_EQ(imaging::MIME(out->Type()), c.mime) << c.target;
    }
  }
  const Response info = Post("/info", jpeg);
  EXPECT_NE(info.body.find("\"width\":64"), std::string::npos) << info.body;
}

TEST_F(ImageRouteTest, RawChunkedAndMultipartBodiesGiveTheSameImage) {
  Start();
  const std::string jpeg = Jpeg(300, 200);
  const Response raw = Post("/resize?width=30", jpeg);
  const Response chunked = PostChunked("/resize?width=30", jpeg);
  const Response form =
      PostMultipart("/resize?width=30", Multipart({{"other", "not an image"}, {"file", jpeg}}));
  for (const Response* res : {&raw, &chunked, &form}) {
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->header("content-type"), "image/jpeg");
    EXPECT_EQ(res->header("content-length"), std::to_string(res->body.size()));
  }
  EXPECT_EQ(raw.body, chunked.body);
  EXPECT_EQ(raw.body, form.body);
  EXPECT_EQ(Open(raw.body).Size(), (imaging::Size{30, 20}));
}

TEST_F(ImageRouteTest, RefusalsCarryTheirStatusAndJSON) {
  ServerOptions o;
  o.MaxAllowedSize = 1000;
  o.MaxAllowedPixels = 0.01;  // 10,000 pixels
  Start(o);
  const std::string small = Jpeg(16, 16);
  ASSERT_LT(small.size(), 1000u);
  const std::string big(2000, 'x');
  struct Case {
    std::string name;
    Response res;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"declared length above the limit", Post("/resize?width=10", big), 413,
       ErrorJSON("image size exceeds the maximum of 1000 bytes: 2000 bytes", 413)},
      {"chunked body above the limit", PostChunked("/resize?width=10", big), 413,
       ErrorJSON("image size exceeds the maximum of 1000 bytes", 413)},
      {"multipart file part above the limit",
       PostMultipart("/resize?width=10", Multipart({{"file", big}})), 413,
       ErrorJSON("image size exceeds the maximum of 1000 bytes", 413)},
      // Lengths beyond 63 bits are refused at once, printed capped.
      {"declared length of 2^63",
       Post("/resize?width=10", "", "Content-Length: 9223372036854775808\r\n"), 413,
       ErrorJSON("image size exceeds the maximum of 1000 bytes: 9223372036854775807 bytes", 413)},
      {"declared length of 2^64",
       Post("/resize?width=10", "", "Content-Length: 18446744073709551616\r\n"), 413,
       ErrorJSON("image size exceeds the maximum of 1000 bytes: 9223372036854775807 bytes", 413)},
      {"declared length of 10^30",
       Post("/resize?width=10", "", "Content-Length: 1" + std::string(30, '0') + "\r\n"), 413,
       ErrorJSON("image size exceeds the maximum of 1000 bytes: 9223372036854775807 bytes", 413)},
      {"empty body", Post("/resize?width=10", ""), 400,
       ErrorJSON("Empty or unreadable image", 400)},
      {"empty file part", PostMultipart("/resize?width=10", Multipart({{"file", ""}})), 400,
       ErrorJSON("Empty or unreadable image", 400)},
      {"no file part", PostMultipart("/resize?width=10", Multipart({{"image", small}})), 400,
       ErrorJSON("http: no such file", 400)},
      {"not a form",
       Post("/resize?width=10", "x", "Content-Type: multipart/x-unknown; boundary=a\r\n"), 400,
       ErrorJSON("request Content-Type isn't multipart/form-data", 400)},
      {"no boundary", Post("/resize?width=10", "x", "Content-Type: multipart/form-data\r\n"), 400,
       ErrorJSON("no multipart boundary param in Content-Type", 400)},
      {"unsupported format", Post("/resize?width=10", "GIF89 but not really"), 406,
       ErrorJSON("Unsupported media type", 406)},
      {"truncated image", Post("/resize?width=10", small.substr(0, 10)), 406,
       ErrorJSON("Unsupported media type", 406)},
      {"bad parameter", Post("/resize?width=abc", small), 400,
       ErrorJSON("Error while processing parameters, error while processing parameter "
                 "\\\"width\\\" with value "
                 "\\\"abc\\\", error: cannot read \\\"abc\\\" as a number: invalid syntax",
                 400)},
      {"output type that cannot be saved", Post("/resize?width=10&type=svg", small), 400,
       ErrorJSON("Unsupported output image format", 400)},
      {"auto in capitals", Post("/resize?width=10&type=AUTO", small), 400,
       ErrorJSON("Unsupported output image format", 400)},
      {"too many pixels", Post("/resize?width=10", Blank(101, 100)), 422,
       ErrorJSON("Image resolution is too big", 422)},
      // Each frame is within the limit, all five decoded together are not.
      {"too many pixels in all frames",
       Post("/resize?width=10&animated=true&type=webp", testing::Gif(50, 50, 5)), 422,
       ErrorJSON("Image resolution is too big", 422)},
      {"an operation's own check", Post("/rotate", small), 400,
       ErrorJSON("Missing required param: rotate", 400)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.res.status, c.status) << c.name;
    EXPECT_EQ(c.res.header("content-type"), "application/json") << c.name;
    EXPECT_EQ(c.res.body, c.body) << c.name;
    EXPECT_FALSE(c.res.has("vary")) << c.name;
  }
  // Within the limits the same server answers.
  EXPECT_EQ(Post("/resize?width=10", small).status, 200);
  EXPECT_EQ(PostMultipart("/resize?width=10", Multipart({{"other", big}, {"file", small}})).status,
            200);
}

// Slow uploads hold no worker: while eighteen clients trickle their bodies,
// send a part of a long one, or ask to continue and send nothing, the
// service routes and an image route keep being answered, by a server of two
// workers.
TEST_F(ImageRouteTest, SlowUploadersHoldNoWorker) {
  ServerOptions o;
  Start(o);
  ServerSettings settings = serverSettings(o, kProcessors, {});
  settings.workerThreads = 2;
  ServiceHandlers handlers;
  handlers.form = formController(o);
  handlers.health = healthController(kProcessors);
  server_ = std::make_unique<TestServer>(Staged{}, Routes(o, std::move(handlers)), settings);
  const std::string upload = "POST /resize?width=10 HTTP/1.1\r\nHost: t\r\n";
  std::vector<Conn> trickling, slow;
  for (int i = 0; i < 6; ++i) {
    trickling.push_back(server_->Connect());
    ASSERT_TRUE(trickling.back().Send(upload + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n"));
    slow.push_back(server_->Connect());
    ASSERT_TRUE(
        slow.back().Send(upload + "Content-Length: 20000000\r\n\r\n" + std::string(1000, 'x')));
    slow.push_back(server_->Connect());
    ASSERT_TRUE(slow.back().Send(upload + "Expect: 100-continue\r\nContent-Length: 5000\r\n\r\n"));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& c : trickling) c.Send("1\r\nb\r\n");
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(50ms);
    }
  });
  const std::string jpeg = Jpeg();
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get("/health").status, 200);
    EXPECT_EQ(Get("/form").status, 200);
    EXPECT_EQ(Post("/resize?width=10", jpeg).status, 200);
    // Only requests held behind the slow clients come near a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1min) << "round " << round;
  }
  done = true;
  trickle.join();
  // The slow clients are still connected: the ones that asked to continue
  // were told to.
  for (std::size_t i = 1; i < slow.size(); i += 2) EXPECT_EQ(slow[i].Read().status, 100);
  for (auto& c : trickling) EXPECT_FALSE(c.ClosedWithin(10ms));
}

// Image work nobody will receive stops: at the write deadline the connection
// closes with nothing sent and the blur (minutes of work) is abandoned, so
// the only worker is soon free for the next request.
// A body that ends before its declared length (the client shut its sending
// side) is answered 400 with the read error, and logged; a connection
// reset in the middle of a body gets nothing.
TEST_F(ImageRouteTest, ABodyCutShortIsAnsweredWithItsReadError) {
  ServerOptions o;
  Start(o);
  std::ostringstream accessLog;
  server_ = std::make_unique<TestServer>(
      Staged{}, observe(nullptr, Routes(o), NewLogger(accessLog, "text", "info")),
      serverSettings(o, kProcessors, {}));
  const std::string jpeg = Jpeg();
  const std::string head = "POST /resize?width=10 HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                           std::to_string(jpeg.size()) + "\r\n\r\n";
  for (const std::string& sent : {std::string(), jpeg.substr(0, jpeg.size() / 2)}) {
    SCOPED_TRACE(sent.size());
    Conn c = server_->Connect();
    ASSERT_TRUE(c.Send(head + sent));
    ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
    const Response res = c.Read();
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, operations::NewError("unexpected EOF", 400).JSON());
    EXPECT_TRUE(c.ClosedWithin(60s));
  }
  EXPECT_NE(accessLog.str().find("status=400"), std::string::npos) << accessLog.str();

  {
    Conn reset = server_->Connect();
    ASSERT_TRUE(reset.Send(head + jpeg.substr(0, 100)));
    const linger abort{1, 0};  // closed with a reset
    ASSERT_EQ(::setsockopt(reset.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  }
  EXPECT_EQ(Post("/resize?width=10", jpeg).status, 200);
  // Its record may still be on its way to the log, which ends with this test.
  server_.reset();
}

// The log and the metrics record what the client got. Image work whose
// client went away (here it shut its sending side, which cancels image work)
// is recorded 499 with no bytes, not as the 503 of its cancelled work. A
// request without a body is still answered to a client that has shut its
// sending side, and the connection ends after the reply.
TEST_F(ImageRouteTest, RecordsWhatTheClientGot) {
  ServerOptions o;
  o.EnableMetrics = true;
  Start(o);
  const std::unique_ptr<Metrics> metrics = NewMetrics();
  testing::LogSink accessLog;
  ServiceHandlers handlers;
  handlers.index = indexController(o);
  handlers.health = healthController(kProcessors);
  handlers.metrics = metrics->Handler();
  TestServer server(Staged{},
                    observe(metrics.get(), Routes(o, std::move(handlers)),
                            NewLogger(accessLog.stream(), "text", "debug")),
                    serverSettings(o, kProcessors, {}));

  const std::string big = Jpeg(2000, 2000);  // minutes of blur
  {
    Conn c = server.Connect();
    ASSERT_TRUE(c.Send("POST /blur?sigma=1000 HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                       std::to_string(big.size()) + "\r\n\r\n" + big));
    ASSERT_TRUE(testhttp::PeerReadAll(c.fd()));  // the body is in: the work is under way
    ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
    EXPECT_EQ(c.Read().status, 0);  // closed with nothing sent
  }
  EXPECT_TRUE(accessLog.waitFor("route=/blur status=499 bytes=0 ")) << accessLog.text();
  Conn scrape = server.Connect();
  ASSERT_TRUE(scrape.Send(testhttp::get("/metrics")));
  const std::string series = scrape.Read().body;
  EXPECT_NE(
      series.find("tessarind_http_requests_total{code=\"499\",method=\"POST\",route=\"/blur\"} 1"),
      std::string::npos)
      << series;
  EXPECT_EQ(series.find("code=\"503\""), std::string::npos) << series;

  for (const std::string path : {"/health", "/", "/metrics"}) {
    SCOPED_TRACE(path);
    Conn c = server.Connect();
    ASSERT_TRUE(c.Send(testhttp::get(path)));
    ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
    const Response res = c.Read();
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(c.ClosedWithin(60s));
    EXPECT_TRUE(accessLog.waitFor("route=" + path + " status=200 ")) << accessLog.text();
  }
}

TEST_F(ImageRouteTest, ImageWorkEndsAtTheWriteDeadline) {
  ServerOptions o;
  o.HTTPWriteTimeout = 1;
  Start(o, /*workers=*/1);
  const std::string big = Jpeg(2000, 2000);
  const std::string small = Jpeg();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Post("/blur?sigma=1000", big).status, 0);  // closed, no reply
  // The worker is busy until the blur notices; a request waiting meanwhile
  // meets the same deadline, so ask until one is answered.
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() - start < 60s)
    status = Post("/resize?width=10", small).status;
  EXPECT_EQ(status, 200);
}

TEST_F(ImageRouteTest, PixelLimitIsStrictlyAbove) {
  Start();  // 18 megapixels
  // Headers alone decide the limit: a 4000 x 4500 PNG passes, 4001 x 4500 does not.
  EXPECT_EQ(Post("/info", Blank(4000, 4500)).status, 200);
  const Response refused = Post("/info", Blank(4001, 4500));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, ErrorJSON("Image resolution is too big", 422));
}

TEST_F(ImageRouteTest, OutputNegotiationVariesOnAccept) {
  Start();
  const std::string jpeg = Jpeg();
  struct Case {
    std::string accept;
    std::string mime;
  };
  const Case cases[] = {
      {"image/avif;q=0, image/webp", "image/webp"},
      {"image/webp;q=0.1, image/avif", "image/webp"},  // header order, not q
      {"text/html, IMAGE/AVIF", "image/avif"},
      {"image/*", "image/jpeg"},  // the source's own type
      {"", "image/jpeg"},
      {"garbage;;;, image/webp;q=oops", "image/webp"},  // an unparsable q does not refuse
  };
  for (const auto& c : cases) {
    const std::string accept = c.accept.empty() ? "" : "Accept: " + c.accept + "\r\n";
    const Response res = Post("/resize?width=20&type=auto", jpeg, accept);
    ASSERT_EQ(res.status, 200) << c.accept << res.body;
    EXPECT_EQ(res.header("content-type"), c.mime) << c.accept;
    EXPECT_EQ(res.header("vary"), "Accept") << c.accept;
  }
  // A failure after negotiation still says what the reply varied on.
  const Response failed = Post("/rotate?type=auto", jpeg, "Accept: image/webp\r\n");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.header("vary"), "Accept");
  // A pipeline step's auto varies too; a request type fills the last step.
  const std::string steps =
      "%5B%7B%22operation%22%3A%22resize%22%2C%22params%22%3A%7B%22width%22%3A20%2C%22type%22%3A%"
      "22auto%22%7D%7D%5D";
  Response res = Post("/pipeline?operations=" + steps, jpeg, "Accept: image/webp\r\n");
  EXPECT_EQ(res.header("content-type"), "image/webp");
  EXPECT_EQ(res.header("vary"), "Accept");
  const std::string plain =
      "%5B%7B%22operation%22%3A%22resize%22%2C%22params%22%3A%7B%22width%22%3A20%7D%7D%5D";
  res = Post("/pipeline?type=png&operations=" + plain, jpeg);
  EXPECT_EQ(res.header("content-type"), "image/png");
  EXPECT_FALSE(res.has("vary"));
}

TEST_F(ImageRouteTest, ReplyHeaders) {
  ServerOptions o;
  o.ReturnSize = true;
  o.EnableURLSource = true;  // lets GET requests reach the test images
  Start(o);
  const std::string jpeg = Jpeg();
  Response res = Post("/resize?width=32&type=png&filename=C:%5Cphotos%5Cmy%20photo.JPG", jpeg);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("image-width"), "32");
  EXPECT_EQ(res.header("image-height"), "24");
  EXPECT_EQ(res.header("content-disposition"), "inline; filename=\"my photo.png\"");
  res = Post("/info?filename=photo.jpg", jpeg);
  EXPECT_EQ(res.header("content-disposition"), "inline; filename=photo");
  EXPECT_FALSE(res.has("image-width"));
  res = Post("/resize?width=32&filename=%2F", jpeg);
  EXPECT_FALSE(res.has("content-disposition"));
  // HEAD of a GET source: the headers of the full reply, no body.
  testImages()["head"] = {jpeg};
  res = Get("/resize?width=32&" + TestImageParam("head"), "", /*head=*/true);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "image/jpeg");
  EXPECT_NE(res.header("content-length"), "0");
  EXPECT_EQ(res.header("image-width"), "32");
}

TEST_F(ImageRouteTest, GetRepliesRevalidate) {
  ServerOptions o;
  o.ForwardCacheControl = true;
  o.EnableURLSource = true;
  Start(o);
  const auto modified =
      system_clock::time_point(std::chrono::sys_days(std::chrono::year{2024} / 5 / 1)) + 10h +
      700ms;
  testImages()["photo"] = {Jpeg(), modified, "public, max-age=60"};
  const std::string target = "/resize?width=20&" + TestImageParam("photo");

  const Response first = Get(target);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string etag = first.header("etag");
  EXPECT_EQ(etag.size(), 34u);
  EXPECT_EQ(first.header("last-modified"), "Wed, 01 May 2024 10:00:00 GMT");
  EXPECT_EQ(first.header("cache-control"), "public, max-age=60");

  struct Case {
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"If-None-Match: " + etag + "\r\n", 304},
      {"If-None-Match: W/" + etag + "\r\n", 304},
      {"If-None-Match: \"other\"\r\nIf-Modified-Since: Wed, 01 May 2024 11:00:00 GMT\r\n", 200},
      {"If-Modified-Since: Wed, 01 May 2024 10:00:00 GMT\r\n", 304},
      {"If-Modified-Since: Wed, 01 May 2024 09:59:59 GMT\r\n", 200},
  };
  for (const auto& c : cases) {
    const Response res = Get(target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.headers;
    EXPECT_EQ(res.header("etag"), etag) << c.headers;
    if (c.status == 304) {
      EXPECT_EQ(res.body, "") << c.headers;
    }
  }
  // A 304 comes before the parameters are read.
  EXPECT_EQ(Get("/resize?width=20&type=nonsense&" + TestImageParam("photo"), "If-None-Match: *\r\n")
                .status,
            304);
  // An error reply drops the validators but keeps the forwarded Cache-Control.
  const Response failed = Get("/resize?type=nonsense&" + TestImageParam("photo"));
  EXPECT_EQ(failed.status, 400);
  EXPECT_FALSE(failed.has("etag"));
  EXPECT_FALSE(failed.has("last-modified"));
  EXPECT_EQ(failed.header("cache-control"), "public, max-age=60");
  // A source's own failure keeps its status and message.
  const Response missing = Get("/resize?width=20&" + TestImageParam("absent"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, ErrorJSON("error fetching remote http image: (status=404) (url=" +
                                        images_.url("/absent") + ")",
                                    404));
}

// Good and hostile uploads at once: each request gets its own answer.
TEST_F(ImageRouteTest, ConcurrentRequestsDoNotDisturbEachOther) {
  ServerOptions o;
  o.MaxAllowedSize = 100000;
  Start(o);
  const std::string jpeg = Jpeg(200, 100);
  std::vector<std::thread> clients;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        switch ((t + i) % 4) {
          case 0: {
            const Response res = Post("/resize?width=" + std::to_string(20 + t), jpeg);
            auto out = imaging::NewSource(res.body);
            if (res.status != 200 || !out || out->Size().Width != 20 + t) ++wrong;
            break;
          }
          case 1:
            if (Post("/resize?width=10", "not an image").status != 406) ++wrong;
            break;
          case 2:
            if (PostChunked("/resize?width=10", std::string(200000, 'x')).status != 413) ++wrong;
            break;
          default:
            if (PostMultipart("/resize?width=10",
                              "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n" +
                                  std::string(100, 'x'))
                    .status != 400)
              ++wrong;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(inFlight_.count(), 0);
}

TEST(ImageControllerTest, DetermineAcceptMimeType) {
  struct Case {
    std::string accept;
    std::string want;
  };
  const Case cases[] = {
      {"image/avif;q=0, image/webp", "webp"},
      {"image/webp;q=0.1, image/avif", "webp"},
      {"image/jxl", "jxl"},
      {" Image/AVIF ; charset=x", "avif"},
      {"image/webp;q=-1, image/jxl;q=0.0", ""},
      {"image/webp;q=nan", "webp"},    // not a number that is at most 0
      {"image/webp;q=x", "webp"},      // unparsable: kept
      {"image/webp;q=1;q=0", "webp"},  // unreadable parameters: the type alone
      {"image/*, */*", ""},
      {"image/webp/x, image/avif", "avif"},
      {"", ""},
      {",,,", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(determineAcceptMimeType(c.accept), c.want) << c.accept;
}

TEST(ImageControllerTest, AutoTypeFallsBackOnTheSource) {
  EXPECT_EQ(autoType("image/avif", Open(Jpeg())), "avif");
  EXPECT_EQ(autoType("image/*", Open(Png())), "png");
  EXPECT_EQ(autoType("", Open(Encode(Pattern(8, 8).get(), ".gif"))), "gif");
  EXPECT_EQ(autoType("image/*", Open(Webp(3))), "jpeg");
  EXPECT_EQ(autoType("image/*", Open(Webp(4))), "png");
}

TEST(ImageControllerTest, PipelineTypes) {
  const imaging::Source source = Open(Png());
  const auto steps = [](std::vector<std::optional<nlohmann::json>> params) {
    operations::ImageOptions o;
    for (auto& p : params) {
      operations::PipelineOperation step;
      step.Name = "resize";
      step.Params = std::move(p);
      o.Operations.push_back(std::move(step));
    }
    return o;
  };
  // The last step gets the request's type when it has no string of its own.
  operations::ImageOptions o =
      steps({nlohmann::json::object(), std::nullopt, nlohmann::json{{"type", 5}}});
  o.Type = "webp";
  EXPECT_FALSE(pipelineTypes(o, "", source));
  EXPECT_EQ(o.Operations[0].Params, nlohmann::json::object());
  EXPECT_FALSE(o.Operations[1].Params.has_value());
  EXPECT_EQ(o.Operations[2].Params, (nlohmann::json{{"type", "webp"}}));

  o = steps({std::nullopt});
  o.Type = "png";
  EXPECT_FALSE(pipelineTypes(o, "", source));
  EXPECT_EQ(o.Operations[0].Params, (nlohmann::json{{"type", "png"}}));

  // "auto" is negotiated against the request's source; other strings stay.
  o = steps({nlohmann::json{{"type", "auto"}}, nlohmann::json{{"type", "gif"}}});
  o.Type = "jpeg";
  EXPECT_TRUE(pipelineTypes(o, "image/webp", source));
  EXPECT_EQ(o.Operations[0].Params, (nlohmann::json{{"type", "webp"}}));
  EXPECT_EQ(o.Operations[1].Params, (nlohmann::json{{"type", "gif"}}));

  o = steps({});
  EXPECT_FALSE(pipelineTypes(o, "image/webp", source));
}

// Which requests wait on the network for an overlay, and which overlays a
// request fetches: those of the image watermark route and of the image
// watermark steps of a pipeline that validates (checked as the image work
// checks it, step types filled in from the request's). An overlay that could
// not be had is still handed on, as its failure.
TEST(ImageControllerTest, OverlaysFetchedBeforeTheImageWork) {
  const auto query = [](const std::string& operations, const std::string& rest = "") {
    return "operations=" + operations::FormEncode(operations) + rest;
  };
  const auto request = [](std::string rawQuery) {
    Request r;
    r.method = "POST";
    r.rawQuery = std::move(rawQuery);
    return r;
  };
  const std::string remoteStep =
      R"([{"operation":"watermarkImage","params":{"image":"https://h/w.png"}}])";
  const struct {
    std::string query;
    bool fetches;
  } kRemote[] = {
      {"image=" + operations::FormEncode("http://h/w.png"), true},
      {"image=logos%2Fw.png", false},
      {query(remoteStep), true},
      {query(
           R"([{"operation":"resize"},{"operation":"watermarkImage","params":{"image":"logos/w.png"}}])"),
       false},
      {query(R"([{"operation":"watermark","params":{"image":"http://h/w.png"}}])"), false},
      {query("[{"), false},
  };
  for (const auto& c : kRemote) EXPECT_EQ(fetchesOverlay(request(c.query)), c.fetches) << c.query;

  const std::string steps =
      R"([{"operation":"resize","params":{"width":10}},{"operation":"watermarkImage","params":{"image":"a.png"}},)"
      R"({"operation":"watermarkImage"}])";
  const std::string typed =
      R"([{"operation":"watermarkImage","params":{"image":"a.png","type":5}}])";
  const struct {
    std::string query;
    operations::Operation op;
    bool route;
    std::vector<bool> steps;  // which steps got an overlay
  } kFetched[] = {
      {"image=a.png", operations::WatermarkImage, true, {}},
      {"image=a.png&type=svg", operations::WatermarkImage, false, {}},
      {"image=a.png&width=x", operations::WatermarkImage, false, {}},
      {"image=a.png", operations::Resize, false, {}},
      {query(steps), operations::Pipeline, false, {false, true, false}},
      {query(typed, "&type=png"), operations::Pipeline, false, {true}},
      {query(typed), operations::Pipeline, false, {}},
      {query(R"([{"operation":"watermarkImage","params":{"image":"a.png"}},{"operation":"nope"}])"),
       operations::Pipeline,
       false,
       {}},
  };
  const sources::ImageSources sources;  // none: every fetch fails, but is made
  for (const auto& c : kFetched) {
    const Overlays overlays = fetchOverlays(sources, request(c.query), c.op);
    EXPECT_EQ(overlays.route.has_value(), c.route) << c.query;
    std::vector<bool> fetched;
    for (const auto& step : overlays.steps) fetched.push_back(step.has_value());
    EXPECT_EQ(fetched, c.steps) << c.query;
  }
}

TEST(ImageControllerTest, ContentDisposition) {
  struct Case {
    std::string filename;
    std::string mime;
    std::string want;
  };
  const Case cases[] = {
      {"photo.jpg", "application/json", "inline; filename=photo"},
      {"C:\\photos\\my photo.PNG", "image/jpeg", "inline; filename=\"my photo.jpg\""},
      {"archive.tar.gz", "image/tiff", "inline; filename=archive.tar.tif"},
      {"a/b/c.png/", "image/webp", "inline; filename=c.webp"},
      {".png", "image/png", "inline; filename=.png"},
      {".png", "application/json", "inline; filename=\"\""},
      {"  name  ", "image/gif", "inline; filename=name.gif"},
      {"say \"hi\".jpg", "image/png", "inline; filename=\"say \\\"hi\\\".png\""},
      {"dir\\say\\\"hi\".jpg", "image/png", "inline; filename=\"\\\"hi\\\".png\""},
      {"caf\xc3\xa9.jpg", "image/avif", "inline; filename*=utf-8''caf%C3%A9.avif"},
      {"tab\there", "image/png", "inline; filename*=utf-8''tab%09here.png"},
      {"", "image/png", ""},
      {"/", "image/png", ""},
      {"\\\\", "image/png", ""},
      {"   ", "image/png", ""},
      {".", "image/png", ""},
      {"dir/.", "image/png", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contentDisposition(c.filename, c.mime), c.want) << c.filename;
}

TEST(ImageControllerTest, AdaptConcurrencyDividesTheProcessors) {
  InFlightImages inFlight(8);
  std::vector<AdaptedConcurrency> counted;
  std::vector<std::int64_t> seen;
  for (int i = 0; i < 9; ++i) {
    counted.push_back(inFlight.adapt());
    seen.push_back(counted.back().value());
  }
  EXPECT_EQ(seen[0], 8);
  EXPECT_EQ(seen[1], 4);
  EXPECT_EQ(seen[2], 2);
  EXPECT_EQ(seen[8], 1);
  EXPECT_EQ(inFlight.count(), 9);
  counted.clear();
  EXPECT_EQ(inFlight.count(), 0);
}

}  // namespace
}  // namespace tessarind::service
