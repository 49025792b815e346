// Image requests whose image (or watermark overlay) comes from a remote
// server or from below the mount, through the whole service: the route table,
// the sources, the fetches on the HTTP client's loop and the image workers.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "operations/query.h"
#include "service/application/controllers.h"
#include "service/application/service_root.h"
#include "service/application/service_server.h"
#include "service/image_route_fixture.h"
#include "sources/fs_source.h"
#include "sources/http_source.h"
#include "support/slow_origin.h"
#include "support/test_origin.h"
#include "support/tls_files.h"

namespace tessarind::service {
namespace {

using namespace std::chrono_literals;
using testing::Events;
using testing::HoldUntilClosed;
using testing::KeepServing;
using testing::SlowOrigin;
using testing::TargetOf;
using testing::TestOrigin;

class ImageSourcesTest : public ImageRouteTest {
 protected:
  std::size_t fetchBudget_ = 0;  // the servers' fetch budget; 0 keeps theirs

  // The service with its three sources loaded from the options.
  void StartSources(ServerOptions o, unsigned workers = 0) {
    server_.reset();
    sources_ = loadSources(o, client_);
    ServerSettings settings = serverSettings(o, kProcessors, {});
    if (workers > 0) settings.workerThreads = workers;
    if (fetchBudget_ > 0) settings.fetchBudget = fetchBudget_;
    ServiceHandlers handlers;
    handlers.health = healthController(kProcessors);
    server_ =
        std::make_unique<TestServer>(Staged{}, Routes(o, std::move(handlers)), std::move(settings));
  }
  static std::string resize(const std::string& url) {
    return "/resize?width=20&url=" + operations::FormEncode(url);
  }
  static std::string resize(const TestOrigin& origin, std::string_view path) {
    return resize(origin.url(path));
  }

