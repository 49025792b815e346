#include "service/transport/server.h"
#include "service/application/service_server.h"
#include "service/transport/server_state.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/application/health.h"
#include "service/test_server.h"
#include "support/http_client.h"

namespace {

// While above 0, an accept(2) of this program fails with EMFILE, as when the
// process has run out of file descriptors, and counts this down. (Lowering
// RLIMIT_NOFILE instead would starve the sanitizers, which need descriptors
// for their own checks.)
std::atomic<int> acceptFailures{0};

}  // namespace

// Takes the place of the C library's accept(2) for the whole test program.
extern "C" int accept(int fd, sockaddr* addr, socklen_t* length) {
  using Accept = int (*)(int, sockaddr*, socklen_t*);
  static const auto next = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept"));
  if (acceptFailures > 0) {
    --acceptFailures;
    errno = EMFILE;
    return -1;
  }
  return next(fd, addr, length);
}

namespace tessarind::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testhttp::Conn;
using testhttp::get;
using testhttp::PeerReadAll;
using testhttp::Response;

void echo(Request& r, ResponseWriter& w) {
  w.Header().Set("X-Method", r.method);
  w.Write(r.path);
}

TEST(HeadersTest, CaseInsensitiveWithReplaceAndAdd) {
  Headers h;
  h.Add("Vary", "Accept");
  h.Add("content-type", "a");
  h.Add("VARY", "Origin");
  EXPECT_EQ(h.Get("vary"), "Accept");
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string_view>{"Accept", "Origin"}));
  h.Set("vary", "X");
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string_view>{"X"}));
  EXPECT_EQ(h.All().front().second, "X");  // the first field keeps its place
  h.Del("Content-Type");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(ServerTest, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
  TestServer s(echo);
  Conn c = s.Connect();
  ASSERT_TRUE(c.Send(get("/first") + "HEAD /second HTTP/1.1\r\nHost: t\r\n\r\n" + get("/third")));
  const Response first = c.Read();
  const Response second = c.Read(/*head=*/true);
  const Response third = c.Read();
  EXPECT_EQ(first.body, "/first");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.header("content-length"), "7");  // the length of the body not sent
  EXPECT_EQ(third.body, "/third");
  EXPECT_FALSE(first.header("date").empty());
  // The connection is still open for more.
  ASSERT_TRUE(c.Send(get("/fourth")));
  EXPECT_EQ(c.Read().body, "/fourth");
  // Connection: close is honoured.
  ASSERT_TRUE(c.Send(get("/last", "Connection: close\r\n")));
  EXPECT_EQ(c.Read().body, "/last");
  EXPECT_TRUE(c.ClosedWithin(60s));
}

TEST(ServerTest, RequestFieldsReachTheHandler) {
  Request seen;
  TestServer s([&](Request& r, ResponseWriter& w) {
    seen.method = r.method;
    seen.target = r.target;
    seen.path = r.path;
    seen.rawQuery = r.rawQuery;
    seen.proto = r.proto;
    seen.remoteAddr = r.remoteAddr;
    seen.headers = r.headers;
    seen.contentLength = r.contentLength;
    w.Header().Set("Content-Length", "999");  // the server sets it from the body
    w.WriteHeader(202);
    w.Write(std::string_view("ok"));
  });
  Conn c = s.Connect();
  ASSERT_TRUE(c.Send(
      "put /a%20b/c+d?x=%41+b&y HTTP/1.1\r\nHost: t\r\nX-Key: v\r\nContent-Length: 0\r\n\r\n"));
  const Response res = c.Read();
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.body, "ok");
  EXPECT_EQ(res.header("content-length"), "2");
  EXPECT_EQ(seen.method, "put");  // a method the service refuses still reaches it
  EXPECT_EQ(seen.target, "/a%20b/c+d?x=%41+b&y");
  EXPECT_EQ(seen.path, "/a b/c+d");
  EXPECT_EQ(seen.rawQuery, "x=%41+b&y");
  EXPECT_EQ(seen.proto, "HTTP/1.1");
  EXPECT_EQ(seen.remoteAddr.rfind("127.0.0.1:", 0), 0u) << seen.remoteAddr;
  EXPECT_EQ(seen.headers.Get("x-key"), "v");
  EXPECT_EQ(seen.contentLength, 0);
}

