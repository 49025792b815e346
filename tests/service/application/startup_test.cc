#include "service/application/startup.h"

#include "service/application/option_checks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "operations/query.h"
#include "sources/remote_url.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/http_client.h"
#include "support/slow_origin.h"

#define TESSARIND_STARTUP_STRINGIFY2(x) #x
#define TESSARIND_STARTUP_STRINGIFY(x) TESSARIND_STARTUP_STRINGIFY2(x)

namespace tessarind::service {
namespace {

struct Outcome {
  int status;
  std::string out;  // standard output and standard error, in that order
};

// Runs the built program with `args` in an empty environment plus `env`.
Outcome RunProgram(const std::string& args, const std::string& env = "") {
  const std::string err = "/tmp/tessarind-startup-err-" + std::to_string(getpid());
  const std::string command = "env -i " + env + " " + TESSARIND_PROGRAM + " " + args + " 2>" + err +
                              "; cat " + err + "; rm -f " + err;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  const int status = pclose(pipe);
  // The exit status of the program is that of the shell's first command only
  // through a file: run it again for the status alone.
  const int code = std::system(
      ("env -i " + env + " " + TESSARIND_PROGRAM + " " + args + " >/dev/null 2>&1").c_str());
  (void)status;
  return {WEXITSTATUS(code), out};
}

TEST(ServiceStartupTest, FailedChecksPrintOneLineAndExitWithOne) {
  const std::string text_file = "/tmp/tessarind-startup-text-" + std::to_string(getpid()) + ".txt";
  std::ofstream(text_file) << "not an image\n";
  struct Case {
    std::string args;
    std::string message;
  };
  const Case kCases[] = {
      {"-mount /no/such/dir", "error while mounting directory: "},
      {"-mount /", "cannot mount root directory for security reasons"},
      {"-mount " + text_file, "mount path is not a directory: " + text_file},
      {"-http-cache-ttl -2", "The -http-cache-ttl flag only accepts a value from 0 to 31556926"},
      {"-http-cache-ttl 31556927",
       "The -http-cache-ttl flag only accepts a value from 0 to 31556926"},
      {"-placeholder /no/such/file.jpg", "cannot start the server: "},
      {"-placeholder " + text_file, "Placeholder image type is not supported"},
      {"-certfile cert.pem", "TLS needs both -certfile and -keyfile"},
      {"-keyfile key.pem", "TLS needs both -certfile and -keyfile"},
      {"-enable-url-signature", "URL signature key is required"},
      {"-enable-url-signature -url-signature-key 0123456789012345678901234567890",
       "URL signature key must be a minimum of 32 characters"},
      {"-log-format JSON", "must be one of common, text, json"},
      {"-foo", "unrecognised option"},
      {"-p abc", "invalid"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    const Outcome o = RunProgram(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find(c.message), std::string::npos) << o.out;
  }
  const Outcome env_format = RunProgram("", "TESSARIND_LOG_FORMAT=xml");
  EXPECT_EQ(env_format.status, 1);
  EXPECT_NE(env_format.out.find("must be one of common, text, json"), std::string::npos);

  // -gzip warns on standard output, and the start-up goes on to its checks.
  const Outcome gzip = RunProgram("-gzip -http-cache-ttl -5");
  EXPECT_EQ(gzip.status, 1);
  EXPECT_EQ(gzip.out.rfind("warning: -gzip flag is deprecated and will not have effect\n", 0), 0u);
}

TEST(ServiceStartupTest, HelpAndVersionExitWithZero) {
  const Outcome version = RunProgram("-version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "dev\n");
  const Outcome help = RunProgram("-help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("tessarind [options]"), std::string::npos);
}

TEST(ServiceStartupTest, ListParsers) {
  EXPECT_EQ(parseEndpoints(" Crop ,/,,"), (Endpoints{"crop", "index"}));
  EXPECT_EQ(parseForwardHeaders("X-Custom, ,X-Token"),
            (std::vector<std::string>{"X-Custom", "X-Token"}));
  EXPECT_TRUE(parseForwardHeaders("").empty());
  const auto origins = parseOrigins(
      "https://a.example/images/*,http://b.example/images,http://c.example, http://d.example");
  ASSERT_EQ(origins.size(), 3u);
  EXPECT_EQ(origins[0], (Origin{"https", "a.example", "/images/"}));
  EXPECT_EQ(origins[1].Path, "/images/");
  EXPECT_EQ(origins[2].Path, "");
  // A path without a final slash allows one folder; a final "*" makes it a
  // plain prefix.
  const auto folder = parseOrigins("http://h/img"), prefix = parseOrigins("http://h/img*");
  for (const auto& [url, inFolder, inPrefix] :
       {std::tuple{"http://h/img/a.jpg", true, true},
        std::tuple{"http://h/img2/a.jpg", false, true}, std::tuple{"http://h/img", false, true}}) {
    const auto u = sources::parseImageURL(url);
    ASSERT_TRUE(u) << url;
    EXPECT_EQ(sources::shouldRestrictOrigin(*u, folder), !inFolder) << url;
    EXPECT_EQ(sources::shouldRestrictOrigin(*u, prefix), !inPrefix) << url;
  }
  EXPECT_EQ(checkTLSFlags("a", "b"), "");
  EXPECT_EQ(checkTLSFlags("", ""), "");
}

// Libraries that keep an allocation they never free (see tests/lsan.supp)
// must not turn a graceful stop into exit status 1: the program runs in a
// child with the test programs' leak suppressions, is sent inputs that make
// them allocate (a font size the font engine refuses, SVG entity
// declarations), is stopped with SIGTERM and must exit with status 0.
TEST(ServiceStartupTest, GracefulStopAfterHostileInputsExitsWithZero) {
  const std::string base = "/tmp/tessarind-startup-exit-" + std::to_string(getpid());
  const std::string socket = base + ".sock", err = base + ".err";
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("LSAN_OPTIONS",
           "print_suppressions=0:suppressions=" TESSARIND_STARTUP_STRINGIFY(
               TESSARIND_LSAN_SUPPRESSIONS),
           1);
    if (!freopen(err.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(126);
    execl(TESSARIND_PROGRAM, TESSARIND_PROGRAM, "-unix-socket", socket.c_str(), "-cpus", "2",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int fd = -1;
  for (int i = 0; i < 3000 && fd < 0; ++i) {  // up to a minute
    fd = testhttp::Conn::UnixFd(socket);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(fd, 0) << "the service did not start";
  testhttp::Conn c(fd);

  const std::string jpeg = testing::Encode(testing::Pattern(64, 64).get(), ".jpg");
  const std::string entities =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY a \"aaaaaaaaaa\">\n"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n<!ENTITY c "
      "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n]>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"30\"><text "
      "y=\"20\">&c;</text>"
      "<rect width=\"10\" height=\"10\"/></svg>";
  const struct {
    std::string target, type, body;
  } kRequests[] = {
      {"/watermark?text=hello&font=sans%20100000", "image/jpeg", jpeg},
      {"/resize?width=20&type=png", "image/svg+xml", entities},
  };
  for (const auto& r : kRequests) {
    SCOPED_TRACE(r.target);
    std::ostringstream request;
    request << "POST " << r.target << " HTTP/1.1\r\nHost: test\r\nContent-Type: " << r.type
            << "\r\nContent-Length: " << r.body.size() << "\r\n\r\n"
            << r.body;
    ASSERT_TRUE(c.Send(request.str()));
    EXPECT_NE(c.Read().status, 0);
  }

  kill(pid, SIGTERM);
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(err);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("Graceful shutdown"), std::string::npos) << text;
  std::remove(err.c_str());
  std::remove(socket.c_str());
}

// A graceful stop does not wait for a fetch whose client has gone: the
// fetch ends with its request, and the service exits with status 0 within
// its five seconds. A fetch whose client still waits keeps the stop until
// those have passed, and the service then exits with status 1.
TEST(ServiceStartupTest, GracefulStopWithAHangingFetch) {
  const struct {
    bool clientGone;
    int status;
    std::string logged;
  } kCases[] = {
      {true, 0, "Graceful shutdown\n"},
      {false, 1, "Server Shutdown Failed:context deadline exceeded\n"},
  };
  const std::string err = "/tmp/tessarind-startup-fetch-" + std::to_string(getpid()) + ".err";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.clientGone ? "client gone" : "client waiting");
    testing::SlowOrigin origin;  // never answers
    const int port = testing::FreePort();
    testing::ChildProcess service(
        {TESSARIND_PROGRAM, "-a", "127.0.0.1", "-p", std::to_string(port), "-cpus", "1",
         "-enable-url-source"},
        "",
        {"LSAN_OPTIONS=print_suppressions=0:suppressions=" TESSARIND_STARTUP_STRINGIFY(
            TESSARIND_LSAN_SUPPRESSIONS)},
        err);
    ASSERT_TRUE(testing::WaitForPort(port));
    auto client = std::make_optional(testhttp::Conn::Tcp(static_cast<unsigned short>(port)));
    ASSERT_TRUE(client->Send(
        testhttp::get("/resize?width=20&url=" + operations::FormEncode(origin.url("/hang.jpg")))));
    ASSERT_TRUE(origin.waitForHeads(1, std::chrono::minutes(1)));
    if (c.clientGone) client.reset();
    const int status = service.stop(SIGTERM, 60);
    std::ifstream in(err);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << text;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << text;
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
  }
  std::remove(err.c_str());
}

}  // namespace
}  // namespace tessarind::service
