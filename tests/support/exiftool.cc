/*
 * Runs exiftool on bytes written to a temporary file and turns its output into JSON, raw bytes or
 * numbers. From these it checks a two-picture MPF index. TempFile holds the file for one call. Run
 * returns the command's standard output only when it exits with 0 and records a gtest failure
 * otherwise. The MPF check builds on ExifTool and ExifToolBinary.
 */
#include "support/exiftool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "imaging/jpeg_segments.h"

namespace tessarind::testing {
namespace {

// `bytes` in a file of their own for as long as this lives.
class TempFile {
 public:
  explicit TempFile(std::string_view bytes) {
    path_ = (std::filesystem::temp_directory_path() / "tessarind-exiftool-XXXXXX").string();
    // mkstemp replaces the trailing XXXXXX of path_ in place and creates the file; failure aborts
    // the test program.
    const int fd = mkstemp(path_.data());
    if (fd < 0) std::abort();
    // write may take fewer bytes than asked, so the loop resumes at `at` until all are written.
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) std::abort();
      at += static_cast<std::size_t>(n);
    }
    close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What `command` writes to its standard output, or nullopt (with a test
// failure) when it does not exit with 0.
std::optional<std::string> Run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run: " << command;
    return std::nullopt;
  }
  std::string out;
  char chunk[4096];
  // Reads to end of file before pclose, which waits for the command and gives its wait status.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  const int status = pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << command << " failed (exit status "
                  << (WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                  << "; scripts/setup.sh installs exiftool):\n"
                  << out.substr(0, 2000);
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<nlohmann::json> ExifTool(std::string_view bytes,
                                       const std::vector<std::string>& args) {
  const TempFile file(bytes);
  std::string command = "exiftool -j -n -G1 -struct";
  for (const std::string& arg : args) command += " " + arg;
  // 2>&1 puts exiftool's messages in the output, so a failure report shows them, and any text
  // outside the JSON makes the parse below fail.
  command += " " + file.path() + " 2>&1";
  const auto out = Run(command);
  if (!out) return std::nullopt;
  // With exceptions off, unparsable output gives a discarded value, which is not an array and so
  // fails the check below.
  const nlohmann::json report = nlohmann::json::parse(*out, nullptr, false);
  if (!report.is_array() || report.size() != 1 || !report[0].is_object()) {
    ADD_FAILURE() << command << " reported no object:\n" << out->substr(0, 2000);
    return std::nullopt;
  }
  return report[0];
}

std::optional<std::string> ExifToolBinary(std::string_view bytes, std::string_view tag) {
  const TempFile file(bytes);
  // Standard error is dropped so the output holds only the extracted bytes; empty output is taken
  // as a missing tag.
  auto out = Run("exiftool -b -" + std::string(tag) + " " + file.path() + " 2>/dev/null");
  if (out && out->empty()) {
    ADD_FAILURE() << "exiftool extracts no " << tag;
    return std::nullopt;
  }
  return out;
}

double ExifNumber(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "1.5" gives 1.5, while "1.5x" or an empty string give NaN.
    if (!text.empty() && end == text.c_str() + text.size()) return v;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

::testing::AssertionResult MpfIndexMatches(std::string_view file) {
  const std::size_t primary = imaging::jpegLength(file).value_or(0);
  // jpegLength gives where the primary picture ends; 0, or a length covering the whole file, means
  // no second picture follows.
  if (primary == 0 || primary >= file.size())
    return ::testing::AssertionFailure() << "not a JPEG followed by another picture";
  const auto tags = ExifTool(file, {"-MPF:all"});
  if (!tags) return ::testing::AssertionFailure() << "exiftool did not read the file";
  // For a 10000-byte file whose primary ends at 6000, the second picture is expected to start at
  // 6000 with length 4000.
  const double second = static_cast<double>(file.size() - primary);
  const std::pair<const char*, double> kWant[] = {
      {"MPF0:NumberOfImages", 2},
      {"MPImage1:MPImageStart", 0},
      {"MPImage1:MPImageLength", static_cast<double>(primary)},
      {"MPImage2:MPImageStart", static_cast<double>(primary)},
      {"MPImage2:MPImageLength", second},
  };
  for (const auto& [tag, want] : kWant) {
    // A missing tag reads as -1, which matches none of the wanted values.
    const double got = tags->contains(tag) ? ExifNumber((*tags)[tag]) : -1;
    if (got != want)
      return ::testing::AssertionFailure() << tag << " is " << got << ", not " << want << "\n"
                                           << tags->dump(2);
  }
  const auto extracted = ExifToolBinary(file, "MPImage2");
  if (!extracted || *extracted != file.substr(primary))
    return ::testing::AssertionFailure() << "the extracted MPImage2 is not the second picture";
  return ::testing::AssertionSuccess();
}

}  // namespace tessarind::testing