TEST(ServerTest, ResponseHeadersCannotBreakTheirLines) {
  TestServer s([](Request&, ResponseWriter& w) {
    w.Header().Set("X-Echo", "a\r\nInjected: yes");
    w.Header().Set("Bad Name", "v");
    w.Write(std::string_view("ok"));
  });
  Conn c = s.Connect();
  ASSERT_TRUE(c.Send(get("/")));
  const Response res = c.Read();
  EXPECT_EQ(res.header("x-echo"), "a  Injected: yes");
  EXPECT_EQ(res.headers.count("injected"), 0u);
  EXPECT_EQ(res.headers.count("bad name"), 0u);
  EXPECT_EQ(res.body, "ok");
}

TEST(ServerTest, UnreadableRequestsGet400AndClose) {
  TestServer s(echo);
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      get("/a%zz"),  // a broken escape in the path
      get("/a%2"),
      std::string("GET /a\0b HTTP/1.1\r\nHost: t\r\n\r\n", 30),  // a raw NUL
      get("relative"),
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET * HTTP/1.1\r\nHost: t\r\n\r\n",
  };
  for (const auto& request : cases) {
    Conn c = s.Connect();
    ASSERT_TRUE(c.Send(request));
    EXPECT_EQ(c.Read().status, 400) << request;
    EXPECT_TRUE(c.ClosedWithin(60s)) << request;
  }
}

TEST(ServerTest, EscapedDotsAreDecodedBeforeRouting) {
  // The handler sees the decoded path: "%2e%2e" is "..", and a NUL escape
  // is an ordinary byte of the path.
  TestServer s(echo);
  Conn c = s.Connect();
  ASSERT_TRUE(c.Send(get("/a/%2e%2e/b") + get("/%2e%2efoo") + get("/x%00y")));
  EXPECT_EQ(c.Read().body, "/a/../b");
  EXPECT_EQ(c.Read().body, "/..foo");
  EXPECT_EQ(c.Read().body, std::string("/x\0y", 4));
}

TEST(ServerTest, HeaderLimitIsOneMebibyte) {
  TestServer s(echo);
  {
    Conn c = s.Connect();
    ASSERT_TRUE(c.Send(get("/ok", "X-Big: " + std::string(1000 * 1000, 'a') + "\r\n")));
    EXPECT_EQ(c.Read().status, 200);
  }
  Conn c = s.Connect();
  c.Send(get("/big", "X-Big: " + std::string(1 << 20, 'a') + "\r\n"));
  EXPECT_EQ(c.Read().status, 431);
  EXPECT_TRUE(c.ClosedWithin(60s));
}

// Fields count against the limit as HTTP/2 counts them, name, value and 32
// bytes each: a list of many tiny fields gets 431 though its bytes are within
// the limit, and what requests in hand hold stays within it each.
TEST(ServerTest, ManyTinyHeaderFieldsCountAgainstTheLimit) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool open = false;
  std::size_t memory = 0;  // the most a request's fields took
  ServerSettings settings;
  settings.workerThreads = 8;
  TestServer s(
      [&](Request& r, ResponseWriter& w) {
        std::unique_lock lock(mu);
        memory = std::max(memory, r.headers.Memory());
        ++waiting;
        cv.notify_all();
        cv.wait_for(lock, 60s, [&] { return open; });
        w.Write(std::to_string(r.headers.All().size()));
      },
      settings);
  const auto fields = [](std::size_t n) {
    std::string lines;
    for (std::size_t i = 0; i < n; ++i) lines += "a:\r\n";
    return lines;
  };
  {
    // 1,044,000 bytes, 8.6 MB as counted.
    Conn c = s.Connect();
    ASSERT_TRUE(c.Send(get("/", fields(261000))));
    EXPECT_EQ(c.Read().status, 431);
  }
  // Just within the limit with Host (37 bytes as counted).
  const std::size_t n = ((1 << 20) - 37) / 33;
  std::vector<Conn> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(s.Connect());
    ASSERT_TRUE(held.back().Send(get("/", fields(n))));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return waiting == 4; }));
  }
  EXPECT_EQ(s.server().headerBytes(), 4 * (n * 33 + 37));
  EXPECT_LE(memory, n * 33 + 37);
  {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  for (auto& c : held) EXPECT_EQ(c.Read().body, std::to_string(n + 1));
  const auto until = Clock::now() + 60s;
  while (s.server().headerBytes() > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server().headerBytes(), 0u);
}

