#include "service/transport/http2_session.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/application/log.h"
#include "service/application/observer.h"
#include "service/application/service_server.h"
#include "service/image_route_fixture.h"
#include "service/test_server.h"
#include "support/h2_client.h"
#include "support/log_sink.h"
#include "support/tls_files.h"

namespace tessarind::service {
namespace {

using namespace std::chrono_literals;
using testh2::Client;
using testh2::Fields;

constexpr std::uint32_t kNoError = 0, kProtocolError = 1, kCancel = 8, kRefusedStream = 7;

ServerSettings h2(ServerSettings s = {}) {
  s.cleartextHttp2 = true;
  return s;
}

// A gate the handlers of a test wait at until it opens.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Reads the whole body; answers its size, or 413 with the read error.
void countBody(Request& r, ResponseWriter& w) {
  std::string body;
  char buf[8192];
  for (;;) {
    auto n = r.body(buf, sizeof buf);
    if (!n) {
      w.WriteHeader(413);
      w.Write(n.error().message());
      return;
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  w.Write(std::to_string(body.size()));
}

// countBody, except that "/stall" waits at the gate first (its body held).
Handler stallingCounter(Gate& gate) {
  return [&gate](Request& r, ResponseWriter& w) {
    if (r.path == "/stall") gate.wait();
    countBody(r, w);
  };
}

// ---- the service's routes over both protocols ----

class Http2RoutesTest : public ImageRouteTest {};

TEST_F(Http2RoutesTest, ConcurrentStreamsGetTheBytesOfHttp11) {
  Start();
  std::ostringstream accessLog;
  ServerOptions o;
  TestServer h2server(Staged{}, observe(nullptr, Routes(o), NewLogger(accessLog, "text", "info")),
                      h2(serverSettings(o, kProcessors, {})));

  const std::string jpeg = Jpeg(200, 150);
  const std::string form = Multipart({{"file", jpeg}});
  const Fields formType{{"content-type", "multipart/form-data; boundary=XyZ"}};
  struct Case {
    std::string method, target, body;
    Fields fields;
    Response http1;
  };
  std::vector<Case> cases{
      {"POST", "/resize?width=40", jpeg, {}, Post("/resize?width=40", jpeg)},
      {"POST", "/resize?width=40&type=png", form, formType,
       PostMultipart("/resize?width=40&type=png", form)},
      {"POST", "/resize?width=0", jpeg, {}, Post("/resize?width=0", jpeg)},
      {"GET", "/resize?width=40", "", {}, Get("/resize?width=40")},
      {"GET", "/nothing-here", "", {}, Get("/nothing-here")},
      {"PUT",
       "/resize",
       jpeg,
       {},
       Send("PUT /resize HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(jpeg.size()) +
            "\r\n\r\n" + jpeg)},
  };
  Client c(h2server.server().port());
  // Every request is under way before the first reply is read.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(c.Headers(
        static_cast<std::int32_t>(2 * i + 1), cases[i].method, cases[i].target,
        [&] {
          Fields f = cases[i].fields;
          if (!cases[i].body.empty())
            f.emplace_back("content-length", std::to_string(cases[i].body.size()));
          return f;
        }(),
        cases[i].body.empty()));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].body.empty()) {
      ASSERT_TRUE(c.Body(static_cast<std::int32_t>(2 * i + 1), cases[i].body));
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].method + " " + cases[i].target);
    const auto& got = c.Await(static_cast<std::int32_t>(2 * i + 1));
    const Response& want = cases[i].http1;
    ASSERT_TRUE(got.complete);
    EXPECT_NE(want.status, 0);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.body, want.body);
    for (const std::string name :
         {"content-type", "content-length", "server", "etag", "cache-control"}) {
      EXPECT_EQ(got.headers.count(name) ? got.headers.at(name) : "", want.header(name)) << name;
    }
  }
  const auto health = c.Request(99, "GET", "/health") ? c.Await(99) : testh2::Reply{};
  const Response health1 = Get("/health");
  EXPECT_EQ(health.status, health1.status);
  EXPECT_EQ(health.headers.at("content-type"), health1.header("content-type"));
  EXPECT_NE(accessLog.str().find("HTTP/2.0"), std::string::npos) << accessLog.str();
}

// The log records what the client got: a body that ends before its declared
// length is reset by nghttp2 and logged 400 (it never reached its image
// work); a stream the client resets while its image work runs is logged 499.
TEST_F(Http2RoutesTest, ABodyCutShortIsLogged400AndAResetStream499) {
  Start();
  ServerOptions o;
  testing::LogSink accessLog;
  TestServer h2server(Staged{},
                      observe(nullptr, Routes(o), NewLogger(accessLog.stream(), "text", "info")),
                      h2(serverSettings(o, kProcessors, {})));
  Client c(h2server.server().port());
  const std::string jpeg = Jpeg();
  ASSERT_TRUE(c.Headers(1, "POST", "/resize?width=10",
                        {{"content-length", std::to_string(jpeg.size())}}, false));
  ASSERT_TRUE(c.Body(1, jpeg.substr(0, jpeg.size() / 2)));
  EXPECT_EQ(c.Await(1).reset, kProtocolError);
  EXPECT_TRUE(accessLog.waitFor("route=/resize status=400 bytes=0 ")) << accessLog.text();

  const std::string big = Jpeg(2000, 2000);  // minutes of blur
  ASSERT_TRUE(c.Headers(3, "POST", "/blur?sigma=1000",
                        {{"content-length", std::to_string(big.size())}}, false));
  ASSERT_TRUE(c.Body(3, big));
  ASSERT_TRUE(c.SendFrame(testh2::kRstStream, 0, 3, Client::U32(kCancel)));
  EXPECT_TRUE(accessLog.waitFor("route=/blur status=499 bytes=0 ")) << accessLog.text();
  EXPECT_EQ(accessLog.text().find("route=/resize status=499"), std::string::npos);
}

