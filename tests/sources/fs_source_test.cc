#include "sources/fs_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "operations/query.h"

namespace tessarind::sources {
namespace {

using operations::ErrBadFilePath;
using operations::FormEncode;

namespace fs = std::filesystem;

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A temporary tree: <base>/mount is the mount, <base>/outside.jpg lies
// beside it.
class FileSystemSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("tessarind-fs-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    mount_ = base_ / "mount";
    fs::create_directories(mount_ / "photos" / "deep");
    write(base_ / "outside.jpg", "OUTSIDE");
    write(mount_ / "a.jpg", "A");
    write(mount_ / "photos" / "b.jpg", "B");
    write(mount_ / "photos" / "deep" / "c.jpg", "C");
    write(mount_ / "a b.jpg", "SPACE");
    write(mount_ / "a+b.jpg", "PLUS");
    write(mount_ / "100%.jpg", "PERCENT");
    write(mount_ /
              "\xc3\xbcnic\xc3\xb6"
              "de.jpg",
          "UNICODE");
    fs::create_symlink("photos/b.jpg", mount_ / "link-in");
    fs::create_symlink("../a.jpg", mount_ / "photos" / "link-up");
    fs::create_symlink("photos", mount_ / "link-dir");
    fs::create_symlink("../outside.jpg", mount_ / "link-out");
    fs::create_symlink((base_ / "outside.jpg").string(), mount_ / "link-absolute");
    fs::create_symlink("/proc/self/root/etc/hostname", mount_ / "link-proc");
    fs::create_symlink("loop-b", mount_ / "loop-a");
    fs::create_symlink("loop-a", mount_ / "loop-b");
    ASSERT_EQ(::mkfifo((mount_ / "fifo.jpg").c_str(), 0644), 0);
    write(mount_ / "secret.jpg", "SECRET");
    fs::permissions(mount_ / "secret.jpg", fs::perms::none);
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }

  SourceConfig config() const {
    SourceConfig c;
    c.MountPath = mount_.string();
    return c;
  }
  static Request get(std::string_view rawQuery, std::string method = "GET") {
    Request r;
    r.method = std::move(method);
    r.rawQuery = std::string(rawQuery);
    return r;
  }

  fs::path base_, mount_;
};

TEST(BuildPathTest, CleansAndRefusesPathsThatLeave) {
  const struct {
    const char* file;
    const char* path;  // nullptr: refused
  } kCases[] = {
      {"photos/a.jpg", "photos/a.jpg"},
      {"/photos/a.jpg", "photos/a.jpg"},
      {"////x", "x"},
      {"photos/../a.jpg", "a.jpg"},
      {"a//b/./c/", "a/b/c"},
      {".", "."},
      {"/", "."},
      {"..", nullptr},
      {"../x", nullptr},
      {"a/../../x", nullptr},
      {"/../x", nullptr},
      {"a/..", "."},
  };
  for (const auto& c : kCases) {
    const auto got = buildPath(c.file);
    if (c.path) {
      ASSERT_TRUE(got) << c.file;
      EXPECT_EQ(*got, c.path) << c.file;
    } else {
      ASSERT_FALSE(got) << c.file;
      EXPECT_EQ(*got.error().error(), ErrBadFilePath()) << c.file;
    }
  }
  EXPECT_FALSE(buildPath(std::string("a.jpg\0.png", 10)));
}

// The "file" text is decoded a second time: "+" is a space, "%252B" a "+",
// and a malformed second escape matches no request.
TEST_F(FileSystemSourceTest, DecodesTheFileParamTwice) {
  FileSystemImageSource source(config());
  const struct {
    const char* query;
    const char* method;
    bool matches;
    const char* result;  // the bytes, or the error's text
  } kCases[] = {
      {"file=a.jpg", "GET", true, "A"},
      {"file=a.jpg", "HEAD", true, "A"},
      {"file=a.jpg", "POST", false, "A"},
      {"file=a+b.jpg", "GET", true, "SPACE"},
      {"file=a%2Bb.jpg", "GET", true, "SPACE"},
      {"file=a%252Bb.jpg", "GET", true, "PLUS"},
      {"file=100%2525.jpg", "GET", true, "PERCENT"},
      {"file=%C3%BCnic%C3%B6de.jpg", "GET", true, "UNICODE"},
      {"file=a%25zz.jpg", "GET", false,
       "failed to unescape file param: invalid URL escape \"%zz\""},
      {"file=100%25.jpg", "GET", false,
       "failed to unescape file param: invalid URL escape \"%.j\""},
      {"file=", "GET", false, "Missing required param: file"},
      {"url=x", "GET", false, "Missing required param: file"},
      {"file=a.jpg%2500", "GET", true, "Invalid file path"},
  };
  for (const auto& c : kCases) {
    Request r = get(c.query, c.method);
    EXPECT_EQ(source.Matches(r), c.matches) << c.query << " " << c.method;
    const auto got = source.GetImage(r);
    EXPECT_EQ(got ? *got : got.error().message(), c.result) << c.query;
  }
}

// Every path either reads a regular file below the mount or is refused with
// "Invalid file path"; nothing outside is read and no descriptor is left open.
TEST_F(FileSystemSourceTest, ReadsOnlyBelowTheMount) {
  FileSystemImageSource source(config());
  const bool root = ::geteuid() == 0;
  const std::string longName(64 * 1024, 'a');
  const struct {
    std::string file;
    const char* bytes;  // nullptr: refused
  } kCases[] = {
      {"a.jpg", "A"},
      {"/photos/b.jpg", "B"},
      {"photos/deep/c.jpg", "C"},
      {"photos/deep/../../a.jpg", "A"},
      {"link-in", "B"},         // a link that stays inside
      {"photos/link-up", "A"},  // ".." inside a link, still inside
      {"link-dir/deep/c.jpg", "C"},
      {"link-out", nullptr},       // a link leading out
      {"link-absolute", nullptr},  // an absolute link
      {"link-proc", nullptr},      // an absolute link through /proc
      {"loop-a", nullptr},
      {"fifo.jpg", nullptr},  // never blocks
      {"photos", nullptr},
      {"missing.jpg", nullptr},
      {"../outside.jpg", nullptr},
      {"%2e%2e/outside.jpg", nullptr},  // "../outside.jpg" once decoded twice
      {"/etc/passwd", nullptr},
      {longName, nullptr},
      {"secret.jpg", root ? "SECRET" : nullptr},  // root reads it despite its mode
  };
  const int before = openDescriptors();
  for (const auto& c : kCases) {
    Request r = get("file=" + FormEncode(c.file));
    const auto got = source.GetImage(r);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.file.substr(0, 80) << ": " << got.error().message();
      EXPECT_EQ(*got, c.bytes) << c.file.substr(0, 80);
    } else {
      ASSERT_FALSE(got) << c.file.substr(0, 80) << ": " << *got;
      EXPECT_EQ(got.error().message(), "Invalid file path") << c.file.substr(0, 80);
    }
  }
  EXPECT_EQ(openDescriptors(), before);