// Reads the whole body in small pieces and answers its size and a checksum.
void countBody(Request& r, ResponseWriter& w) {
  std::size_t total = 0;
  unsigned long sum = 0;
  char buf[16384];
  for (;;) {
    auto n = r.body(buf, sizeof buf);
    if (!n) {
      w.WriteHeader(500);
      w.Write(n.error().message());
      return;
    }
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
    total += *n;
  }
  w.Write(std::to_string(total) + " " + std::to_string(sum));
}

TEST(ServerTest, ChunkedBodyReadOnDemand) {
  TestServer s(countBody);
  Conn c = s.Connect();
  ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::size_t total = 5 * 1000 * 1000;
  std::string chunk(100 * 1000, '\0');
  unsigned long sum = 0;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<char>(i * 7);
    sum += static_cast<unsigned char>(chunk[i]);
  }
  std::thread writer([&] {
    std::ostringstream size;
    size << std::hex << chunk.size();
    for (std::size_t sent = 0; sent < total; sent += chunk.size())
      c.Send(size.str() + "\r\n" + chunk + "\r\n");
    c.Send("0\r\n\r\n");
  });
  const Response res = c.Read();
  writer.join();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, std::to_string(total) + " " + std::to_string(sum * 50));
  // The connection carries on after a fully read body.
  ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_EQ(c.Read().body, "3 294");
}