// nghttp, a client of its own, on one connection with several streams.
TEST_F(Http2RoutesTest, NghttpStreamsShareOneConnection) {
  Start();
  ServerOptions o;
  TestServer h2server(Staged{}, Routes(o), h2(serverSettings(o, kProcessors, {})));
  char dir[] = "/tmp/h2nghttpXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string photo = std::string(dir) + "/photo.jpg", out = std::string(dir) + "/out";
  {
    std::FILE* f = std::fopen(photo.c_str(), "wb");
    const std::string jpeg = Jpeg(300, 200);
    std::fwrite(jpeg.data(), 1, jpeg.size(), f);
    std::fclose(f);
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(h2server.server().port());
  // -m sends the request 8 times, all at once.
  const std::string command =
      "nghttp -nv -m 8 -d " + photo + " '" + base + "/resize?width=50' > " + out + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::FILE* f = std::fopen(out.c_str(), "rb");
  std::string verbose;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) verbose.append(buf, n);
  std::fclose(f);
  std::remove(photo.c_str());
  std::remove(out.c_str());
  ::rmdir(dir);
  std::size_t ok = 0;
  for (std::size_t at = 0; (at = verbose.find(":status: 200", at)) != std::string::npos; ++at) ++ok;
  EXPECT_EQ(ok, 8u) << verbose.substr(0, 4000);
}

// ---- bodies ----

TEST(Http2SessionTest, BodyOverTheLimitIsRefusedAndOthersGoOn) {
  ServerSettings s;
  s.bodyRule = [](const Request&) {
    return BodyRule{.cap = 1000, .pastCap = operations::Failure::Plain("body over 1000 bytes")};
  };
  TestServer server(countBody, h2(s));
  Client c(server.server().port());
  // A declared length over the limit is answered before any of it is sent.
  ASSERT_TRUE(c.Headers(1, "POST", "/", {{"content-length", "5000"}}, false));
  const auto& declared = c.Await(1);
  EXPECT_EQ(declared.status, 413);
  EXPECT_NE(declared.body.find("1000"), std::string::npos);
  // Without a length: read up to just past the limit.
  ASSERT_TRUE(c.Headers(3, "POST", "/", {}, false));
  c.Body(3, std::string(5000, 'x'));
  EXPECT_EQ(c.Await(3).status, 413);
  ASSERT_TRUE(c.Request(5, "POST", "/", std::string(1000, 'x')));
  EXPECT_EQ(c.Await(5).body, "1000");
}

// A PING round trip: everything sent before it has been read by the
// server, and everything the server sent before its answer has been read.
bool RoundTrip(Client& c) {
  if (!c.SendFrame(testh2::kPing, 0, 0, std::string(8, 'p'))) return false;
  while (auto f = c.Next(60s)) {
    if (f->type == testh2::kPing && (f->flags & testh2::kAck)) return true;
  }
  return false;
}

TEST(Http2SessionTest, ResetMidUploadGivesItsRoomBackAndSkipsTheHandler) {
  std::atomic<int> calls{0};
  ServerSettings s;
  s.bodyBudget = 64 << 10;
  s.readTimeout = 10s;
  TestServer server(
      [&](Request& r, ResponseWriter& w) {
        ++calls;
        countBody(r, w);
      },
      h2(s));
  Client c(server.server().port());
  const std::string body(60000, 'x');
  ASSERT_TRUE(c.Headers(1, "POST", "/", {{"content-length", "120000"}}, false));
  ASSERT_EQ(c.SendAllowed(1, body, false), body.size());
  ASSERT_TRUE(RoundTrip(c));  // the server holds those bytes
  ASSERT_TRUE(c.SendFrame(testh2::kRstStream, 0, 1, Client::U32(kCancel)));
  // The budget is free again: a body as large goes through at once.
  ASSERT_TRUE(c.Request(3, "POST", "/", body));
  EXPECT_EQ(c.Await(3).body, "60000");
  EXPECT_EQ(calls, 1);
}

