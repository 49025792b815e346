#pragma once

// The service's route table on a real server for tests of the image routes:
// fixture images, an origin serving named test images to the remote source,
// and a client for POST, multipart and GET requests.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/image_ref.h"
#include "operations/http_date.h"
#include "operations/query.h"
#include "service/application/image_controller.h"
#include "service/application/in_flight_images.h"
#include "service/application/middleware_chains.h"
#include "service/application/routes.h"
#include "service/application/service_root.h"
#include "service/application/service_server.h"
#include "service/test_server.h"
#include "service/transport/server.h"
#include "service/workers/worker_pool.h"
#include "sources/http_client.h"
#include "sources/image_sources.h"
#include "support/fixtures.h"
#include "support/http_client.h"
#include "support/test_origin.h"

namespace tessarind::service {

using std::chrono::system_clock;
using testhttp::Conn;
using testhttp::Response;
using testing::Jpeg;

inline std::string Png(int w = 64, int h = 48, int bands = 3) {
  return testing::Encode(testing::Pattern(w, h, bands).get(), ".png");
}
// A black PNG: a few hundred bytes whatever its size.
inline std::string Blank(int w, int h) {
  VipsImage* out = nullptr;
  EXPECT_EQ(vips_black(&out, w, h, nullptr), 0);
  return testing::Encode(imaging::ImageRef::Adopt(out).get(), ".png");
}
inline std::string Webp(int bands) {
  return testing::Encode(testing::Pattern(64, 48, bands).get(), ".webp");
}

// ---- the GET images of the tests: named images with a modification time
// and a Cache-Control, served by an origin of the test at "/<name>" and
// fetched by the service's remote source ----

struct TestImage {
  std::string bytes;
  system_clock::time_point modified{};
  std::string cacheControl;
};

inline std::map<std::string, TestImage>& testImages() {
  static std::map<std::string, TestImage> images;
  return images;
}

// The origin's answer: the named image with its Last-Modified and
// Cache-Control, or a 404.
inline void ServeTestImage(const std::string& head, int fd) {
  const std::string target = testing::TargetOf(head);
  const auto it = testImages().find(target.substr(1));
  if (it == testImages().end()) return testing::TestOrigin::Answer(fd, "404 Not Found", "", "");
  std::string headers;
  if (it->second.modified != system_clock::time_point{})
    headers += "Last-Modified: " + operations::httpDate(it->second.modified) + "\r\n";
  if (!it->second.cacheControl.empty())
    headers += "Cache-Control: " + it->second.cacheControl + "\r\n";
  testing::TestOrigin::Answer(fd, "200 OK", headers, it->second.bytes);
}

inline std::string ErrorJSON(std::string_view message, int status) {
  return "{\"message\":\"" + std::string(message) + "\",\"status\":" + std::to_string(status) + "}";
}

// The image work of these tests runs in worker processes (this project's
// executable in its worker role), as in the service: two of them, shared by
// the tests of one test program.
inline WorkerPool& TestWorkers() {
  static WorkerPool pool([] {
    WorkerPool::Settings s;
    s.program = TESSARIND_PROGRAM;
    s.workers = 2;
    s.engine.jobs = kJobsPerWorker;
    return s;
  }());
  return pool;
}

// The service's route table on a real server, with the service's sources
// loaded from the options (the remote one, with -enable-url-source, fetches
// the test images).
class ImageRouteTest : public ::testing::Test {
 protected:
  // The processors the tests' servers are sized to.
  static constexpr int kProcessors = 2;

  // `workers`: the size of the image worker pool; 0 keeps the service's own.
  // The image routes are the service's controllers over this test's sources.
  void Start(ServerOptions o = {}, unsigned workers = 0, ServiceHandlers handlers = {}) {
    server_.reset();
    sources_ = loadSources(o, client_);
    ServerSettings settings = serverSettings(o, kProcessors, {});
    if (workers > 0) settings.workerThreads = workers;
    server_ =
        std::make_unique<TestServer>(Staged{}, Routes(o, std::move(handlers)), std::move(settings));
  }

  // The query parameter that names a test image (testImages()).
  std::string TestImageParam(const std::string& name) const {
    return "url=" + operations::FormEncode(images_.url("/" + name));
  }

  // The route table with the image routes over this test's sources, workers
  // and in-flight count.
  Handler Routes(const ServerOptions& o, ServiceHandlers handlers = {}) {
    handlers.image = imageRoutes(o, {sources_, &TestWorkers(), inFlight_});
    return NewServerMux(o, std::move(handlers));
  }

  Response Send(const std::string& raw, bool head = false) {
    Conn c = server_->Connect();
    EXPECT_TRUE(c.Send(raw));
    return c.Read(head);
  }
  // A Content-Length among `headers` takes the place of the body's own.
  Response Post(const std::string& target, const std::string& body,
                const std::string& headers = "") {
    const bool declared = headers.find("Content-Length") != std::string::npos;
    return Send("POST " + target + " HTTP/1.1\r\nHost: t\r\n" + headers +
                (declared ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                "\r\n" + body);
  }
  Response PostChunked(const std::string& target, const std::string& body) {
    std::string raw =
        "POST " + target + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 1000) {
      const std::string chunk = body.substr(at, 1000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", chunk.size());
      raw += std::string(size) + "\r\n" + chunk + "\r\n";
    }
    return Send(raw + "0\r\n\r\n");
  }
  static std::string Multipart(const std::vector<std::pair<std::string, std::string>>& parts,
                               const std::string& boundary = "XyZ") {
    std::string body;
    for (const auto& [name, bytes] : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
              "\"; filename=\"a.jpg\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes +
              "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
  }
  Response PostMultipart(const std::string& target, const std::string& body,
                         const std::string& boundary = "XyZ") {
    return Post(target, body, "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
  }
  Response Get(const std::string& target, const std::string& headers = "", bool head = false) {
    return Send(std::string(head ? "HEAD " : "GET ") + target + " HTTP/1.1\r\nHost: t\r\n" +
                    headers + "\r\n",
                head);
  }

  // The fetches' own time limits lie far beyond the tests' bounds: a fetch
  // that ends within those was ended by its request.
  sources::HTTPClient client_{[] {
    sources::ClientSettings s;
    s.headerTimeout = std::chrono::minutes(10);
    s.exchangeTimeout = std::chrono::minutes(10);
    s.lowSpeedTime = std::chrono::minutes(10);
    return s;
  }()};
  testing::TestOrigin images_{ServeTestImage};  // the test images
  sources::ImageSources sources_;
  InFlightImages inFlight_{kProcessors};
  std::unique_ptr<TestServer> server_;  // last: it ends before what its routes use
};

}  // namespace tessarind::service