// A request whose route takes no body: it is never read.
TEST(ServerTest, UnreadBodyEndsTheConnectionAfterAnIntactReply) {
  ServerSettings settings;
  settings.bodyRule = [](const Request&) { return BodyRule{.read = false}; };
  TestServer s(
      [](Request&, ResponseWriter& w) {
        w.WriteHeader(401);
        w.Write(std::string_view("no"));
      },
      settings);
  Conn c = s.Connect();
  const std::string body(2 << 20, 'b');
  std::thread writer([&] {
    c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
  });
  const Response res = c.Read();
  writer.join();
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "no");
  EXPECT_EQ(res.header("connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(60s));
}

TEST(ServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  TestServer s(countBody);
  Conn c = s.Connect();
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  EXPECT_EQ(c.Read().status, 100);
  ASSERT_TRUE(c.Send("abc"));
  EXPECT_EQ(c.Read().body, "3 294");
}

TEST(ServerSettingsTest, FollowTheOptions) {
  ServerOptions o;
  o.HTTPReadTimeout = 30;
  o.HTTPWriteTimeout = -1;
  o.PathPrefix = "/api";
  ServerSettings s = serverSettings(o, 8, {});
  EXPECT_EQ(s.readTimeout, 30s);
  EXPECT_EQ(s.writeTimeout, 0s);
  EXPECT_EQ(s.workerThreads, 20u);  // two jobs for each of 8 worker processes, and 4 more
  // -cpus far beyond the machine
  EXPECT_EQ(serverSettings(o, 1 << 20, {}).workerThreads, 2560u);
  // The image routes take their body, whatever the method; nothing else does.
  ASSERT_TRUE(s.bodyRule);
  const auto takes = [&](std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    return s.bodyRule(r).read;
  };
  EXPECT_TRUE(takes("POST", "/api/resize"));
  EXPECT_TRUE(takes("GET", "/api/pipeline"));
  EXPECT_FALSE(takes("POST", "/resize"));
  EXPECT_FALSE(takes("POST", "/api/resize/"));  // redirected first
  EXPECT_FALSE(takes("POST", "/api//resize"));
  EXPECT_FALSE(takes("GET", "/api/health"));
  EXPECT_FALSE(takes("POST", "/api/form"));
  EXPECT_FALSE(takes("POST", "/api"));
  // Without -max-allowed-size a body has no cap; with it, its cap is the
  // limit (a multipart form's, the limit and its framing).
  Request image;
  image.method = "POST";
  image.path = "/api/resize";
  EXPECT_EQ(s.bodyRule(image).cap, 0);
  o.MaxAllowedSize = 1000;
  const auto limited = serverSettings(o, 8, {}).bodyRule;
  EXPECT_EQ(limited(image).cap, 1000);
  EXPECT_EQ(limited(image).pastCap.message(), "image size exceeds the maximum of 1000 bytes");
  image.headers.Set("Content-Type", "multipart/form-data; boundary=b");
  EXPECT_EQ(limited(image).cap, 1000 + kFormOverhead);
}

// Every body is read in full before its handler runs, whatever its framing
// and however it compares with the budget.
TEST(ServerTest, BodiesArriveBeforeTheirHandlerRuns) {
  struct Case {
    std::string name;
    std::size_t budget;
    std::string headers;
  };
  const Case cases[] = {
      {"declared length", 1 << 20, "Content-Length: 6\r\n"},
      {"declared length beyond the budget", 5, "Content-Length: 6\r\n"},
      {"chunked", 1 << 20, "Transfer-Encoding: chunked\r\n"},
  };
  for (const auto& c : cases) {
    ServerSettings settings;
    settings.bodyBudget = c.budget;
    std::atomic<bool> started{false};
    TestServer s(
        [&](Request& r, ResponseWriter& w) {
          started = true;
          countBody(r, w);
        },
        settings);
    Conn conn = s.Connect();
    const bool chunked = c.headers.find("chunked") != std::string::npos;
    ASSERT_TRUE(conn.Send("POST /up HTTP/1.1\r\nHost: t\r\n" + c.headers + "\r\n" +
                          (chunked ? "2\r\nab\r\n" : "ab")));
    ASSERT_TRUE(PeerReadAll(conn.fd())) << c.name;
    EXPECT_FALSE(started) << c.name;
    ASSERT_TRUE(conn.Send(chunked ? "4\r\ncdef\r\n0\r\n\r\n" : "cdef"));
    EXPECT_EQ(conn.Read().body, "6 597") << c.name;
    // The connection carries on after the body.
    ASSERT_TRUE(conn.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"));
    EXPECT_EQ(conn.Read().body, "3 294") << c.name;
  }
}

// While the budget is used up, further bodies are not read: the second body
// waits until the first one's handler has let it go. A body larger than the
// whole budget is still read, alone.
TEST(ServerTest, BodiesWaitForTheBudget) {
  ServerSettings settings;
  settings.bodyBudget = 10;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  TestServer s(
      [&](Request& r, ResponseWriter& w) {
        ++started;
        if (r.path == "/hold") released.wait();
        countBody(r, w);
      },
      settings);
  Conn first = s.Connect();
  ASSERT_TRUE(first.Send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabcdef"));
  for (int i = 0; i < 6000 && started == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started, 1);
  Conn second = s.Connect();
  ASSERT_TRUE(second.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabcdef"));
  // Its body waits for room.
  for (int i = 0; i < 6000 && s.server().bodyMemory().waiting == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server().bodyMemory().waiting, 1u);
  EXPECT_EQ(started, 1);
  release.set_value();
  EXPECT_EQ(first.Read().body, "6 597");
  EXPECT_EQ(second.Read().body, "6 597");
  const std::string big(25, 'a');
  ASSERT_TRUE(second.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 25\r\n\r\n" + big));
  EXPECT_EQ(second.Read().body, "25 2425");
}

// The budgets' shares are kept by the client's address, whatever its port;
// every request of a Unix socket is one address.
TEST(ServerStateTest, ClientAddressDropsThePort) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"127.0.0.2:50123", "127.0.0.2"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"/run/tessarind.sock", "/run/tessarind.sock"},
      {"", ""},
  };
  for (const auto& [remote, address] : cases) EXPECT_EQ(clientAddress(remote), address) << remote;
}

TEST(ServerTest, SlowBodyKeepsItsRequestWhileOthersAreServed) {
  ServerSettings settings;
  settings.readTimeout = 2s;
  TestServer s(countBody, settings);
  Conn slow = s.Connect();
  ASSERT_TRUE(slow.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nab"));
  std::this_thread::sleep_for(200ms);
  {
    Conn other = s.Connect();  // the blocked body read holds one worker only
    other.Send("GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(other.Read().body, "0 0");
  }
  ASSERT_TRUE(slow.Send("cd"));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(slow.Send("ef"));
  EXPECT_EQ(slow.Read().body, "6 597");
}

TEST(ServerTest, ReadTimeoutClosesIdleAndStalledConnections) {
  ServerSettings settings;
  settings.readTimeout = 1s;
  TestServer s(countBody, settings);
  Conn idle = s.Connect();
  Conn partial = s.Connect();
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHo"));
  Conn body = s.Connect();
  ASSERT_TRUE(body.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab"));
  const auto start = Clock::now();
  EXPECT_TRUE(idle.ClosedWithin(60s));
  EXPECT_TRUE(partial.ClosedWithin(60s));
  // The handler's body read fails; its reply cannot be sent.
  EXPECT_EQ(body.Read().status, 0);
  EXPECT_GE(Clock::now() - start, 900ms);
}

TEST(ServerTest, WriteTimeoutEndsASlowRequest) {
  ServerSettings settings;
  settings.writeTimeout = 1s;
  TestServer s(
      [](Request& r, ResponseWriter& w) {
        if (r.path == "/slow") std::this_thread::sleep_for(1500ms);
        w.Write(std::string_view("x"));
      },
      settings);
  Conn c = s.Connect();
  ASSERT_TRUE(c.Send(get("/slow")));
  EXPECT_EQ(c.Read().status, 0);
  Conn fast = s.Connect();
  ASSERT_TRUE(fast.Send(get("/fast")));
  EXPECT_EQ(fast.Read().body, "x");
}

// The request's work is cancelled when its write deadline passes and when
// its client goes away: the one worker is then free for the next request.
TEST(ServerTest, DeadlineAndDisconnectCancelTheRequest) {
  for (const bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "disconnect" : "deadline");
    ServerSettings settings;
    settings.workerThreads = 1;
    // The GETs run on that one worker, so "/next" is served only once
    // "/spin" has let it go.
    settings.writeTimeout = disconnect ? 0s : 1s;
    std::atomic<int> started{0};
    std::atomic<int> cancelled{0};
    TestServer s(
        [&](Request& r, ResponseWriter& w) {
          if (r.path == "/spin") {
            ++started;
            // Only a request that is never cancelled reaches this bound.
            const auto until = Clock::now() + 50s;
            while (!r.cancel->cancelled() && Clock::now() < until) std::this_thread::sleep_for(5ms);
            if (r.cancel->cancelled()) ++cancelled;
          }
          w.Write(std::string_view("done"));
        },
        settings);
    {
      Conn c = s.Connect();
      ASSERT_TRUE(c.Send(get("/spin")));
      for (int i = 0; i < 6000 && started == 0; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(started, 1);
      if (!disconnect) {
        EXPECT_EQ(c.Read().status, 0);  // closed at the deadline, nothing sent
      }
    }
    Conn next = s.Connect();
    ASSERT_TRUE(next.Send(get("/next")));
    // Answered on the one worker: the spinning handler has seen its
    // cancellation and returned.
    EXPECT_EQ(next.Read().body, "done");
    EXPECT_EQ(cancelled, 1);
  }
}

// A request pipelined behind one being handled is kept while the socket is
// watched, and answered after it.
TEST(ServerTest, PipelinedRequestArrivingDuringAHandlerIsKept) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  TestServer s([&](Request& r, ResponseWriter& w) {
    if (r.path == "/slow") {
      entered.set_value();
      released.wait();
    }
    w.Write(r.path);
  });
  Conn c = s.Connect();
  ASSERT_TRUE(c.Send(get("/slow")));
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(c.Send(get("/second")));
  // Taken from the socket while the handler still runs.
  EXPECT_TRUE(PeerReadAll(c.fd()));
  release.set_value();
  EXPECT_EQ(c.Read().body, "/slow");
  EXPECT_EQ(c.Read().body, "/second");
}

// Everything the server sends until it closes the connection.
std::string readToClose(Conn& c) {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<std::size_t>(n));
  return all;
}

// Framing that two readers could take differently is refused, and the
// connection ends: a request hidden in the body is never answered.
TEST(ServerTest, AmbiguousFramingIsRefusedAndEndsTheConnection) {
  TestServer s(echo);
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string body = "0\r\n\r\n" + hidden;
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string post = "POST /up HTTP/1.1\r\nHost: t\r\n";
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"a coding other than chunked", post + "Transfer-Encoding: gzip\r\n", 400},
      {"chunked not last", post + "Transfer-Encoding: chunked, identity\r\n", 400},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n", 400},
      {"no coding", post + "Transfer-Encoding: ,\r\n", 400},
      {"chunked with a parameter", post + "Transfer-Encoding: chunked;x=1\r\n", 400},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"chunked then another line",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"a coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"a coding before chunked on a line of its own",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"chunked and a length", post + "Transfer-Encoding: chunked\r\n" + length, 400},
      {"a length and chunked", post + length + "Transfer-Encoding: chunked\r\n", 400},
      {"another coding and a length", post + "Transfer-Encoding: gzip\r\n" + length, 400},
      {"chunked in HTTP/1.0", "POST /up HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n",
       400},
      {"no Host", "GET / HTTP/1.1\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n", 400},
      {"two Hosts in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n", 400},
      // Without a limit, a length beyond 63 bits could only be waited for.
      {"a length of 2^63", post + "Content-Length: 9223372036854775808\r\n", 400},
      {"a length of 2^64", post + "Content-Length: 18446744073709551616\r\n", 400},
      {"HTTP/1.0 without Host is served", "GET / HTTP/1.0\r\n", 200},
  };
  for (const auto& c : cases) {
    Conn conn = s.Connect();
    ASSERT_TRUE(conn.Send(c.head + "\r\n" + body));
    const std::string reply = readToClose(conn);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name;
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << c.name << ": " << reply;
    if (c.status != 200) {
      const std::string text = c.status == 501 ? "501 Not Implemented" : "400 Bad Request";
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + text)) << reply;
    }
  }
}

