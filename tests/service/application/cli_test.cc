/*
 * Drives ParseCommand through a Parse helper that puts a program name in front of the arguments
 * and serves environment variables from a map. The tests read parsed values back through the typed
 * getters of Command::flags. They cover the built-in defaults, the flag spellings and the
 * precedence between the command line and environment chains. They also cover error outcomes with
 * their messages, and the help and version outcomes.
 */
#include "service/application/cli.h"

#include <gtest/gtest.h>

#include <map>

namespace tessarind::service {
namespace {

// The lookup returns nullopt for absent names, so the parser can tell an unset variable from one
// set to an empty string, which the string chains below depend on. The map is captured by value,
// so the lambda owns its copy.
Command Parse(std::vector<std::string> args, std::map<std::string, std::string> vars = {}) {
  // ParseCommand takes a full argument vector whose first element is the program name, as in main.
  args.insert(args.begin(), "tessarind");
  return ParseCommand(args, [vars](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(CliTest, Defaults) {
  const Command c = Parse({});
  ASSERT_EQ(c.outcome, Command::Outcome::kRun);
  const Flags& f = *c.flags;
  EXPECT_EQ(f.Int("p"), 8088);
  EXPECT_EQ(f.String("a"), "");
  EXPECT_EQ(f.String("path-prefix"), "/");
  EXPECT_EQ(f.String("log-format"), "common");
  EXPECT_EQ(f.String("log-level"), "info");
  EXPECT_EQ(f.Int("http-cache-ttl"), -1);
  EXPECT_EQ(f.Int("burst"), 100);
  EXPECT_EQ(f.Int("mrelease"), 30);
  EXPECT_DOUBLE_EQ(f.Float("max-allowed-resolution"), 18.0);
  EXPECT_FALSE(f.Bool("cors"));
  EXPECT_EQ(f.Int("vips-concurrency"), 0);
  EXPECT_EQ(f.Int("vips-cache-size"), 0);
  EXPECT_EQ(f.Int("vips-cache-mem"), 0);
}

TEST(CliTest, CommandLineSpellings) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t port;
    bool cors;
  };
  // One or two dashes both work, and a value may follow as a separate argument or after "=". A
  // bare boolean flag sets it true, while "-cors=false" leaves it false.
  const Case kCases[] = {
      {{"-p", "9000"}, 9000, false},  {{"-p=9001"}, 9001, false},
      {{"--p", "9002"}, 9002, false}, {{"--p=9003"}, 9003, false},
      {{"-cors"}, 8088, true},        {{"--cors"}, 8088, true},
      {{"-cors=false"}, 8088, false}, {{"-cors=true", "-p", "1"}, 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    const Command command = Parse(c.args);
    ASSERT_EQ(command.outcome, Command::Outcome::kRun) << command.text;
    EXPECT_EQ(command.flags->Int("p"), c.port);
    EXPECT_EQ(command.flags->Bool("cors"), c.cors);
  }
  // A boolean flag takes no separate value, so "-enable-url-source" does not consume the next
  // argument.
  const Command url =
      Parse({"-enable-url-source", "-max-allowed-resolution", "2.5", "-a", "127.0.0.1"});
  ASSERT_EQ(url.outcome, Command::Outcome::kRun) << url.text;
  EXPECT_TRUE(url.flags->Bool("enable-url-source"));
  EXPECT_DOUBLE_EQ(url.flags->Float("max-allowed-resolution"), 2.5);
  EXPECT_EQ(url.flags->String("a"), "127.0.0.1");
}

TEST(CliTest, EnvironmentChains) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env vars;
    std::int64_t port;
  };
  // For the port, the command line wins, then TESSARIND_P, then TESSARIND_PORT, then PORT. A
  // number variable that is present but empty is skipped, and the next one in the chain decides.
  const Case kCases[] = {
      {"PORT alone", {}, {{"PORT", "9000"}}, 9000},
      {"TESSARIND_PORT beats PORT", {}, {{"PORT", "9000"}, {"TESSARIND_PORT", "9001"}}, 9001},
      {"TESSARIND_P beats both",
       {},
       {{"PORT", "9000"}, {"TESSARIND_PORT", "9001"}, {"TESSARIND_P", "9002"}},
       9002},
      {"command line beats all", {"-p", "9003"}, {{"PORT", "9000"}, {"TESSARIND_P", "9002"}}, 9003},
      {"empty number skipped", {}, {{"TESSARIND_P", ""}, {"PORT", "9000"}}, 9000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Command command = Parse(c.args, c.vars);
    ASSERT_EQ(command.outcome, Command::Outcome::kRun) << command.text;
    EXPECT_EQ(command.flags->Int("p"), c.port);
  }
  // A present string variable decides even when empty.
  EXPECT_EQ(Parse({}, {{"TESSARIND_A", ""}, {"TESSARIND_ADDRESS", "10.0.0.1"}}).flags->String("a"),
            "");
  // Without TESSARIND_A, the chain falls through to TESSARIND_ADDRESS.
  EXPECT_EQ(Parse({}, {{"TESSARIND_ADDRESS", "10.0.0.1"}}).flags->String("a"), "10.0.0.1");
  // An empty boolean variable reads as false rather than as an error, whereas "yes" is rejected in
  // the Errors test.
  EXPECT_FALSE(Parse({}, {{"TESSARIND_CORS", ""}}).flags->Bool("cors"));
  EXPECT_TRUE(Parse({}, {{"TESSARIND_CORS", "true"}}).flags->Bool("cors"));
  // Some flags can also be set through unprefixed names, such as URL_SIGNATURE_KEY,
  // VIPS_CONCURRENCY and LOG_LEVEL.
  EXPECT_EQ(Parse({}, {{"URL_SIGNATURE_KEY", "k"}}).flags->String("url-signature-key"), "k");
  EXPECT_EQ(Parse({}, {{"VIPS_CONCURRENCY", "3"}}).flags->Int("vips-concurrency"), 3);
  EXPECT_EQ(Parse({}, {{"LOG_LEVEL", "debug"}}).flags->String("log-level"), "debug");
  EXPECT_EQ(Parse({}, {{"TESSARIND_HTTP_CACHE_TTL", "10"}}).flags->Int("http-cache-ttl"), 10);
  // env builds a chain from TESSARIND_ and the upper-cased flag name with dashes turned into
  // underscores, followed by the extra names in order. For "p" that gives TESSARIND_P,
  // TESSARIND_PORT, PORT.
  EXPECT_EQ(env("http-cache-ttl", {}), std::vector<std::string>{"TESSARIND_HTTP_CACHE_TTL"});
  EXPECT_EQ(env("p", {"TESSARIND_PORT", "PORT"}),
            (std::vector<std::string>{"TESSARIND_P", "TESSARIND_PORT", "PORT"}));
}

TEST(CliTest, Errors) {
  using Env = std::map<std::string, std::string>;
  // Each case fails either on the command line or through one variable. Enumerated values are
  // matched by case, so "JSON" is rejected although "json" is allowed.
  const std::pair<std::vector<std::string>, Env> kCases[] = {
      {{"-foo"}, {}},
      {{"-p", "abc"}, {}},
      {{"-p"}, {}},
      {{"-log-format", "JSON"}, {}},
      {{}, {{"TESSARIND_LOG_FORMAT", "xml"}}},
      {{}, {{"TESSARIND_P", "12x"}}},
      {{}, {{"TESSARIND_CORS", "yes"}}},
      {{"-cors=maybe"}, {}},
      {{"-max-allowed-resolution", "x"}, {}},
  };
  for (const auto& [args, vars] : kCases) {
    // Every case has either arguments or variables, so begin() is never taken on an empty map
    // here.
    SCOPED_TRACE(args.empty() ? vars.begin()->first : args[0]);
    const Command c = Parse(args, vars);
    EXPECT_EQ(c.outcome, Command::Outcome::kError);
    EXPECT_FALSE(c.text.empty());
  }
  EXPECT_NE(Parse({"-log-format", "JSON"}).text.find("must be one of common, text, json"),
            std::string::npos);
  // nullopt means the value is one of the allowed choices.
  EXPECT_EQ(oneOf({"common", "text", "json"}, "text"), std::nullopt);
}

// "-h" and "-v" are short aliases. The help text carries the description, a usage example and the
// flag list, and the version text is the version followed by a newline.
TEST(CliTest, HelpAndVersion) {
  for (const char* flag : {"-help", "-h", "--help"}) {
    const Command c = Parse({flag});
    EXPECT_EQ(c.outcome, Command::Outcome::kHelp) << flag;
    EXPECT_NE(c.text.find("Fast HTTP microservice for high-level image processing"),
              std::string::npos);
    EXPECT_NE(c.text.find("  tessarind -enable-metrics -log-format json"), std::string::npos);
    EXPECT_NE(c.text.find("-vips-cache-mem"), std::string::npos);
  }
  for (const char* flag : {"-version", "-v"}) {
    const Command c = Parse({flag});
    EXPECT_EQ(c.outcome, Command::Outcome::kVersion);
    EXPECT_EQ(c.text, "dev\n");
  }
}

}  // namespace
}  // namespace tessarind::service