TEST(Http2SessionTest, StalledHandlerHoldsBackOtherBodies) {
  Gate gate;
  ServerSettings s;
  s.bodyBudget = 64 << 10;
  TestServer server(stallingCounter(gate), h2(s));
  Client c(server.server().port());
  ASSERT_TRUE(c.Request(1, "POST", "/stall", std::string(64 << 10, 'x')));
  ASSERT_TRUE(RoundTrip(c));  // its handler now holds the whole budget
  const std::string big(400 << 10, 'y');
  ASSERT_TRUE(c.Headers(3, "POST", "/", {{"content-length", std::to_string(big.size())}}, false));
  std::size_t sent = 0;
  // Each round trip brings every window the server gave for what came before.
  for (int round = 0; round < 10; ++round) {
    sent += c.SendAllowed(3, std::string_view(big).substr(sent));
    ASSERT_TRUE(RoundTrip(c));
  }
  // No window is given back for bytes that have no room.
  EXPECT_LT(sent, 200u << 10);
  gate.open();
  ASSERT_TRUE(c.Body(3, std::string_view(big).substr(sent)));
  EXPECT_EQ(c.Await(3).body, std::to_string(big.size()));
  EXPECT_EQ(c.Await(1).body, std::to_string(64 << 10));
}

// A stream's window opens only by the room its body is granted: while the
// budget is used up, streams waiting for room hold nothing of their bodies.
// Only what a client sends before it has our settings is held without
// room, at most the protocol's default window of its connection.
TEST(Http2SessionTest, BodiesComeOnlyIntoGrantedRoom) {
  Gate gate;
  ServerSettings s;
  s.bodyBudget = 64 << 10;
  TestServer server(stallingCounter(gate), h2(s));
  const unsigned short port = server.server().port();
  Client holder(port);
  ASSERT_TRUE(holder.Request(1, "POST", "/stall", std::string(64 << 10, 'x')));
  ASSERT_TRUE(RoundTrip(holder));  // its handler now holds the whole budget

  constexpr int kClients = 12, kStreams = 16;
  const std::string body(64 << 10, 'y');
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::vector<std::size_t>> sent(kClients, std::vector<std::size_t>(kStreams, 0));
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    Client& c = *clients.back();
    // Half of them know our settings (and the connection's window) first.
    const bool informed = i % 2 == 0;
    if (informed) {
      ASSERT_TRUE(RoundTrip(c));
    }
    for (int k = 0; k < kStreams; ++k) {
      ASSERT_TRUE(c.Headers(1 + 2 * k, "POST", "/",
                            {{"content-length", std::to_string(body.size())}}, false));
      sent[i][k] = c.SendAllowed(1 + 2 * k, body, true);
    }
    ASSERT_TRUE(RoundTrip(c));
  }
  const auto held = server.server().bodyMemory();
  // The early bytes are held in the budget too: each connection's within
  // the protocol's default window.
  EXPECT_LE(held.granted, (64u << 10) + 1024 + held.early);
  EXPECT_LE(held.early, (kClients / 2) * 65535u);

  // Once room comes back every body is read whole.
  gate.open();
  EXPECT_EQ(holder.Await(1, 60s).body, std::to_string(64 << 10));
  std::vector<std::thread> finish;
  for (int i = 0; i < kClients; ++i) {
    finish.emplace_back([&, i] {
      // Every stream sends as its window opens, as a client does.
      Client& c = *clients[i];
      for (bool more = true; more;) {
        more = false;
        for (int k = 0; k < kStreams; ++k) {
          sent[i][k] += c.SendAllowed(1 + 2 * k, std::string_view(body).substr(sent[i][k]));
          more = more || sent[i][k] < body.size();
        }
        if (more && !c.Next(60s)) break;
      }
      for (int k = 0; k < kStreams; ++k)
        EXPECT_EQ(c.Await(1 + 2 * k, 60s).body, std::to_string(body.size()));
    });
  }
  for (auto& t : finish) t.join();
  EXPECT_EQ(server.server().bodyMemory().early, 0u);
}

// Streams that never send their bodies hold only their first windows,
// which together stay within a small promise per connection; the streams
// waiting for one get theirs as the others' bytes come, and every body is
// read whole.
TEST(Http2SessionTest, FirstWindowsAreSmallPromisesBoundedPerConnection) {
  TestServer server(countBody, h2());
  Client c(server.server().port());
  ASSERT_TRUE(RoundTrip(c));  // our settings are acknowledged
  constexpr int kStreams = 40;
  const std::string body(256 << 10, 'z');
  for (int k = 0; k < kStreams; ++k) {
    ASSERT_TRUE(c.Headers(1 + 2 * k, "POST", "/", {{"content-length", std::to_string(body.size())}},
                          false));
  }
  ASSERT_TRUE(RoundTrip(c));
  EXPECT_LE(server.server().bodyMemory().granted, (64u << 10) + kStreams * 1024);

  std::vector<std::size_t> sent(kStreams, 0);
  for (bool more = true; more;) {
    more = false;
    for (int k = 0; k < kStreams; ++k) {
      sent[k] += c.SendAllowed(1 + 2 * k, std::string_view(body).substr(sent[k]));
      more = more || sent[k] < body.size();
    }
    if (more) {
      ASSERT_TRUE(c.Next(60s));
    }
  }
  for (int k = 0; k < kStreams; ++k)
    EXPECT_EQ(c.Await(1 + 2 * k, 60s).body, std::to_string(body.size()));
}