// The parser takes a chunk's size line, or the trailer section, only once it
// is whole: one that does not end within its bound (or a trailer section
// over the header limit) gets 400 and the connection ends, instead of being
// kept for as long as the client sends it. Modest extensions and trailers
// pass, and the connection carries on after them.
TEST(ServerTest, ChunkLinesAndTrailersAreBounded) {
  ServerSettings settings;
  settings.headerLimit = 16 << 10;
  TestServer s(countBody, settings);
  const std::string post = "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(64 << 10, 'a');
  struct Case {
    std::string name, body;
  };
  const Case cases[] = {
      {"a size line", "5\r\nhello\r\n1" + std::string(64 << 10, '0')},
      {"a chunk extension", "5;x=" + endless},
      {"the last chunk's extension", "0;x=" + endless},
      {"a trailer field", "5\r\nhello\r\n0\r\nX-Sum: " + endless},
      {"a trailer section over the limit",
       "0\r\nX-Sum: " + std::string(20 << 10, 'a') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn = s.Connect();
    ASSERT_TRUE(conn.Send(post + c.body));
    const std::string reply = readToClose(conn);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n400 Bad Request")) << reply.substr(0, 200);
  }
  Conn conn = s.Connect();
  ASSERT_TRUE(conn.Send(post + "5;name=value;q=\"a b\"\r\nhello\r\n0;last\r\nX-Sum: 532\r\n" +
                        "X-Note: " + std::string(4000, 'n') + "\r\n\r\n" + get("/next")));
  const Response res = conn.Read();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "5 532");
  EXPECT_EQ(conn.Read().body, "0 0");
}