  // A request to the service by curl: its options (before the URL) and the
  // target; the answer's status, Content-Type and body.
  Response Curl(const std::string& options, const std::string& target) {
    const std::string out = scratch("out");
    const std::string written = testing::CommandOutput(
        "curl -sS -g --max-time 120 -o " + out + " -w '%{http_code} %{content_type}' " + options +
        " 'http://127.0.0.1:" + std::to_string(server_->port()) + target + "'");
    Response res;
    res.status = std::atoi(written.c_str());
    if (const std::size_t space = written.find(' '); space != std::string::npos)
      res.headers["content-type"] = written.substr(space + 1);
    std::ifstream in(out, std::ios::binary);
    res.body.assign(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove(out);
    return res;
  }
  Response CurlPost(const std::string& target, const std::string& body,
                    const std::string& options = "") {
    const std::string in = scratch("in");
    std::ofstream(in, std::ios::binary) << body;
    Response res = Curl(
        "-H 'Content-Type: application/octet-stream' --data-binary @" + in + " " + options, target);
    std::filesystem::remove(in);
    return res;
  }

 private:
  static std::string scratch(const std::string& what) {
    return (std::filesystem::temp_directory_path() /
            ("tessarind-curl-" + std::to_string(::getpid()) + "." + what))
        .string();
  }
};

// A pipeline of image watermark steps, as curl sends it.
std::string PipelineOf(const std::vector<nlohmann::json>& steps) {
  return "/pipeline?operations=" + operations::FormEncode(nlohmann::json(steps).dump());
}
nlohmann::json OverlayStep(const std::string& image,
                           nlohmann::json params = nlohmann::json::object()) {
  params["image"] = image;
  return {{"operation", "watermarkImage"}, {"params", std::move(params)}};
}

// The remote image is transformed; its Last-Modified and Cache-Control reach
// the reply, and revalidation against them answers 304 without a transform.
TEST_F(ImageSourcesTest, FetchesTransformsAndRevalidates) {
  const std::string jpeg = Jpeg();
  TestOrigin origin([&](const std::string& head, int fd) {
    const std::string target = TargetOf(head);
    if (target == "/a.jpg") {
      return TestOrigin::Answer(
          fd, "200 OK",
          "Last-Modified: Wed, 01 May 2024 10:00:00 GMT\r\nCache-Control: public, max-age=60\r\n",
          jpeg);
    }
    if (target == "/empty") return TestOrigin::Answer(fd, "200 OK", "", "");
    if (target == "/text") return TestOrigin::Answer(fd, "200 OK", "", "not an image");
    TestOrigin::Answer(fd, target.substr(1) + " Status", "", "");
  });
  ServerOptions o;
  o.EnableURLSource = true;
  o.ForwardCacheControl = true;
  StartSources(o);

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
  EXPECT_EQ(
      Get(resize(origin, "/a.jpg"), "If-Modified-Since: Wed, 01 May 2024 10:00:00 GMT\r\n").status,
      304);
  EXPECT_EQ(Get(resize(origin, "/a.jpg"), "If-None-Match: " + etag + "\r\n").status, 304);

  const struct {
    std::string path;
    int status;
    std::string json;
  } kCases[] = {
      {"/404", 404,
       ErrorJSON("error fetching remote http image: (status=404) (url=" + origin.url("/404") + ")",
                 404)},
      {"/204", 503,
       ErrorJSON("error fetching remote http image: (status=204) (url=" + origin.url("/204") + ")",
                 204)},
      {"/302", 503,
       ErrorJSON("error fetching remote http image: (status=302) (url=" + origin.url("/302") + ")",
                 302)},
      {"/empty", 400, ErrorJSON("Empty or unreadable image", 400)},
      {"/text", 406, ErrorJSON("Unsupported media type", 406)},
  };
  for (const auto& c : kCases) {
    const Response res = Get(resize(origin, c.path));
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.json) << c.path;
  }
}

// An origin that sends a second response behind each answer, a moment
// later, while the connection sits idle: each client of the service still
// gets its own image (one of them, with its own credentials, its private
// image), never the bytes meant for the request before it.
TEST_F(ImageSourcesTest, AnOriginsExtraResponseReachesNoOtherClient) {
  const std::string open = Jpeg(64, 48), secret = Jpeg(32, 24), extra = Jpeg(16, 16);
  const auto response = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  Events events;
  std::atomic<int> answered{0};
  TestOrigin* self = nullptr;
  TestOrigin origin([&](const std::string& first, int fd) {
    KeepServing(self, first, fd, [&](const std::string& head) {
      const bool b = head.find("\r\nAuthorization: Bearer b\r\n") != std::string::npos;
      bool go =
          TestOrigin::Send(fd, response(TargetOf(head) == "/private.jpg" && b ? secret : open));
      std::this_thread::sleep_for(100ms);
      go = go && TestOrigin::Send(fd, response(extra));
      events.raise("answered " + std::to_string(++answered));
      return go;
    });
  });
  self = &origin;
  ServerOptions o;
  o.EnableURLSource = true;
  o.AuthForwarding = true;
  StartSources(o);
  const struct {
    const char* path;
    const char* headers;
    const char* width;
  } kTurns[] = {
      {"/open.jpg", "", "\"width\":64"},
      {"/private.jpg", "Authorization: Bearer b\r\n", "\"width\":32"},
      {"/open.jpg", "", "\"width\":64"},
      {"/private.jpg", "Authorization: Bearer b\r\n", "\"width\":32"},
  };
  for (const auto& t : kTurns) {
    const int before = answered.load();
    const Response res = Get("/info?url=" + operations::FormEncode(origin.url(t.path)), t.headers);
    EXPECT_EQ(res.status, 200) << t.path << ": " << res.body;
    EXPECT_NE(res.body.find(t.width), std::string::npos) << t.path << ": " << res.body;
    // The next client comes once the extra response waits on the connection.
    ASSERT_TRUE(events.wait("answered " + std::to_string(before + 1)));
  }
}

// The flag is the right to fetch: with only -mount set, a "url" request is
// refused without a connection to the origin. Refused origins say why.
TEST_F(ImageSourcesTest, RefusalsThroughTheService) {
  TestOrigin origin([](const std::string&, int fd) { TestOrigin::Answer(fd, "200 OK", "", "x"); });
  ServerOptions mountOnly;
  mountOnly.Mount = "/srv/images";
  StartSources(mountOnly);
  const Response disabled = Get(resize(origin, "/a.jpg"));
  EXPECT_EQ(disabled.status, 403);
  EXPECT_EQ(disabled.body, ErrorJSON("Remote images need the -enable-url-source flag", 403));

  ServerOptions restricted;
  restricted.EnableURLSource = true;
  restricted.AllowedOrigins = {{"http", "images.example.org", "/img/"}};
  StartSources(restricted);
  const Response refused = Get(resize(origin, "/img/a.jpg"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, ErrorJSON("not allowed remote URL origin: 127.0.0.1:" +
                                        std::to_string(origin.port()) + "/img/a.jpg",
                                    400));
  EXPECT_EQ(Get("/resize?width=20&url=%0a").body, ErrorJSON("Invalid image URL", 400));
  EXPECT_TRUE(origin.heads().empty());
}

// The operator's secret, and a forwarded Authorization and Cookie, reach the
// first origin but not the one on another port it redirects to.
TEST_F(ImageSourcesTest, CredentialsStayWithTheFirstOrigin) {
  const std::string jpeg = Jpeg();
  TestOrigin other([&](const std::string&, int fd) { TestOrigin::Answer(fd, "200 OK", "", jpeg); });
  TestOrigin first([&](const std::string&, int fd) {
    TestOrigin::Answer(fd, "302 Found", "Location: " + other.url("/b.jpg") + "\r\n", "");
  });
  ServerOptions secret;
  secret.EnableURLSource = true;
  secret.Authorization = "Bearer operator";
  secret.ForwardHeaders = {"Cookie"};
  ServerOptions forwarding;
  forwarding.EnableURLSource = true;
  forwarding.AuthForwarding = true;
  forwarding.ForwardHeaders = {"Cookie"};
  const struct {
    ServerOptions options;
    std::string authorization;
  } kCases[] = {{secret, "Bearer operator"}, {forwarding, "Bearer client"}};
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    StartSources(kCases[i].options);
    const Response res =
        Curl("-H 'Authorization: Bearer client' -H 'Cookie: id=1'", resize(first, "/a.jpg"));
    ASSERT_EQ(res.status, 200) << res.body;
    const auto firstHeads = first.heads();
    const auto otherHeads = other.heads();
    ASSERT_EQ(firstHeads.size(), i + 1);
    ASSERT_EQ(otherHeads.size(), i + 1);
    EXPECT_NE(firstHeads[i].find("\r\nAuthorization: " + kCases[i].authorization + "\r\n"),
              std::string::npos)
        << firstHeads[i];
    EXPECT_NE(firstHeads[i].find("\r\nCookie: id=1\r\n"), std::string::npos) << firstHeads[i];
    EXPECT_EQ(otherHeads[i].find("Authorization"), std::string::npos) << otherHeads[i];
    EXPECT_EQ(otherHeads[i].find("Cookie"), std::string::npos) << otherHeads[i];
  }
}

// A fetch that waits on a slow origin holds no image worker, whether it
// fetches the image or a watermark's overlay (of the route or of a pipeline
// step): with a single worker, uploads are transformed while the origin
// still keeps its answers.
TEST_F(ImageSourcesTest, SlowFetchesHoldNoWorker) {
  std::atomic<bool> release{false};
  std::atomic<int> waiting{0};
  const std::string jpeg = Jpeg(), logo = Png(32, 16, 4);
  TestOrigin* self = nullptr;
  TestOrigin origin([&](const std::string& head, int fd) {
    ++waiting;
    for (int i = 0; i < 1200 && !release && !self->stopping(); ++i) self->Wait(50);
    TestOrigin::Answer(fd, "200 OK", "", TargetOf(head) == "/logo.png" ? logo : jpeg);
  });
  self = &origin;
  ServerOptions o;
  o.EnableURLSource = true;
  StartSources(o, /*workers=*/1);
  const std::string overlay =
      "/watermarkimage?image=" + operations::FormEncode(origin.url("/logo.png"));
  const std::string pipeline = PipelineOf({OverlayStep(origin.url("/logo.png"))});
  std::vector<Conn> fetching;
  for (int i = 0; i < 3; ++i) {
    fetching.push_back(server_->Connect());
    ASSERT_TRUE(fetching.back().Send("GET " + resize(origin, "/slow.jpg") +
                                     " HTTP/1.1\r\nHost: t\r\n\r\n"));
    for (const std::string& target : {overlay, pipeline}) {
      fetching.push_back(server_->Connect());
      ASSERT_TRUE(fetching.back().Send("POST " + target +
                                       " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                       std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg));
    }
  }
  for (int i = 0; i < 1200 && waiting < 9; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(waiting, 9);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post("/resize?width=10", jpeg).status, 200);
  EXPECT_EQ(Get("/health").status, 200);
  EXPECT_FALSE(release);
  release = true;
  for (auto& c : fetching) EXPECT_EQ(c.Read().status, 200);
}

// A client that goes away ends its fetch in whichever phase the fetch is,
// for an image named by "url" and for an overlay of the route and of a
// pipeline step: the origin sees its connection closed long before the
// client's time limits would end it. Every fetch probes with a HEAD first
// (-max-allowed-size); the phases: the probe held, the GET's headers held,
// the GET redirected to another origin that holds it, the body stalled
// after a part of it.
TEST_F(ImageSourcesTest, ClientGoneEndsTheFetchInEveryPhase) {
  Events events;
  TestOrigin* otherSelf = nullptr;
  // Requests are held under their method and target ("HEAD /probe/image").
  const auto heldAs = [](const std::string& head) {
    return head.substr(0, head.find(' ')) + " " + TargetOf(head);
  };
  TestOrigin other([&](const std::string& head, int fd) {
    HoldUntilClosed(fd, *otherSelf, events, heldAs(head));
  });
  otherSelf = &other;
  TestOrigin* self = nullptr;
  TestOrigin origin([&](const std::string& head, int fd) {
    const std::string target = TargetOf(head);
    const std::string phase = target.substr(1, target.find('/', 1) - 1);
    if (head.rfind("HEAD ", 0) == 0) {
      if (phase == "probe") return HoldUntilClosed(fd, *self, events, heldAs(head));
      return TestOrigin::Answer(fd, "200 OK", "", "");
    }
    if (phase == "redirect") {
      return TestOrigin::Answer(fd, "302 Found",
                                "Location: " + other.url("/held" + target) + "\r\n", "");
    }
    if (phase == "body" &&
        !TestOrigin::Send(
            fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'))) {
      return;
    }
    HoldUntilClosed(fd, *self, events, heldAs(head));
  });
  self = &origin;
  ServerOptions o;
  o.EnableURLSource = true;
  o.MaxAllowedSize = 1 << 20;
  StartSources(o);

  const std::string jpeg = Jpeg();
  const auto post = [&](const std::string& target) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n" +
           jpeg;
  };
  const struct {
    std::string path;  // at the origin: /<phase>/<fetch>
    std::string held;  // the request held, but for its last path segment
  } kPhases[] = {
      {"/probe", "HEAD /probe"},
      {"/headers", "GET /headers"},
      {"/redirect", "GET /held/redirect"},
      {"/body", "GET /body"},
  };
  struct Case {
    std::string name, request, held;
  };
  std::vector<Case> cases;
  for (const auto& phase : kPhases) {
    const auto url = [&](const std::string& what) { return origin.url(phase.path + "/" + what); };
    cases.push_back({phase.path + " image",
                     "GET " + resize(url("image")) + " HTTP/1.1\r\nHost: t\r\n\r\n",
                     phase.held + "/image"});
    cases.push_back({phase.path + " overlay",
                     post("/watermarkimage?image=" + operations::FormEncode(url("overlay"))),
                     phase.held + "/overlay"});
    cases.push_back({phase.path + " pipeline", post(PipelineOf({OverlayStep(url("step"))})),
                     phase.held + "/step"});
  }
  // All at once: each case has its own events.
  std::vector<Conn> clients;
  for (const Case& c : cases) {
    clients.push_back(server_->Connect());
    ASSERT_TRUE(clients.back().Send(c.request)) << c.name;
  }
  // One bound for them all.
  const auto until = std::chrono::steady_clock::now() + 1min;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                 std::chrono::steady_clock::now());
  };
  for (const Case& c : cases) ASSERT_TRUE(events.wait("held:" + c.held, left())) << c.name;
  clients.clear();
  for (const Case& c : cases) EXPECT_TRUE(events.wait("closed:" + c.held, left())) << c.name;
}

// The threads of this process.
std::size_t ThreadCount() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

// The open-files limit raised to its hard limit for one test, when that
// allows `files` of them.
class OpenFiles {
 public:
  explicit OpenFiles(std::size_t files) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    if (saved_.rlim_max < files) return;
    rlimit raised = saved_;
    raised.rlim_cur = raised.rlim_max;
    enough_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~OpenFiles() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool enough() const { return enough_; }
  rlim_t hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
  bool enough_ = false;
};

// One raw client for each target, each sending a GET and waiting.
std::vector<Conn> Clients(TestServer& server, const std::vector<std::string>& targets) {
  std::vector<Conn> clients;
  clients.reserve(targets.size());
  for (const std::string& target : targets) {
    clients.push_back(server.Connect());
    EXPECT_TRUE(clients.back().Send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  return clients;
}

// Nearly a thousand fetches held open by an origin that never answers cost the
// service no thread of their own, and leave it serving: an upload is
// transformed and the health route answers meanwhile. Their clients gone,
// the fetches end and close their connections.
TEST_F(ImageSourcesTest, HeldFetchesCostNoThreads) {
  // Every slot one origin may hold: the last 64 of 1,024 are kept for others.
  constexpr std::size_t kHeld = 960;
  // Each fetch: its client's socket and the server's end, the fetch's and the
  // origin's; and what the process has open already.
  const OpenFiles files(4 * kHeld + 256);
  if (!files.enough()) GTEST_SKIP() << "open files limited to " << files.hard();
  SlowOrigin origin;
  ServerOptions o;
  o.EnableURLSource = true;
  StartSources(o);
  const std::string jpeg = Jpeg();
  // Idle once the image work has run once (its lanes to the workers open).
  ASSERT_EQ(Post("/resize?width=10", jpeg).status, 200);
  ASSERT_EQ(Get("/health").status, 200);
  const std::size_t idle = ThreadCount();

  std::vector<std::string> targets;
  for (std::size_t i = 0; i < kHeld; ++i)
    targets.push_back(resize(origin.url("/held/" + std::to_string(i) + ".jpg")));
  std::size_t most = idle;
  std::vector<Conn> clients = Clients(*server_, targets);
  most = std::max(most, ThreadCount());
  const auto until = std::chrono::steady_clock::now() + 1min;
  while (!origin.waitForHeads(kHeld, 20ms) && std::chrono::steady_clock::now() < until)
    most = std::max(most, ThreadCount());
  ASSERT_TRUE(origin.waitForHeads(kHeld, 0ms));
  EXPECT_EQ(Post("/resize?width=10", jpeg).status, 200);
  most = std::max(most, ThreadCount());
  EXPECT_EQ(Get("/health").status, 200);
  most = std::max(most, ThreadCount());
  EXPECT_LE(most, idle + 8) << "idle: " << idle;

  clients.clear();
  EXPECT_TRUE(origin.waitForClosed(kHeld, 1min));
}

// Bodies stalled one byte short of their declared length hold no more than
// the fetch budget and one fetch's room: the fetches share the budget, room
// asked as their bytes come, and once all of them wait for room one alone
// runs past the budget; at least one reads all it is sent. Their clients
// gone, the room is given back.
TEST_F(ImageSourcesTest, StalledBodiesStayWithinTheFetchBudget) {
  constexpr std::size_t kFetches = 300, kDeclared = 10'000'000, kBudget = 32 << 20;
  const OpenFiles files(4 * kFetches + 256);
  if (!files.enough()) GTEST_SKIP() << "open files limited to " << files.hard();
  SlowOrigin origin(kDeclared);
  ServerOptions o;
  o.EnableURLSource = true;
  fetchBudget_ = kBudget;
  StartSources(o);
  const auto fetched = [&] { return server_->server().bodyMemory().fetched; };

  std::vector<std::string> targets;
  for (std::size_t i = 0; i < kFetches; ++i)
    targets.push_back(resize(origin.url("/large/" + std::to_string(i) + ".jpg")));
  std::size_t most = 0;
  std::vector<Conn> clients = Clients(*server_, targets);
  const auto until = std::chrono::steady_clock::now() + 1min;
  while (!origin.waitForHeads(kFetches, 20ms) && std::chrono::steady_clock::now() < until)
    most = std::max(most, fetched());
  ASSERT_TRUE(origin.waitForHeads(kFetches, 0ms));
  // The body past the budget has come but for its last byte.
  while (!origin.waitForWritten(1, 20ms) && std::chrono::steady_clock::now() < until)
    most = std::max(most, fetched());
  ASSERT_TRUE(origin.waitForWritten(1, 0ms));
  most = std::max(most, fetched());
  EXPECT_GE(most, kDeclared - 1);                     // that body's room is still held
  EXPECT_LE(most, kBudget + kDeclared + (64 << 10));  // and its headers

  clients.clear();
  EXPECT_TRUE(origin.waitForClosed(kFetches, 1min));
  for (int i = 0; i < 3000 && fetched() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fetched(), 0u);
}

// A temporary mount directory for one test.
class Mount {
 public:
  Mount()
      : dir_(std::filesystem::temp_directory_path() /
             ("tessarind-mount-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~Mount() { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::string path() const { return dir_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

// Files below the mount are served with their modification time, revalidate,
// and anything that cannot be read below it is "Invalid file path".
TEST_F(ImageSourcesTest, MountedFiles) {
  Mount mount;
  mount.Write("a.jpg", Jpeg());
  const timespec times[2] = {{0, UTIME_OMIT}, {1714557600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (mount / "a.jpg").c_str(), times, 0), 0);
  ServerOptions o;
  o.Mount = mount.path();
  StartSources(o);
  const Response first = Get("/resize?width=20&file=a.jpg");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("content-type"), "image/jpeg");
  EXPECT_EQ(first.header("last-modified"), "Wed, 01 May 2024 10:00:00 GMT");
  const std::string etag = first.header("etag");
  EXPECT_FALSE(etag.empty());
  EXPECT_EQ(Get("/resize?width=20&file=/a.jpg", "", /*head=*/true).status, 200);
  EXPECT_EQ(
      Get("/resize?width=20&file=a.jpg", "If-Modified-Since: Wed, 01 May 2024 10:00:00 GMT\r\n")
          .status,
      304);
  EXPECT_EQ(Get("/resize?width=20&file=a.jpg", "If-None-Match: " + etag + "\r\n").status, 304);
  for (const char* file : {"../a.jpg", "missing.jpg", "%252e%252e/a.jpg", "."}) {
    const Response refused = Get(std::string("/resize?width=20&file=") + file);
    EXPECT_EQ(refused.status, 400) << file;
    EXPECT_EQ(refused.body, ErrorJSON("Invalid file path", 400)) << file;
  }

  // A malformed escape at the second decoding: no source serves the request.
  EXPECT_EQ(Get("/resize?width=20&file=a%25zz.jpg").body,
            ErrorJSON("Cannot process the image due to missing or invalid params", 400));

  // Without -mount, but with GET requests let in by the remote source.
  ServerOptions unmounted;
  unmounted.EnableURLSource = true;
  StartSources(unmounted);
  EXPECT_EQ(Get("/resize?width=20&file=a.jpg").body, ErrorJSON("Invalid file path", 400));
}

// The overlay of an image watermark: from the mount, from a URL, and each
// way it can fail.
TEST_F(ImageSourcesTest, WatermarkOverlays) {
  const std::string jpeg = Jpeg(), logo = Png(32, 16, 4);
  Mount mount;
  mount.Write("logo.png", logo);
  mount.Write("text.png", "not an image");
  mount.Write("huge.png", Blank(400, 300));
  TestOrigin origin(
      [&](const std::string&, int fd) { TestOrigin::Answer(fd, "200 OK", "", logo); });
  const std::string remote = operations::FormEncode(origin.url("/logo.png"));
  ServerOptions o;
  o.Mount = mount.path();
  o.EnableURLSource = true;
  o.MaxAllowedPixels = 0.1;  // 100,000 pixels: the image passes, the huge overlay does not
  StartSources(o);
  const struct {
    std::string image;
    int status;
    std::string body;  // "" for an image
  } kCases[] = {
      {"logo.png", 200, ""},
      {remote, 200, ""},
      {"missing.png", 400, ErrorJSON("Invalid file path", 400)},
      {"huge.png", 422, ErrorJSON("Image resolution is too big", 422)},
  };
  for (const auto& c : kCases) {
    const Response res = Post("/watermarkimage?image=" + c.image, jpeg);
    EXPECT_EQ(res.status, c.status) << c.image << ": " << res.body;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.image;
    }
  }
  const Response notImage = Post("/watermarkimage?image=text.png", jpeg);
  EXPECT_EQ(notImage.status, 400);
  EXPECT_EQ(notImage.body.rfind("{\"message\":\"Error while processing the image: ", 0), 0u)
      << notImage.body;

  ServerOptions mountOnly;
  mountOnly.Mount = mount.path();
  StartSources(mountOnly);
  EXPECT_EQ(Post("/watermarkimage?image=" + remote, jpeg).body,
            ErrorJSON("Remote images need the -enable-url-source flag", 403));
  StartSources(ServerOptions{});
  EXPECT_EQ(Post("/watermarkimage?image=logo.png", jpeg).body,
            ErrorJSON("The image param needs an http(s) URL or, with -mount, a file path", 400));
}

// A pipeline's image watermark fetches its overlay as the route does, from
// the mount and from a remote origin, and gives the route's bytes for the
// same parameters.
TEST_F(ImageSourcesTest, PipelineWatermarksFetchAsTheRouteDoes) {
  const std::string jpeg = Jpeg(), logo = Png(32, 16, 4);
  Mount mount;
  mount.Write("logo.png", logo);
  TestOrigin origin(
      [&](const std::string&, int fd) { TestOrigin::Answer(fd, "200 OK", "", logo); });
  ServerOptions o;
  o.Mount = mount.path();
  o.EnableURLSource = true;
  StartSources(o);
  for (const std::string& image : {std::string("logo.png"), origin.url("/logo.png")}) {
    const Response route = CurlPost(
        "/watermarkimage?left=5&top=4&opacity=0.8&image=" + operations::FormEncode(image), jpeg);
    ASSERT_EQ(route.status, 200) << image << ": " << route.body;
    const Response pipeline = CurlPost(
        PipelineOf({OverlayStep(image, {{"left", 5}, {"top", 4}, {"opacity", 0.8}})}), jpeg);
    ASSERT_EQ(pipeline.status, 200) << image << ": " << pipeline.body;
    EXPECT_TRUE(pipeline.body == route.body) << image;
  }
  EXPECT_EQ(origin.heads().size(), 4u);  // a HEAD and a GET for each
}

// Each step gets its own overlay: one from the mount placed at a negative
// left and top (cut at the image's left and top edges), one whose fetch
// fails and is skipped, and a remote one cut at the right and bottom edges.
TEST_F(ImageSourcesTest, PipelineOverlaysPerStepAndCutAtTheEdges) {
  const std::string white = testing::Encode(testing::Marked(16, 16, 3, 16, 16).get(), ".png");
  Mount mount;
  mount.Write("white.png", white);
  TestOrigin origin([&](const std::string& head, int fd) {
    if (TargetOf(head) == "/white.png") return TestOrigin::Answer(fd, "200 OK", "", white);
    TestOrigin::Answer(fd, "404 Not Found", "", "");
  });
  ServerOptions o;
  o.Mount = mount.path();
  o.EnableURLSource = true;
  StartSources(o);
  nlohmann::json skipped = OverlayStep(origin.url("/missing.png"));
  skipped["ignore_failure"] = true;
  const Response res = CurlPost(
      PipelineOf(
          {OverlayStep("white.png", {{"left", -8}, {"top", -6}}), skipped,
           OverlayStep(origin.url("/white.png"), {{"left", 60}, {"top", 44}, {"type", "png"}})}),
      Blank(64, 48));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("content-type"), "image/png");
  const auto image = testing::Decode(res.body);
  ASSERT_TRUE(image);
  ASSERT_EQ(vips_image_get_width(image.get()), 64);
  const struct {
    int x, y;
    double value;
  } kPixels[] = {{0, 0, 255}, {7, 9, 255}, {8, 9, 0},     {7, 10, 0},   {30, 20, 0},
                 {59, 44, 0}, {60, 43, 0}, {60, 44, 255}, {63, 47, 255}};
  for (const auto& p : kPixels)
    EXPECT_EQ(testing::PixelAt(image.get(), p.x, p.y), p.value) << p.x << "," << p.y;
}

// With a short write timeout, a fetch whose origin never answers ends in
// time for its error reply, whatever waits on it: the image, the route's
// overlay, a pipeline's overlay. (The client's own limits lie far beyond.)
TEST_F(ImageSourcesTest, HangingFetchesEndInTimeForTheirErrorReply) {
  TestOrigin* self = nullptr;
  TestOrigin origin([&](const std::string&, int) { self->Wait(3600 * 1000); });
  self = &origin;
  ServerOptions o;
  o.EnableURLSource = true;
  o.HTTPWriteTimeout = 4;
  StartSources(o);
  const std::string jpeg = Jpeg(), hang = origin.url("/hang.png");
  const struct {
    const char* name;
    std::function<Response()> send;
  } kCases[] = {
      {"image", [&] { return Curl("", resize(hang)); }},
      {"overlay",
       [&] { return CurlPost("/watermarkimage?image=" + operations::FormEncode(hang), jpeg); }},
      {"pipeline", [&] { return CurlPost(PipelineOf({OverlayStep(hang)}), jpeg); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Response res = c.send();
    EXPECT_EQ(res.status, 400) << res.body;  // no reply at all would be 0
    EXPECT_NE(res.body.find("timeout"), std::string::npos) << res.body;
  }
}

// A request's overlays are fetched at once, not one after another: the
// origin holds each until all three are in flight together.
TEST_F(ImageSourcesTest, OverlaysFetchedAtOnce) {
  const std::string logo = Png(32, 16, 4);
  std::mutex mu;
  std::condition_variable changed;
  int inFlight = 0, most = 0;
  TestOrigin origin([&](const std::string& head, int fd) {
    if (head.rfind("GET ", 0) == 0) {
      std::unique_lock lock(mu);
      most = std::max(most, ++inFlight);
      changed.notify_all();
      changed.wait_for(lock, 60s, [&] { return most >= 3; });
      --inFlight;
    }
    TestOrigin::Answer(fd, "200 OK", "", logo);
  });
  ServerOptions o;
  o.EnableURLSource = true;
  StartSources(o);
  const Response res =
      CurlPost(PipelineOf({OverlayStep(origin.url("/1.png")), OverlayStep(origin.url("/2.png")),
                           OverlayStep(origin.url("/3.png"))}),
               Jpeg());
  EXPECT_EQ(res.status, 200) << res.body;
  std::lock_guard lock(mu);
  EXPECT_EQ(most, 3);
}

// The overlays follow the route's rules, and fetch only once the whole list
// has validated: an invalid list fetches nothing and answers its error; a
// failed fetch fails its step when it runs.
TEST_F(ImageSourcesTest, PipelineOverlayRefusals) {
  const std::string jpeg = Jpeg();
  Mount mount;
  mount.Write("huge.png", Blank(400, 300));
  TestOrigin origin(
      [&](const std::string&, int fd) { TestOrigin::Answer(fd, "404 Not Found", "", ""); });
  const std::string remote = origin.url("/logo.png");
  ServerOptions o;
  o.Mount = mount.path();
  o.EnableURLSource = true;
  o.MaxAllowedPixels = 0.1;  // 100,000 pixels: the image passes, the huge overlay does not
  StartSources(o);
  const std::vector<nlohmann::json> eleven(11, OverlayStep(remote));
  const struct {
    std::string target;
    int status;
    std::string body;  // "": only the status is checked
  } kInvalid[] = {
      {PipelineOf({OverlayStep(remote), {{"operation", "nope"}}}), 400,
       ErrorJSON("Unsupported operation name: nope", 400)},
      {PipelineOf({OverlayStep(remote), OverlayStep(remote, {{"left", "x"}})}), 400, ""},
      {PipelineOf(eleven), 400, ErrorJSON("Maximum allowed pipeline operations exceeded", 400)},
      {PipelineOf({OverlayStep(remote)}) + "&type=svg", 400,
       ErrorJSON("Unsupported output image format", 400)},
  };
  for (const auto& c : kInvalid) {
    const Response res = CurlPost(c.target, jpeg);
    EXPECT_EQ(res.status, c.status) << c.target << ": " << res.body;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.target;
    }
  }
  EXPECT_TRUE(origin.heads().empty());

  const struct {
    std::string image;
    int status;
    std::string body;
  } kFailed[] = {
      {remote, 404,
       ErrorJSON("error fetching remote http image headers: (status=404) (url=" + remote + ")",
                 404)},
      {"missing.png", 400, ErrorJSON("Invalid file path", 400)},
      {"huge.png", 422, ErrorJSON("Image resolution is too big", 422)},
  };
  for (const auto& c : kFailed) {
    const Response res = CurlPost(
        PipelineOf({{{"operation", "resize"}, {"params", {{"width", 40}}}}, OverlayStep(c.image)}),
        jpeg);
    EXPECT_EQ(res.status, c.status) << c.image << ": " << res.body;
    EXPECT_EQ(res.body, c.body) << c.image;
  }

  // The flags decide as for the route.
  ServerOptions mountOnly;
  mountOnly.Mount = mount.path();
  StartSources(mountOnly);
  EXPECT_EQ(CurlPost(PipelineOf({OverlayStep(remote)}), jpeg).body,
            ErrorJSON("Remote images need the -enable-url-source flag", 403));
  StartSources(ServerOptions{});
  EXPECT_EQ(CurlPost(PipelineOf({OverlayStep("huge.png")}), jpeg).body,
            ErrorJSON("The image param needs an http(s) URL or, with -mount, a file path", 400));
}

}  // namespace
}  // namespace tessarind::service