// Before a client has acknowledged our settings, what its connection may
// send is the protocol's default window, whatever its streams' windows
// are: more is a flow-control error, and nothing beyond is held.
TEST(Http2SessionTest, EarlyBytesBeyondTheConnectionWindowAreAFlowControlError) {
  TestServer server(countBody, h2());
  Client c(server.server().port());  // sends its settings, acknowledges none
  const std::string chunk(16000, 'e');
  for (std::int32_t id : {1, 3}) {
    ASSERT_TRUE(c.Headers(id, "POST", "/", {{"content-length", "48000"}}, false));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.SendFrame(testh2::kData, 0, id, chunk));
  }
  while (!c.ended && !c.goawayError && c.Next(60s)) {
  }
  EXPECT_EQ(c.goawayError, 3u);  // FLOW_CONTROL_ERROR
  EXPECT_LE(server.server().bodyMemory().early, 65535u);
}

// A stream of an image route is admitted on its head: a refused upload
// never gets a window, and nothing of its body is held.
TEST_F(Http2RoutesTest, RefusedUploadsGetNoWindow) {
  ServerOptions o;
  o.APIKey = "s3cret";
  Start(o);
  TestServer h2server(Staged{}, Routes(o), h2(serverSettings(o, kProcessors, {})));
  Client c(h2server.server().port());
  ASSERT_TRUE(RoundTrip(c));
  const std::string jpeg = Jpeg();
  const Fields length{{"content-length", std::to_string(jpeg.size())}, {"expect", "100-continue"}};
  ASSERT_TRUE(c.Headers(1, "POST", "/resize?width=10", length, false));
  const auto& refused = c.Await(1);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, operations::ErrAPIKeyRejected().JSON());
  EXPECT_EQ(c.SendAllowed(1, jpeg), 0u);
  EXPECT_EQ(h2server.server().bodyMemory().granted, 0u);
  EXPECT_EQ(h2server.server().bodyMemory().early, 0u);

  Fields keyed = length;
  keyed.emplace_back("api-key", "s3cret");
  ASSERT_TRUE(c.Headers(3, "POST", "/resize?width=10", keyed, false));
  ASSERT_TRUE(c.Body(3, jpeg));
  EXPECT_EQ(c.Await(3).status, 200);
}

// Debian's curl shows the reply to an upload refused on its head (the API
// key, the longest body, the rate limit) and succeeds, although its body is
// far beyond what it may send before the reply: it sends no more than the
// window it has before our settings, and the server holds nothing of it.
TEST_F(Http2RoutesTest, CurlShowsTheRefusalOfAnUpload) {
  const std::string file =
      ::testing::TempDir() + "/h2-refused-" + std::to_string(::getpid()) + ".bin";
  std::ofstream(file, std::ios::binary) << std::string(4 << 20, 'x');
  struct Case {
    std::string name;
    ServerOptions o;
    int status;
  };
  std::vector<Case> cases(3);
  cases[0] = {"API key", {}, 401};
  cases[0].o.APIKey = "s3cret";
  cases[1] = {"longest body", {}, 413};
  cases[1].o.MaxAllowedSize = 1 << 20;
  cases[2] = {"rate limit", {}, 429};
  cases[2].o.Concurrency = 1;
  cases[2].o.Burst = -1;  // no request passes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.o);
    TestServer h2server(Staged{}, Routes(c.o), h2(serverSettings(c.o, kProcessors, {})));
    const std::string out = testing::CommandOutput(
        "curl -sS --http2-prior-knowledge -m 60 -o /dev/null"
        " -w '%{http_code} %{size_download} %{size_upload}' --data-binary @" +
        file + " 'http://127.0.0.1:" + std::to_string(h2server.server().port()) +
        "/resize?width=10'; echo \" $?\"");
    std::istringstream fields(out);
    int status = 0, exit = -1;
    std::size_t downloaded = 0, uploaded = 0;
    fields >> status >> downloaded >> uploaded >> exit;
    EXPECT_EQ(exit, 0) << out;
    EXPECT_EQ(status, c.status) << out;
    EXPECT_GT(downloaded, 0u) << out;
    EXPECT_LE(uploaded, 65535u) << out;
    EXPECT_EQ(h2server.server().bodyMemory().granted, 0u);
    EXPECT_EQ(h2server.server().bodyMemory().early, 0u);
  }
  std::filesystem::remove(file);
}

// ---- responses ----

TEST(Http2SessionTest, AReaderThatStopsBlocksOnlyItsStream) {
  const std::string big(1 << 20, 'b');
  TestServer server(
      [&](Request& r, ResponseWriter& w) { w.Write(r.path == "/big" ? big : "small"); }, h2());
  Client c(server.server().port());
  c.held.insert(1);  // its window is never given back
  ASSERT_TRUE(c.Request(1, "GET", "/big"));
  ASSERT_TRUE(c.Request(3, "GET", "/small"));
  EXPECT_EQ(c.Await(3).body, "small");
  while (c.replies[1].body.size() < 65535u && c.Next(60s)) {
  }
  ASSERT_TRUE(RoundTrip(c));  // nothing more comes meanwhile
  EXPECT_FALSE(c.replies[1].done());
  EXPECT_EQ(c.replies[1].body.size(), 65535u);  // the initial window, no more
  c.held.clear();
  ASSERT_TRUE(c.SendFrame(testh2::kWindowUpdate, 0, 1, Client::U32(1 << 20)));
  EXPECT_EQ(c.Await(1).body.size(), big.size());
}