TEST(ServerTest, IdleConnectionsAndAStalledReaderDoNotBlockOthers) {
  TestServer s([](Request& r, ResponseWriter& w) {
    w.Write(r.path == "/huge" ? std::string(32 << 20, 'x') : std::string("ok"));
  });
  std::vector<Conn> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(s.Connect());
  Conn stalled = s.Connect();  // asks for 32 MiB and reads one byte of it
  ASSERT_TRUE(stalled.Send(get("/huge")));
  char first = 0;
  ASSERT_EQ(::recv(stalled.fd(), &first, 1, 0), 1);  // the reply is being written
  for (int i = 0; i < 20; ++i) {
    Conn c = s.Connect();
    ASSERT_TRUE(c.Send(get("/small")));
    EXPECT_EQ(c.Read().body, "ok");
  }
}

TEST(ServerTest, HandlerExceptionEndsOnlyItsConnection) {
  TestServer s([](Request& r, ResponseWriter& w) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.Write(std::string_view("ok"));
  });
  Conn c = s.Connect();
  ASSERT_TRUE(c.Send(get("/throw")));
  EXPECT_EQ(c.Read().status, 0);
  Conn d = s.Connect();
  ASSERT_TRUE(d.Send(get("/fine")));
  EXPECT_EQ(d.Read().body, "ok");
}

