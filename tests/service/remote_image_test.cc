// GET and HEAD image requests whose image comes from a remote server, through
// the whole service: the route table, the remote source, the fetch pool and
// the image workers.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "operations/http_source.h"
#include "operations/query.h"
#include "service/controllers.h"
#include "service/image_route_fixture.h"
#include "support/test_origin.h"

namespace tessarind::service {
namespace {

using namespace std::chrono_literals;
using testing::TargetOf;
using testing::TestOrigin;

class RemoteImageTest : public ImageRouteTest {
 protected:
  // The service with the body and remote sources loaded from the options.
  void StartRemote(ServerOptions o, unsigned workers = 0) {
    operations::RegisterBodySource();
    operations::RegisterHTTPSource();
    operations::SourceConfig config;
    config.EnableURLSource = o.EnableURLSource;
    config.MountPath = o.Mount;
    config.AllowedOrigins = o.AllowedOrigins;
    config.MaxAllowedSize = o.MaxAllowedSize;
    operations::LoadSources(config);
    ServerSettings settings = serverSettings(o, {});
    if (workers > 0) settings.workerThreads = workers;
    ServiceHandlers handlers;
    handlers.health = healthController();
    server_ = std::make_unique<TestServer>(NewServerMux(o, std::move(handlers)), std::move(settings));
  }
  static std::string resize(const TestOrigin& origin, std::string_view path) {
    return "/resize?width=20&url=" + operations::FormEncode(origin.url(path));
  }
};

// The remote image is transformed; its Last-Modified and Cache-Control reach
// the reply, and revalidation against them answers 304 without a transform.
TEST_F(RemoteImageTest, FetchesTransformsAndRevalidates) {
  const std::string jpeg = Jpeg();
  TestOrigin origin([&](const std::string& head, int fd) {
    const std::string target = TargetOf(head);
    if (target == "/a.jpg") {
      return TestOrigin::Answer(fd, "200 OK",
                    "Last-Modified: Wed, 01 May 2024 10:00:00 GMT\r\nCache-Control: public, max-age=60\r\n", jpeg);
    }
    if (target == "/empty") return TestOrigin::Answer(fd, "200 OK", "", "");
    if (target == "/text") return TestOrigin::Answer(fd, "200 OK", "", "not an image");
    TestOrigin::Answer(fd, target.substr(1) + " Status", "", "");
  });
  ServerOptions o;
  o.EnableURLSource = true;
  o.ForwardCacheControl = true;
  StartRemote(o);

  const Response first = Get(resize(origin, "/a.jpg"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("content-type"), "image/jpeg");
  EXPECT_EQ(first.header("last-modified"), "Wed, 01 May 2024 10:00:00 GMT");
  EXPECT_EQ(first.header("cache-control"), "public, max-age=60");
  const std::string etag = first.header("etag");
  EXPECT_FALSE(etag.empty());
  const Response head = Get(resize(origin, "/a.jpg"), "", /*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), first.header("content-length"));
  EXPECT_EQ(Get(resize(origin, "/a.jpg"), "If-Modified-Since: Wed, 01 May 2024 10:00:00 GMT\r\n").status, 304);
  EXPECT_EQ(Get(resize(origin, "/a.jpg"), "If-None-Match: " + etag + "\r\n").status, 304);

  const struct {
    std::string path;
    int status;
    std::string json;
  } kCases[] = {
      {"/404", 404,
       ErrorJSON("error fetching remote http image: (status=404) (url=" + origin.url("/404") + ")", 404)},
      {"/204", 503,
       ErrorJSON("error fetching remote http image: (status=204) (url=" + origin.url("/204") + ")", 204)},
      {"/302", 503,
       ErrorJSON("error fetching remote http image: (status=302) (url=" + origin.url("/302") + ")", 302)},
      {"/empty", 400, ErrorJSON("Empty or unreadable image", 400)},
      {"/text", 406, ErrorJSON("Unsupported media type", 406)},
  };
  for (const auto& c : kCases) {
    const Response res = Get(resize(origin, c.path));
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.json) << c.path;
  }
}

// The flag is the right to fetch: with only -mount set, a "url" request is
// refused without a connection to the origin. Refused origins say why.
TEST_F(RemoteImageTest, RefusalsThroughTheService) {
  TestOrigin origin([](const std::string&, int fd) { TestOrigin::Answer(fd, "200 OK", "", "x"); });
  ServerOptions mountOnly;
  mountOnly.Mount = "/srv/images";
  StartRemote(mountOnly);
  const Response disabled = Get(resize(origin, "/a.jpg"));
  EXPECT_EQ(disabled.status, 403);
  EXPECT_EQ(disabled.body, ErrorJSON("Remote images need the -enable-url-source flag", 403));

  ServerOptions restricted;
  restricted.EnableURLSource = true;
  restricted.AllowedOrigins = {{"http", "images.example.org", "/img/"}};
  StartRemote(restricted);
  const Response refused = Get(resize(origin, "/img/a.jpg"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            ErrorJSON("not allowed remote URL origin: 127.0.0.1:" + std::to_string(origin.port()) + "/img/a.jpg", 400));
  EXPECT_EQ(Get("/resize?width=20&url=%0a").body, ErrorJSON("Invalid image URL", 400));
  EXPECT_TRUE(origin.heads().empty());
}

// A fetch that waits on a slow origin holds no image worker: with a single
// worker, uploads are transformed while the origin still keeps its answer.
TEST_F(RemoteImageTest, SlowOriginsHoldNoWorker) {
  std::atomic<bool> release{false};
  std::atomic<int> waiting{0};
  const std::string jpeg = Jpeg();
  TestOrigin* self = nullptr;
  TestOrigin origin([&](const std::string&, int fd) {
    ++waiting;
    for (int i = 0; i < 400 && !release && !self->stopping(); ++i) self->Wait(50);
    TestOrigin::Answer(fd, "200 OK", "", jpeg);
  });
  self = &origin;
  ServerOptions o;
  o.EnableURLSource = true;
  StartRemote(o, /*workers=*/1);
  std::vector<Conn> fetching;
  for (int i = 0; i < 4; ++i) {
    fetching.push_back(server_->Connect());
    ASSERT_TRUE(fetching.back().Send("GET " + resize(origin, "/slow.jpg") + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  for (int i = 0; i < 200 && waiting < 4; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(waiting, 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post("/resize?width=10", jpeg).status, 200);
  EXPECT_EQ(Get("/health").status, 200);
  EXPECT_FALSE(release);
  release = true;
  for (auto& c : fetching) EXPECT_EQ(c.Read().status, 200);
}

// A client that goes away cancels its fetch: the origin sees its connection
// closed long before the client's time limits would end it.
TEST_F(RemoteImageTest, ClientGoneCancelsTheFetch) {
  std::atomic<bool> closed{false};
  std::atomic<bool> asked{false};
  TestOrigin* self = nullptr;
  TestOrigin origin([&](const std::string&, int fd) {
    asked = true;
    // Never answers; watches for the client's end instead.
    for (int i = 0; i < 600 && !self->stopping(); ++i) {
      pollfd p{fd, POLLIN, 0};
      char byte;
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, &byte, 1, 0) <= 0) {
        closed = true;
        return;
      }
    }
  });
  self = &origin;
  ServerOptions o;
  o.EnableURLSource = true;
  StartRemote(o);
  {
    Conn c = server_->Connect();
    ASSERT_TRUE(c.Send("GET " + resize(origin, "/hang.jpg") + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    for (int i = 0; i < 200 && !asked; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(asked);
  }
  for (int i = 0; i < 200 && !closed; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace tessarind::service