TEST(Http2SessionTest, HeadAndBodylessReplies) {
  TestServer server(
      [](Request& r, ResponseWriter& w) {
        if (r.path == "/304") w.WriteHeader(304);
        w.Header().Set("Connection", "close");  // means nothing over HTTP/2: dropped
        w.Header().Set("X-Upper", "kept");
        w.Write("hello");
      },
      h2());
  Client c(server.server().port());
  c.Request(1, "HEAD", "/");
  c.Request(3, "GET", "/304");
  const auto& head = c.Await(1);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.at("content-length"), "5");
  EXPECT_EQ(head.headers.at("x-upper"), "kept");
  EXPECT_EQ(head.headers.count("connection"), 0u);
  const auto& notModified = c.Await(3);
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
}

// ---- deadlines, limits and shutdown ----

// The RST_STREAM(NO_ERROR) that stops a body nobody reads goes only once the
// client has answered a PING sent after the reply, never with the reply (a
// client that takes both in one read may drop the reply with its stream);
// the stream's window stays shut meanwhile. A client that never answers has
// the stream reset at the read deadline.
TEST(Http2SessionTest, AnUnreadBodyIsResetOnceTheClientHasTheReply) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers" : "never answers");
    ServerSettings s;
    // Only the client that never answers waits for a deadline.
    s.readTimeout = answers ? 0s : 1s;
    // Answered on its head: the body is never asked for.
    TestServer server(
        Staged{},
        [](Request&, ResponseWriter& w) {
          w.WriteHeader(401);
          w.Write("no");
        },
        h2(s));
    Client c(server.server().port());
    c.answerPings = false;
    ASSERT_TRUE(RoundTrip(c));  // our settings are in force: the stream's window is 0
    ASSERT_TRUE(c.Headers(1, "POST", "/", {{"content-length", "1000000"}}, false));
    std::optional<testh2::Frame> ping;
    while (!ping) {
      auto f = c.Next(60s);
      ASSERT_TRUE(f);
      if (f->type == testh2::kPing && !(f->flags & testh2::kAck)) ping = f;
    }
    const auto& reply = c.replies[1];
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(c.SendAllowed(1, std::string(1000, 'x')), 0u);
    if (answers) {
      ASSERT_TRUE(RoundTrip(c));
      EXPECT_FALSE(reply.reset);
      ASSERT_TRUE(c.SendFrame(testh2::kPing, testh2::kAck, 0, ping->payload));
    }
    while (!reply.reset && c.Next(60s)) {
    }
    EXPECT_EQ(reply.reset, kNoError);
    EXPECT_EQ(server.server().bodyMemory().early, 0u);
  }
}

TEST(Http2SessionTest, ReadAndWriteTimeouts) {
  std::atomic<bool> sawCancel{false};
  Gate slowDone;
  ServerSettings s;
  s.readTimeout = 1s;
  s.writeTimeout = 2s;
  TestServer server(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/slow") {
          for (int i = 0; i < 1200 && !r.cancel->cancelled(); ++i)
            std::this_thread::sleep_for(50ms);
          sawCancel = r.cancel->cancelled();
          slowDone.open();
        }
        countBody(r, w);
      },
      h2(s));
  Client c(server.server().port());
  ASSERT_TRUE(
      c.Headers(1, "POST", "/", {{"content-length", "10"}}, false));  // its body never comes
  ASSERT_TRUE(c.Request(3, "GET", "/slow"));
  EXPECT_EQ(c.Await(1).reset, kCancel);
  EXPECT_EQ(c.Await(3).reset, kCancel);
  slowDone.wait();
  EXPECT_TRUE(sawCancel);
  // Then, without streams, the connection is ended as idle.
  EXPECT_TRUE(c.ClosedWithin(60s));
  EXPECT_EQ(c.goawayError, kNoError);
}

TEST(Http2SessionTest, GracefulShutdownLetsAStreamInFlightFinish) {
  Gate started;
  auto server = std::make_unique<TestServer>(
      [&](Request&, ResponseWriter& w) {
        started.open();
        std::this_thread::sleep_for(1s);
        w.Write("done");
      },
      h2());
  Client c(server->server().port());
  ASSERT_TRUE(c.Request(1, "GET", "/"));
  started.wait();
  auto shutdown = std::async(std::launch::async, [&] { return server->server().shutdown(60s); });
  const auto& reply = c.Await(1);
  EXPECT_EQ(reply.body, "done");
  EXPECT_TRUE(c.ClosedWithin(60s));
  EXPECT_EQ(c.goawayError, kNoError);
  EXPECT_EQ(c.goawayLastStream, 1);
  EXPECT_TRUE(shutdown.get());
}