TEST(ServerTest, GracefulShutdownFinishesInFlightAndClosesIdle) {
  std::atomic<bool> started{false};
  TestServer s([&](Request&, ResponseWriter& w) {
    started = true;
    std::this_thread::sleep_for(300ms);
    w.Write(std::string_view("finished"));
  });
  Conn idle = s.Connect();
  Conn busy = s.Connect();
  ASSERT_TRUE(busy.Send(get("/")));
  while (!started) std::this_thread::sleep_for(5ms);
  Response res;
  std::thread reader([&] { res = busy.Read(); });
  const auto done = s.server().shutdown(60s);
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(res.body, "finished");
  EXPECT_EQ(res.header("connection"), "close");
  EXPECT_TRUE(idle.ClosedWithin(60s));
  // No longer accepting.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s.server().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// A response still in hand when the deadline passes: shutdown reports it.
// The handler is held until shutdown has returned, however slow the machine.
TEST(ServerTest, ShutdownDeadlineIsReported) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  };
  TestServer s([&started, released](Request&, ResponseWriter& w) {
    started.set_value();
    released.wait();
    w.Write(std::string_view("late"));
  });
  const Release releaseOnExit{release};  // before the server ends, whatever fails
  Conn c = s.Connect();
  ASSERT_TRUE(c.Send(get("/")));
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  const auto done = s.server().shutdown(100ms);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "context deadline exceeded");
}

// A reply whose write ends just as the write deadline passes: the deadline
// closes the connection first, and the write then reports success. The
// closed session goes no further and is gone, so the server stops at once.
// The reply is held past the deadline where nothing else could hold it: on
// the connection's strand, between its making and its write, by the log
// line about its dropped field.
TEST(ServerTest, ReplyWrittenAsTheWriteDeadlinePassesLeavesNoSessionBehind) {
  std::atomic<Clock::rep> handled{0};
  ServerSettings settings;
  settings.ioThreads = 2;  // one held on the strand, one that sees the deadline pass
  settings.writeTimeout = 1s;
  settings.log = [&handled, timeout = settings.writeTimeout](std::string_view message) {
    if (message.find("invalid header field name") == std::string_view::npos) return;
    // The deadline was set before the handler ran: by then it has passed.
    std::this_thread::sleep_until(Clock::time_point(Clock::duration(handled.load())) + timeout +
                                  200ms);
  };
  HttpServer server(std::move(settings), withBody([&handled](Request&, ResponseWriter& w) {
                      handled = Clock::now().time_since_epoch().count();
                      w.Header().Set("Bad Name", "dropped");
                      w.Write(std::string_view("late"));
                    }));
  ASSERT_TRUE(server.listen({.address = "127.0.0.1", .port = 0}));
  ASSERT_TRUE(server.serve({}));
  Conn c = Conn::Tcp(server.port());
  ASSERT_TRUE(c.Send(get("/")));
  EXPECT_TRUE(c.ClosedWithin(60s));
  const auto done = server.shutdown(5s);
  EXPECT_TRUE(done) << done.error();
}

// After a failed accept the listener pauses on a timer: with a pause far
// longer than the test, the one I/O thread still serves the connection it has
// (a thread asleep through the pause would leave these round trips
// unanswered), and closing the listener ends the pause, so the server shuts
// down at once.
TEST(ServerTest, FailingAcceptsDoNotHoldUpTheIOThread) {
  ServerSettings settings;
  settings.ioThreads = 1;
  settings.acceptRetryDelay = std::chrono::hours(1);
  TestServer s(echo, settings);
  Conn served = s.Connect();
  ASSERT_TRUE(served.Send(get("/first")));
  ASSERT_EQ(served.Read().body, "/first");
  acceptFailures = 1;
  Conn waiting = s.Connect();  // its accept fails; the listener pauses
  for (int i = 0; i < 6000 && acceptFailures > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(acceptFailures, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(served.Send(get("/again")));
    ASSERT_EQ(served.Read().body, "/again") << "round trip " << i;
  }
  EXPECT_TRUE(s.server().shutdown(std::chrono::seconds(10)));
}

// ---- Unix sockets ----

std::string tempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid())))
      .string();
}

