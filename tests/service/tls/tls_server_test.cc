// The server over TLS, driven by real clients: curl, the openssl command and
// a small client of our own on OpenSSL's memory buffers.

#include "service/transport/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/test_server.h"
#include "service/tls/cert_reloader.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/http_client.h"
#include "support/tls_files.h"

namespace tessarind::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testhttp::Conn;
using testing::CommandOutput;
using testing::KeyKind;
using testing::KeyPairFiles;

// A TLS client that moves the bytes itself, so that a test decides how they
// go out (a ClientHello one byte per write, say).
class ByteClient {
 public:
  explicit ByteClient(unsigned short port) : conn_(Conn::Tcp(port)) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_bio(ssl_.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl_.get());
    SSL_set_tlsext_host_name(ssl_.get(), "localhost");
  }

  // The bytes of the handshake's first flight (the ClientHello), not sent.
  std::string Hello() {
    SSL_do_handshake(ssl_.get());
    return Pending();
  }
  // Sends `bytes` `step` bytes per write.
  bool Send(const std::string& bytes, std::size_t step) {
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      if (!conn_.Send(std::string_view(bytes).substr(at, step))) return false;
    }
    return true;
  }
  // Finishes the handshake (after Hello and Send) within 10 s.
  bool Handshake() {
    for (;;) {
      const int done = SSL_do_handshake(ssl_.get());
      if (!Send(Pending(), 1 << 16)) return false;
      if (done == 1) return true;
      if (SSL_get_error(ssl_.get(), done) != SSL_ERROR_WANT_READ || !Receive()) return false;
    }
  }
  // Writes `request`, then reads one reply with a Content-Length, or all the
  // server sends until it closes.
  std::string Exchange(const std::string& request) {
    SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size()));
    if (!Send(Pending(), 1 << 16)) return "";
    std::string out;
    char chunk[16384];
    for (;;) {
      const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
      if (n > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
        if (Whole(out)) return out;
        continue;
      }
      if (SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ || !Receive()) return out;
    }
  }
  Conn& conn() { return conn_; }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };

  static bool Whole(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    const auto length = reply.find("Content-Length: ");
    if (end == std::string::npos || length == std::string::npos || length > end) return false;
    return reply.size() >= end + 4 + std::stoul(reply.substr(length + 16));
  }

  std::string Pending() {
    std::string out;
    char chunk[16384];
    for (int n; (n = BIO_read(SSL_get_wbio(ssl_.get()), chunk, sizeof chunk)) > 0;)
      out.append(chunk, n);
    return out;
  }
  bool Receive() {
    pollfd p{conn_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char chunk[16384];
    const ssize_t n = ::recv(conn_.fd(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    BIO_write(SSL_get_rbio(ssl_.get()), chunk, static_cast<int>(n));
    return true;
  }

  Conn conn_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

void echo(Request& r, ResponseWriter& w) { w.Write("path " + r.path); }

class TlsServerTest : public ::testing::Test {
 protected:
  std::string cert() const { return dir_ / "cert.pem"; }
  std::string key() const { return dir_ / "key.pem"; }
  void Install(const KeyPairFiles& pair) {
    for (const auto& [from, to] : {std::pair{pair.cert, cert()}, std::pair{pair.key, key()}}) {
      fs::copy_file(from, to + ".new", fs::copy_options::overwrite_existing);
      fs::rename(to + ".new", to);
    }
  }
  std::unique_ptr<TestServer> Start(ServerSettings settings = {}, std::string unixSocket = "") {
    TestEndpoint at{.unixSocket = std::move(unixSocket), .tls = {cert(), key()}};
    return std::make_unique<TestServer>(echo, std::move(settings), std::move(at));
  }

  const KeyPairFiles& p256_ = testing::SharedKeyPair(KeyKind::P256);
  const KeyPairFiles& rsa_ = testing::SharedKeyPair(KeyKind::Rsa2048);
  testing::ScratchDir dir_;
};

std::string Local(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

// A renewed pair is served by the first handshake ten seconds after the last
// look at the files, on the real clock and over the socket.
TEST_F(TlsServerTest, RenewedPairIsServedAfterTheInterval) {
  Install(p256_);
  auto server = Start();
  EXPECT_EQ(testing::ServedFingerprint(Local(server->server().port())),
            testing::Fingerprint(p256_.cert));
  // The first handshake's look at the files came before this, however long
  // the client took to start on a busy machine.
  const auto firstLook = std::chrono::steady_clock::now();
  Install(rsa_);
  std::this_thread::sleep_until(firstLook + 10500ms);
  EXPECT_EQ(testing::ServedFingerprint(Local(server->server().port())),
            testing::Fingerprint(rsa_.cert));
  EXPECT_NE(server->log().find("TLS certificate reloaded from " + cert()), std::string::npos)
      << server->log();
}

// The server refuses TLS 1.1 itself: the client is told to allow it (and
// its weak ciphers), and the alert comes from the server.
TEST_F(TlsServerTest, OnlyTls12AndLaterAreSpoken) {
  for (const auto* pair : {&p256_, &rsa_}) {
    Install(*pair);
    auto server = Start();
    struct Case {
      std::string flags;
      bool served;
    };
    const Case cases[] = {
        {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
        {"-tls1_2", true},
        {"-tls1_3", true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(pair->cert + " " + c.flags);
      const std::string out =
          CommandOutput("timeout 60 openssl s_client -connect " + Local(server->server().port()) +
                        " " + c.flags + " </dev/null 2>&1");
      EXPECT_EQ(out.find("-----BEGIN CERTIFICATE-----") != std::string::npos, c.served) << out;
      if (!c.served) {
        EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;
      }
    }
  }
}

// Bytes that are no TLS, a plaintext request, a ClientHello cut short and a
// silent client: each connection ends within the read timeout, while a good
// client is served meanwhile.
TEST_F(TlsServerTest, HostileConnectionsEndInBoundedTime) {
  Install(p256_);
  ServerSettings settings;
  settings.readTimeout = 2s;
  auto server = Start(settings);
  const unsigned short port = server->server().port();
  ByteClient hello(port);
  const std::string clientHello = hello.Hello();
  ASSERT_GT(clientHello.size(), 50u);

  struct Case {
    std::string name, bytes;
  };
  const Case cases[] = {
      {"garbage", std::string("\x16\x03\x01\x00\x05hello\x00\xff garbage", 19)},
      {"plaintext HTTP", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"ClientHello cut short", clientHello.substr(0, clientHello.size() / 2)},
      {"nothing", ""},
  };
  std::vector<Conn> conns;
  for (const auto& c : cases) {
    conns.push_back(Conn::Tcp(port));
    if (!c.bytes.empty()) {
      ASSERT_TRUE(conns.back().Send(c.bytes)) << c.name;
    }
  }
  const std::string good =
      CommandOutput("curl -sS --http1.1 --cacert " + cert() +
                    " https://localhost:" + std::to_string(port) + "/good 2>&1");
  EXPECT_EQ(good, "path /good");
  for (std::size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string reply(64, '\0');
    const ssize_t n = ::recv(conns[i].fd(), reply.data(), reply.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      EXPECT_NE(reply.rfind("HTTP/", 0), 0u);  // no plaintext answer
    }
    EXPECT_TRUE(conns[i].ClosedWithin(60s));
  }
}

TEST_F(TlsServerTest, HandshakeFailuresAreLoggedOnlyWhenDebugging) {
  Install(p256_);
  for (const bool debugging : {false, true}) {
    SCOPED_TRACE(debugging);
    ServerSettings settings;
    settings.logHandshakeErrors = debugging;
    auto server = Start(settings);
    Conn c = Conn::Tcp(server->server().port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(c.ClosedWithin(60s));
    if (debugging) {
      EXPECT_EQ(server->log().rfind("http: TLS handshake error from 127.0.0.1:", 0), 0u)
          << server->log();
    } else {
      EXPECT_EQ(server->log(), "");
    }
  }
}

TEST_F(TlsServerTest, ClientHelloInOneByteWritesIsServed) {
  Install(p256_);
  auto server = Start();
  ByteClient client(server->server().port());
  ASSERT_TRUE(client.Send(client.Hello(), 1));
  ASSERT_TRUE(client.Handshake());
  const std::string reply =
      client.Exchange("GET /slow HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 10), "path /slow");
}

// Over TLS as over plain TCP, a trailer field that never ends is refused
// once the trailer section reaches the header limit.
TEST_F(TlsServerTest, EndlessTrailerFieldIsRefused) {
  Install(p256_);
  ServerSettings settings;
  settings.headerLimit = 16 << 10;
  auto server = Start(settings);
  ByteClient client(server->server().port());
  ASSERT_TRUE(client.Send(client.Hello(), 1 << 16));
  ASSERT_TRUE(client.Handshake());
  const std::string reply = client.Exchange(
      "POST /up HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\nX-Sum: " +
      std::string(64 << 10, 'a'));
  EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply.substr(0, 200);
}

// A shutdown closes a kept-alive TLS connection between requests and one
// still in its handshake at once, and ends within its deadline.
TEST_F(TlsServerTest, ShutdownClosesIdleAndHandshakingConnections) {
  Install(p256_);
  auto server = Start();
  const unsigned short port = server->server().port();
  ByteClient idle(port);
  ASSERT_TRUE(idle.Send(idle.Hello(), 1 << 16));
  ASSERT_TRUE(idle.Handshake());
  EXPECT_NE(idle.Exchange("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n").find("path /a"),
            std::string::npos);
  ByteClient handshaking(port);
  const std::string hello = handshaking.Hello();
  ASSERT_TRUE(handshaking.Send(hello.substr(0, 20), 20));
  ASSERT_TRUE(testhttp::PeerReadAll(handshaking.conn().fd()));  // in its handshake now
  const auto start = std::chrono::steady_clock::now();
  const auto done = server->server().shutdown(5min);
  EXPECT_TRUE(done) << done.error();
  // At once: long before the deadline, whatever the machine's load.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
  EXPECT_TRUE(idle.conn().ClosedWithin(60s));
  EXPECT_TRUE(handshaking.conn().ClosedWithin(60s));
}

// TLS on the Unix socket, with both protocols.
TEST_F(TlsServerTest, UnixSocketSpeaksTls) {
  Install(rsa_);
  const std::string socket = dir_ / "s.sock";
  auto server = Start({}, socket);
  // ALPN chooses HTTP/2 when the client offers it.
  for (const auto& [option, version] : {std::pair{"--http1.1", "1.1"}, std::pair{"--http2", "2"}}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(
        CommandOutput(std::string("curl -sS ") + option + " --unix-socket " + socket +
                      " --cacert " + cert() + " -w ' %{http_version}' https://localhost/u 2>&1"),
        std::string("path /u ") + version);
  }
}

// ---- the built program ----

// What the program writes on standard output and standard error, with its
// exit status, for `args` run in `dir`.
std::string RunProgram(const std::string& dir, const std::string& args) {
  return CommandOutput("cd " + dir + " && timeout 60 env -i " + TESSARIND_PROGRAM + " " + args +
                       " </dev/null 2>&1; echo \" exit=$?\"");
}

TEST_F(TlsServerTest, StartFailsAfterTheListenerOpened) {
  Install(p256_);
  ASSERT_EQ(std::system(("openssl pkey -in " + p256_.key + " -aes128 -passout pass:secret -out " +
                         (dir_ / "encrypted.key") + " 2>/dev/null")
                            .c_str()),
            0);
  struct Case {
    std::string key, message;
  };
  const Case cases[] = {
      {dir_ / "none.key", "listen: stat " + (dir_ / "none.key") + ": no such file or directory"},
      {dir_ / "encrypted.key", "listen: cannot load the TLS certificate: the private key in " +
                                   (dir_ / "encrypted.key") + " is encrypted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string socket = dir_ / "s.sock";
    fs::remove(socket);
    const std::string out = RunProgram(
        dir_.path(), "-unix-socket " + socket + " -certfile " + cert() + " -keyfile " + c.key);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(out.find(" exit=1"), std::string::npos) << out;
    // The socket file a listener leaves behind when the process ends.
    struct stat st {};
    EXPECT_TRUE(::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
  }
}

// curl gets the same status, type and bytes over HTTPS as over plain HTTP.
TEST_F(TlsServerTest, HttpsRepliesMatchPlainHttp) {
  Install(p256_);
  const std::string photo = dir_ / "photo.jpg";
  std::ofstream(photo, std::ios::binary)
      << testing::Encode(testing::Pattern(800, 600).get(), ".jpg");
  const int plainPort = testing::FreePort();
  const int tlsPort = testing::FreePort();
  testing::ChildProcess plain(
      {TESSARIND_PROGRAM, "-a", "127.0.0.1", "-p", std::to_string(plainPort), "-cpus", "2"});
  testing::ChildProcess tls({TESSARIND_PROGRAM, "-a", "127.0.0.1", "-p", std::to_string(tlsPort),
                             "-cpus", "2", "-certfile", cert(), "-keyfile", key()});
  ASSERT_TRUE(testing::WaitForPort(plainPort));
  ASSERT_TRUE(testing::WaitForPort(tlsPort));

  struct Case {
    std::string name, args, target;
  };
  const std::string raw = "--data-binary @" + photo + " -H 'Content-Type: image/jpeg'";
  const Case cases[] = {
      {"raw upload", raw, "/resize?width=100"},
      {"chunked upload", raw + " -H 'Transfer-Encoding: chunked'", "/resize?width=120"},
      {"multipart upload", "-F file=@" + photo, "/resize?width=90&type=png"},
      {"closing after the reply", raw + " -H 'Connection: close'", "/resize?width=50"},
      {"an error reply", raw, "/resize?width=abc"},
      {"a body the route leaves unread", raw, "/health"},
      {"health", "", "/health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain HTTP/1.1, then HTTPS/1.1 and HTTP/2 over TLS.
    std::string replies[3];
    // A body the route does not read is stopped after the reply with
    // RST_STREAM (NO_ERROR) over HTTP/2, which curl 7.88 reports as a failure.
    const int variants = c.name == "a body the route leaves unread" ? 2 : 3;
    for (int i = 0; i < variants; ++i) {
      const std::string body = dir_ / ("reply" + std::to_string(i));
      const std::string url =
          i == 0 ? "http://127.0.0.1:" + std::to_string(plainPort)
                 : "--cacert " + cert() + " https://localhost:" + std::to_string(tlsPort);
      const std::string status = CommandOutput(
          std::string("curl -sS ") + (i == 2 ? "--http2" : "--http1.1") + " -o " + body +
          " -w '%{http_code} %{content_type} ' " + c.args + " '" + url.substr(url.find("http")) +
          c.target + "' " + url.substr(0, url.find("http")) + " 2>&1");
      replies[i] = status + testing::ReadFile(body);
      // /health tells the uptime and memory: its figures may differ.
      if (c.target == "/health")
        std::erase_if(replies[i], [](char ch) { return ch >= '0' && ch <= '9'; });
    }
    EXPECT_NE(replies[0].rfind("000", 0), 0u);
    for (int i = 1; i < variants; ++i)
      EXPECT_TRUE(replies[0] == replies[i]) << i << "\n"
                                            << replies[0].substr(0, 200) << "\n"
                                            << replies[i].substr(0, 200);
  }
}

}  // namespace
}  // namespace tessarind::service