// Streams whose handlers still work count against the limit after a reset:
// resetting them does not buy more work.
TEST(Http2SessionTest, RapidResetsBuyNoMoreThanTheStreamLimit) {
  Gate gate;
  std::atomic<int> calls{0};
  // No route takes a body: each stream's handler is dispatched as soon as its
  // head is in (a request that takes one is admitted on its head first, and a
  // stream reset meanwhile never reaches its handling).
  ServerSettings s;
  s.bodyRule = [](const Request&) { return BodyRule{.read = false}; };
  s.serviceThreads = 300;  // every handler dispatched runs (and waits) at once
  TestServer server(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/work") {
          ++calls;
          gate.wait();
        }
        w.Write("ok");
      },
      h2(s));
  const auto resetBurst = [](Client& c, std::int32_t count) {
    for (std::int32_t id = 1; id < 2 * count; id += 2) {
      c.SendFrame(
          testh2::kHeaders, testh2::kEndStream | testh2::kEndHeaders, id,
          c.HeaderBlock(
              {{":method", "GET"}, {":scheme", "http"}, {":authority", "t"}, {":path", "/work"}}));
      c.SendFrame(testh2::kRstStream, 0, id, Client::U32(kCancel));
    }
  };
  Client c(server.server().port());
  resetBurst(c, 600);
  // Another client is served meanwhile.
  Client other(server.server().port());
  ASSERT_TRUE(other.Request(1, "GET", "/health"));
  EXPECT_EQ(other.Await(1).body, "ok");
  ASSERT_TRUE(RoundTrip(c));  // every stream seen and dispatched or refused
  for (int i = 0; i < 6000 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(calls, 0);
  EXPECT_LE(calls, 250);
  gate.open();
  // Once those handlers are done the connection takes streams again; until
  // then a new one is refused, and may be tried again.
  std::string body;
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (std::int32_t id = 2001; body.empty() && std::chrono::steady_clock::now() < until; id += 2) {
    ASSERT_TRUE(c.Request(id, "GET", "/health"));
    const auto& reply = c.Await(id);
    if (reply.reset) {
      EXPECT_EQ(*reply.reset, kRefusedStream);
      std::this_thread::sleep_for(50ms);
    } else {
      body = reply.body;
    }
  }
  EXPECT_EQ(body, "ok");
  // Past nghttp2's own rate of resets the connection ends.
  Client flood(server.server().port());
  resetBurst(flood, 1500);
  EXPECT_TRUE(flood.ClosedWithin(60s));
}

// ---- bad input ----

struct BadInput {
  const char* name;
  std::function<void(Client&)> send;
  bool endsConnection = true;  // else only the stream is reset
};

std::string frameHeader(std::uint32_t length, std::uint8_t type, std::uint8_t flags,
                        std::uint32_t stream) {
  return Client::U32(length << 8).substr(0, 3) + static_cast<char>(type) +
         static_cast<char>(flags) + Client::U32(stream);
}

TEST(Http2SessionTest, BadFramesEndTheirConnectionOrStreamOnly) {
  using namespace testh2;
  ServerSettings s;
  s.readTimeout = 2s;
  TestServer server([](Request&, ResponseWriter& w) { w.Write("ok"); }, h2(s));
  const auto frame = [](Client& c, std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                        std::size_t n) { c.SendFrame(type, flags, stream, std::string(n, '\0')); };
  // The server's SETTINGS acknowledged first, so that no frame of ours cuts
  // into a header block left open.
  const auto settle = [](Client& c) { ASSERT_TRUE(RoundTrip(c)); };
  const std::vector<BadInput> cases{
      {"SETTINGS of 5 bytes", [&](Client& c) { frame(c, kSettings, 0, 0, 5); }},
      {"SETTINGS ACK with a payload", [&](Client& c) { frame(c, kSettings, kAck, 0, 6); }},
      {"PING of 7 bytes", [&](Client& c) { frame(c, kPing, 0, 0, 7); }},
      {"WINDOW_UPDATE of 3 bytes", [&](Client& c) { frame(c, kWindowUpdate, 0, 0, 3); }},
      {"RST_STREAM of 3 bytes", [&](Client& c) { frame(c, kRstStream, 0, 1, 3); }},
      {"PRIORITY of 4 bytes", [&](Client& c) { frame(c, kPriority, 0, 1, 4); }},
      {"GOAWAY of 4 bytes", [&](Client& c) { frame(c, kGoaway, 0, 0, 4); }},
      {"DATA on stream 0", [&](Client& c) { frame(c, kData, 0, 0, 10); }},
      {"DATA on an idle stream", [&](Client& c) { frame(c, kData, 0, 5, 10); }},
      {"padding longer than the frame",
       [&](Client& c) { c.SendFrame(kHeaders, kPadded | kEndHeaders, 1, "\xff"); }},
      {"PUSH_PROMISE from a client", [&](Client& c) { frame(c, kPushPromise, kEndHeaders, 1, 8); }},
      {"CONTINUATION without HEADERS",
       [&](Client& c) { frame(c, kContinuation, kEndHeaders, 1, 4); }},
      {"a frame over the frame size",
       [&](Client& c) { c.Send(frameHeader(20000, kData, 0, 1) + std::string(20000, 0)); }},
      {"HEADERS that are not HPACK",
       [&](Client& c) { c.SendFrame(kHeaders, kEndHeaders | kEndStream, 1, "\xff\xff\xff\xff"); }},
      {"a request without :path",
       [&](Client& c) {
         c.SendFrame(kHeaders, kEndHeaders | kEndStream, 1,
                     c.HeaderBlock({{":method", "GET"}, {":scheme", "http"}, {":authority", "t"}}));
       },
       false},
      {"CONTINUATION without end",
       [&](Client& c) {
         settle(c);
         c.SendFrame(kHeaders, 0, 1,
                     c.HeaderBlock({{":method", "GET"}, {":scheme", "http"}, {":path", "/"}}));
         // Each a whole field: a literal "x" of 97 bytes.
         const std::string field = std::string("\x00\x01x\x61", 4) + std::string(97, 'a');
         for (int i = 0; i < 10000 && c.SendFrame(kContinuation, 0, 1, field); ++i) {
         }
       }},
      {"HEADERS left unfinished",
       [&](Client& c) {
         settle(c);
         c.SendFrame(kHeaders, 0, 1,
                     c.HeaderBlock({{":method", "GET"}, {":scheme", "http"}, {":path", "/"}}));
       }},
      {"a SETTINGS flood",
       [&](Client& c) {
         std::string flood;
         for (int i = 0; i < 2000; ++i)
           flood += frameHeader(6, kSettings, 0, 0) + std::string("\0\x03\0\0\0\x10", 6);
         for (int i = 0; i < 50 && c.Send(flood); ++i) {
         }
       }},
      {"a PING flood",
       [&](Client& c) {
         std::string flood;
         for (int i = 0; i < 4000; ++i) flood += frameHeader(8, kPing, 0, 0) + std::string(8, 'p');
         for (int i = 0; i < 50 && c.Send(flood); ++i) {
         }
       }},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    Client c(server.server().port());
    bad.send(c);
    // The connection ends, or the stream is reset and the connection goes on.
    bool streamReset = false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!c.ended && !streamReset && std::chrono::steady_clock::now() < until) {
      if (auto f = c.Next(500ms); f && f->type == kRstStream) streamReset = true;
    }
    if (bad.endsConnection) {
      EXPECT_TRUE(c.ended);
    } else {
      EXPECT_TRUE(streamReset);
    }
    if (streamReset) {
      ASSERT_TRUE(c.Request(101, "GET", "/"));
      EXPECT_EQ(c.Await(101).body, "ok");
    }
    Client other(server.server().port());
    ASSERT_TRUE(other.Request(1, "GET", "/"));
    EXPECT_EQ(other.Await(1).body, "ok");
  }
}

