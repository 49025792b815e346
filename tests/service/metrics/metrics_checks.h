#pragma once

// Checks the metrics tests apply to every scrape in the text format: an
// outside reader (promtool, from the prometheus package) accepts it, and the
// faults promtool misses are looked for by hand: a series written twice, a
// family split in two, classic buckets out of order or not cumulative.

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/files.h"

namespace tessarind::service::metricstest {

// A directory of its own under the system's temporary directory, removed
// with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tessarind-metrics-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

inline bool HaveCommand(const std::string& name) {
  return testing::RunCommand("command -v " + name + " >/dev/null 2>&1") == 0;
}

// The faults promtool does not see.
inline void CheckStructure(const std::string& text) {
  std::set<std::string> series, familiesDone;
  std::string family;
  std::map<std::string, std::pair<double, double>> lastBucket;  // series less le: bound, count
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      if (!family.empty()) familiesDone.insert(family);
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_EQ(familiesDone.count(family), 0u) << "family written in two pieces: " << family;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const std::string key = line.substr(0, line.rfind(' '));
    EXPECT_TRUE(series.insert(key).second) << "series written twice: " << key;
    const auto le = key.find("le=\"");
    if (key.find("_bucket") == std::string::npos || le == std::string::npos) continue;
    std::string rest = key;
    rest.erase(le, key.find('"', le + 4) + 1 - le);
    const std::string bound = key.substr(le + 4, key.find('"', le + 4) - le - 4);
    const double b = bound == "+Inf" ? HUGE_VAL : std::strtod(bound.c_str(), nullptr);
    const double count = std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
    auto [it, first] = lastBucket.try_emplace(rest, b, count);
    if (!first) {
      EXPECT_GT(b, it->second.first) << "bucket out of order: " << key;
      EXPECT_GE(count, it->second.second) << "bucket not cumulative: " << key;
      it->second = {b, count};
    }
  }
}

// promtool's verdict and CheckStructure; skipped when promtool is missing.
inline void CheckScrape(const std::string& text) {
  CheckStructure(text);
  if (!HaveCommand("promtool"))
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  TempDir dir;
  const std::string path = dir.file("scrape.txt", text);
  const std::string out = dir.path() + "/promtool.out";
  const int rc = testing::RunCommand("promtool check metrics < " + path + " > " + out + " 2>&1");
  EXPECT_EQ(rc, 0) << "promtool check metrics:\n" << testing::ReadFile(out) << "\non:\n" << text;
}

}  // namespace tessarind::service::metricstest
