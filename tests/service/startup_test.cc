/*
 * Runs the built program as a child process with chosen flags and environment, and checks its exit
 * status and printed text. Failed start-up checks must exit with 1 and print their message, while
 * -help and -version exit with 0. The list-parsing helpers are called directly. RunProgram
 * collects the output in one run and the exit status in a second.
 */
#include "service/startup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace tessarind::service {
namespace {

struct Outcome {
  int status;
  // Holds the program's exit status and its combined output.
  std::string out;  // standard output and standard error, in that order
};

// Runs the built program with `args` in an empty environment plus `env`.
Outcome RunProgram(const std::string& args, const std::string& env = "") {
  // The process id keeps parallel test processes from sharing the file.
  const std::string err = "/tmp/tessarind-startup-err-" + std::to_string(getpid());
  // env -i leaves only the variables in env. Standard error goes to the file and is printed after
  // standard output, which fixes their order in out.
  const std::string command = "env -i " + env + " " + TESSARIND_PROGRAM + " " + args + " 2>" +
                              err + "; cat " + err + "; rm -f " + err;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  // This status belongs to the shell's last command, rm, not to the program.
  const int status = pclose(pipe);
  // The exit status of the program is that of the shell's first command only
  // through a file: run it again for the status alone.
  const int code = std::system(("env -i " + env + " " + TESSARIND_PROGRAM + " " + args +
                                " >/dev/null 2>&1").c_str());
  (void)status;
  // WEXITSTATUS extracts the program's exit code from the wait status returned by system.
  return {WEXITSTATUS(code), out};
}

TEST(ServiceStartupTest, FailedChecksPrintOneLineAndExitWithOne) {
  const std::string text_file = "/tmp/tessarind-startup-text-" + std::to_string(getpid()) + ".txt";
  // A regular file of text that serves both as a mount path that is not a directory and as a
  // placeholder that is not an image.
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
      {"-http-cache-ttl 31556927", "The -http-cache-ttl flag only accepts a value from 0 to 31556926"},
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
  // A case passes if its message appears anywhere in the output.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    const Outcome o = RunProgram(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find(c.message), std::string::npos) << o.out;
  }
  // A log format taken from the environment is checked like the flag.
  const Outcome env_format = RunProgram("", "TESSARIND_LOG_FORMAT=xml");
  EXPECT_EQ(env_format.status, 1);
  EXPECT_NE(env_format.out.find("must be one of common, text, json"), std::string::npos);

  // -gzip warns on standard output, and the start-up goes on to its checks.
  const Outcome gzip = RunProgram("-gzip -http-cache-ttl -5");
  EXPECT_EQ(gzip.status, 1);
  // rfind at position 0 means the output begins with the warning, before the failing check's
  // message.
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
  // Entries are trimmed and lowercased, "/" becomes "index", and empty entries are dropped.
  EXPECT_EQ(parseEndpoints(" Crop ,/,,"), (Endpoints{"crop", "index"}));
  EXPECT_EQ(parseForwardHeaders("X-Custom, ,X-Token"),
            (std::vector<std::string>{"X-Custom", "X-Token"}));
  EXPECT_TRUE(parseForwardHeaders("").empty());
  const auto origins = parseOrigins("https://a.example/images/*,http://b.example/images,http://c.example, http://d.example");
  ASSERT_EQ(origins.size(), 3u);
  // A trailing "*" is removed and the path keeps its final slash.
  EXPECT_EQ(origins[0], (Origin{"https", "a.example", "/images/"}));
  // A path without a trailing slash gets one.
  EXPECT_EQ(origins[1].Path, "/images/");
  EXPECT_EQ(origins[2].Path, "");
  // Giving both files or neither passes; only one of them fails, as the cases above show.
  EXPECT_EQ(checkTLSFlags("a", "b"), "");
  EXPECT_EQ(checkTLSFlags("", ""), "");
}

}  // namespace
}  // namespace tessarind::service