TEST(Http2SessionTest, HeaderListOverTheLimitGets431) {
  TestServer server([](Request&, ResponseWriter& w) { w.Write("ok"); }, h2());
  Client c(server.server().port());
  // A few kilobytes of HPACK that unpack to over a mebibyte: one field
  // indexed once, then named again and again.
  Fields fields;
  for (int i = 0; i < 400; ++i) fields.emplace_back("x-big", std::string(3000, 'v'));
  ASSERT_TRUE(c.Headers(1, "GET", "/", fields));
  EXPECT_EQ(c.Await(1).status, 431);
  ASSERT_TRUE(c.Request(3, "GET", "/"));
  EXPECT_EQ(c.Await(3).body, "ok");
  // Unknown frame types are ignored.
  ASSERT_TRUE(c.SendFrame(0x42, 0, 0, "whatever"));
  ASSERT_TRUE(c.Request(5, "GET", "/"));
  EXPECT_EQ(c.Await(5).body, "ok");
}

// ---- header lists ----

// Each stream's list is within the limit, but the streams of a connection
// together may hold only four limits' worth of fields: a stream past that is
// refused before it claims more, and what the server says it holds stays
// within the bound until the streams end.
TEST(Http2SessionTest, HeaderFieldsOfAConnectionAreBoundedAcrossItsStreams) {
  ServerSettings s;
  s.headerLimit = 64 << 10;
  s.readTimeout = 120s;
  std::atomic<std::size_t> memory{0};  // what the last request's fields took
  TestServer server(
      [&](Request& r, ResponseWriter& w) {
        memory = r.headers.Memory();
        countBody(r, w);
      },
      h2(s));
  // Empty fields with a one-byte name: one byte each once HPACK has indexed
  // them, 33 bytes each as counted; with the pseudo-header fields a list
  // just within the limit.
  const Fields empties(s.headerLimit / 33 - 8, {"a", ""});
  Client c(server.server().port());
  for (std::int32_t id = 1; id < 100; id += 2)
    ASSERT_TRUE(c.Headers(id, "POST", "/", empties, false));
  // Answered once the server has taken every stream before it.
  ASSERT_TRUE(c.Request(101, "GET", "/"));
  EXPECT_EQ(c.Await(101).body, "0");
  int open = 0;
  for (std::int32_t id = 1; id < 100; id += 2) {
    if (!c.replies[id].done()) {
      ++open;
    } else {
      EXPECT_EQ(c.replies[id].reset, kRefusedStream) << id;
    }
  }
  EXPECT_EQ(open, 4);
  EXPECT_LE(server.server().headerBytes(), 4 * s.headerLimit);
  EXPECT_GT(server.server().headerBytes(), 3 * s.headerLimit);
  // The bound is the connection's: another one has its own.
  Client other(server.server().port());
  ASSERT_TRUE(other.Headers(1, "POST", "/", empties, false));
  ASSERT_TRUE(other.Request(3, "GET", "/"));
  EXPECT_EQ(other.Await(3).body, "0");
  EXPECT_FALSE(other.replies[1].done());
  EXPECT_LE(server.server().headerBytes(), 5 * s.headerLimit);
  // Streams reset by their client give their fields back.
  for (std::int32_t id = 1; id < 100; id += 2)
    ASSERT_TRUE(c.SendFrame(testh2::kRstStream, 0, id, Client::U32(kCancel)));
  ASSERT_TRUE(other.SendFrame(testh2::kRstStream, 0, 1, Client::U32(kCancel)));
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (server.server().headerBytes() > 0 && std::chrono::steady_clock::now() < until)
    c.Next(20ms);
  EXPECT_EQ(server.server().headerBytes(), 0u);
  ASSERT_TRUE(c.Request(103, "POST", "/", "body", empties));
  EXPECT_EQ(c.Await(103).body, "4");
  // No more than they count (with the pseudo-header fields and the length).
  EXPECT_LE(memory, empties.size() * 33);
}