  // Without -mount nothing is read.
  FileSystemImageSource unmounted{SourceConfig{}};
  Request r = get("file=a.jpg");
  EXPECT_TRUE(unmounted.Matches(r));
  EXPECT_EQ(unmounted.GetImage(r).error().message(), "Invalid file path");
}

// The time recorded is the file's; the mount is opened afresh for each read,
// so a mount path that is a link follows its new target from the next read.
TEST_F(FileSystemSourceTest, ModificationTimeAndAMountReplacedWhileServing) {
  const timespec times[2] = {{0, UTIME_OMIT},
                             {1714557600, 123456789}};  // 2024-05-01 10:00:00.123456789
  ASSERT_EQ(::utimensat(AT_FDCWD, (mount_ / "a.jpg").c_str(), times, 0), 0);
  const auto expected = std::chrono::system_clock::time_point(std::chrono::seconds(1714557600)) +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::nanoseconds(123456789));
  FileSystemImageSource source(config());
  Request r = get("file=a.jpg");
  SourceInfo storage;
  const SourceInfo* info = withSourceInfo(r, storage);
  ASSERT_TRUE(source.GetImage(r));
  EXPECT_EQ(info->modified, expected);
  EXPECT_EQ(source.modified("a.jpg"), expected);
  EXPECT_EQ(source.modified("link-out"), std::chrono::system_clock::time_point{});

  fs::create_directories(base_ / "other");
  write(base_ / "other" / "a.jpg", "OTHER");
  fs::create_symlink(mount_, base_ / "current");
  SourceConfig linked;
  linked.MountPath = (base_ / "current").string();
  FileSystemImageSource viaLink(linked);
  Request first = get("file=a.jpg");
  EXPECT_EQ(*viaLink.GetImage(first), "A");
  fs::remove(base_ / "current");
  fs::create_symlink(base_ / "other", base_ / "current");
  Request second = get("file=a.jpg");
  EXPECT_EQ(*viaLink.GetImage(second), "OTHER");
}

// Where the kernel's confined lookup is refused (here by a seccomp filter,
// as a container runtime may install), every read fails closed.
TEST_F(FileSystemSourceTest, FailsClosedWithoutOpenat2) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(2);
    FileSystemImageSource source(config());
    Request r = get("file=a.jpg");
    const auto got = source.GetImage(r);
    const bool refused = !got && got.error().message() == "Invalid file path";
    const bool told = ConfinementProblem().find("openat2 is not available") != std::string::npos;
    ::_exit(refused && told ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ConfinementProblem(), "");  // this process has it
}

}  // namespace
}  // namespace tessarind::sources