TEST(ServerUnixTest, ReplacesAStaleSocketAndServes) {
  const std::string path = tempPath("tessarind-stale.sock");
  {  // a socket file that an ended process left behind
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  {
    TestServer s([](Request& r, ResponseWriter& w) { w.Write(r.remoteAddr); }, {},
                 {.unixSocket = path});
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    Conn c(Conn::UnixFd(path));
    ASSERT_TRUE(c.Send(get("/")));
    EXPECT_EQ(c.Read().body, path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // gone with the listener
}

TEST(ServerUnixTest, LeavesAnyOtherFileAlone) {
  const std::string path = tempPath("tessarind-regular");
  std::ofstream(path) << "keep";
  HttpServer server({}, echo);
  const auto listening = server.listen({.unixSocket = path});
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error(), "listen unix " + path + ": bind: address already in use");
  std::ifstream in(path);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
  std::filesystem::remove(path);
}

TEST(ServerTcpTest, ListenErrorNamesTheAddress) {
  TestServer first(echo);
  const int port = first.server().port();
  HttpServer second({}, echo);
  const auto listening = second.listen({.address = "127.0.0.1", .port = port});
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

// ---- the whole process: signals and exit status ----

struct Child {
  pid_t pid = -1;
  int stderrFd = -1;
  std::string socket;

  explicit Child(const std::string& name) : socket(tempPath(name)) {
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pipeFds[1], 2);
      ::close(pipeFds[0]);
      ::execl(TESSARIND_TEST_SERVER, TESSARIND_TEST_SERVER, socket.c_str(),
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(pipeFds[1]);
    stderrFd = pipeFds[0];
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (stderrFd >= 0) ::close(stderrFd);
    std::filesystem::remove(socket);
  }
  Conn Connect() {
    for (int i = 0; i < 6000; ++i) {  // up to a minute
      const int fd = Conn::UnixFd(socket);
      if (fd >= 0) return Conn(fd);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the test server did not start";
    return Conn(-1);
  }
  // Waits for the exit and gives the exit status, or -1.
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Reads standard error until `text` has appeared (true) or a minute has passed.
  bool WaitForStderr(std::string_view text) {
    const auto deadline = Clock::now() + 60s;
    while (err.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{stderrFd, POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(stderrFd, buf, sizeof buf);
      if (n <= 0) return false;
      err.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // All of standard error, up to the end of the process.
  std::string Stderr() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(stderrFd, buf, sizeof buf)) > 0)
      err.append(buf, static_cast<std::size_t>(n));
    return err;
  }

 private:
  std::string err;  // what standard error has given so far
};

TEST(ServerProcessTest, SignalLetsARunningRequestFinish) {
  Child child("tessarind-graceful.sock");
  Conn c = child.Connect();
  ASSERT_TRUE(c.Send(get("/slow?ms=2000")));
  ASSERT_TRUE(child.WaitForStderr("slow request started\n"));
  ::kill(child.pid, SIGTERM);
  std::this_thread::sleep_for(300ms);
  ::kill(child.pid, SIGINT);  // a second signal changes nothing
  const Response res = c.Read();
  EXPECT_EQ(res.body, "done");
  EXPECT_EQ(child.Wait(), 0);
  const std::string err = child.Stderr();
  EXPECT_NE(err.find("Graceful shutdown\n"), std::string::npos) << err;
  EXPECT_NE(err.find("returned\n"), std::string::npos) << err;
}

TEST(ServerProcessTest, ShutdownGivesUpAfterFiveSeconds) {
  Child child("tessarind-overrun.sock");
  Conn c = child.Connect();
  ASSERT_TRUE(c.Send(get("/slow?ms=10000")));
  ASSERT_TRUE(child.WaitForStderr("slow request started\n"));
  const auto start = Clock::now();
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(child.Wait(), 1);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  const std::string err = child.Stderr();
  EXPECT_NE(err.find("Server Shutdown Failed:context deadline exceeded\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("returned"), std::string::npos);
}

TEST(ServerProcessTest, IdleServerStopsAtOnce) {
  Child child("tessarind-idle.sock");
  Conn idle = child.Connect();
  const auto start = Clock::now();
  ::kill(child.pid, SIGINT);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(idle.ClosedWithin(60s));
}

}  // namespace
}  // namespace tessarind::service