// An HPACK bomb: one entry of `entry` bytes put in the dynamic table, then
// named by every further byte of a block of 512 KiB. Over the limit a
// request's stream gets its 431, a trailer list's stream a reset, and the
// connection goes on. (That the block costs about the same whatever it
// unpacks to is bench/header_abuse.py's, "ratios".)
TEST(Http2SessionTest, HpackBombCostsWhatItsBlockWeighs) {
  TestServer server([](Request&, ResponseWriter& w) { w.Write("ok"); }, h2());
  // A request that names no dynamic entry (the first block of a coder): the
  // bomb's entry is in the server's table, not in the client's.
  const std::string get =
      Client(server.server().port())
          .HeaderBlock(
              {{":method", "GET"}, {":scheme", "http"}, {":authority", "t"}, {":path", "/"}});
  const auto bomb = [&](std::size_t entry, bool trailers) {
    std::string block = trailers ? "" : get;
    // A literal field with incremental indexing and a new name, its value's
    // length an HPACK integer with a 7-bit prefix.
    block += std::string("\x40\x06x-bomb", 8);
    block += '\x7f';
    for (std::size_t n = entry - 127;; n >>= 7) {
      if (n < 128) {
        block += static_cast<char>(n);
        break;
      }
      block += static_cast<char>(0x80 | (n & 0x7f));
    }
    block += std::string(entry, 'v');
    block.resize(512 << 10, '\xbe');       // the newest dynamic entry, index 62
    Client fresh(server.server().port());  // a table of its own each time
    if (trailers) {
      ASSERT_TRUE(fresh.Headers(1, "POST", "/", {}, false));
      ASSERT_TRUE(fresh.Body(1, "body", false));
    }
    ASSERT_TRUE(fresh.SendBlock(1, block));
    const auto& reply = fresh.Await(1, 60s);
    if (trailers) {
      EXPECT_TRUE(reply.reset.has_value());
    } else {
      EXPECT_EQ(reply.status, 431);
      EXPECT_TRUE(reply.complete);
    }
    ASSERT_TRUE(fresh.SendBlock(3, get));  // the connection goes on
    EXPECT_EQ(fresh.Await(3).body, "ok");
  };
  for (const bool trailers : {false, true}) {
    SCOPED_TRACE(trailers ? "trailers" : "header list");
    bomb(500, trailers);
    bomb(4000, trailers);  // 8 times what the block unpacks to
  }
}

// Cookie crumbs come back as one Cookie field, joined in order, however
// many. (That joining them is linear, and costs about what as many other
// fields do, is bench/header_abuse.py's, "ratios".)
TEST(Http2SessionTest, CookieCrumbsAreJoinedInLinearTime) {
  TestServer server(
      [](Request& r, ResponseWriter& w) { w.Write(std::string(r.headers.Get("Cookie"))); }, h2());
  Client c(server.server().port());
  ASSERT_TRUE(
      c.Request(1, "GET", "/", {},
                {{"cookie", "a=1"}, {"accept", "*/*"}, {"cookie", "b=2"}, {"cookie", "c=3"}}));
  EXPECT_EQ(c.Await(1).body, "a=1; b=2; c=3");
  const auto work = [&](std::size_t n, const std::string& name) {
    Fields f{{":method", "GET"}, {":scheme", "http"}, {":authority", "t"}, {":path", "/"}};
    f.insert(f.end(), n, {name, "c=1"});
    // The first block of a connection: the same on every new one.
    const std::string block = Client(server.server().port()).HeaderBlock(f);
    Client fresh(server.server().port());
    ASSERT_TRUE(fresh.SendBlock(1, block));
    EXPECT_EQ(fresh.Await(1, 60s).body.size(), name == "cookie" ? 5 * n - 2 : 0);
  };
  work(2000, "cookie");
  work(16000, "cookie");
  work(16000, "x-c");
}

}  // namespace
}  // namespace tessarind::service
