#include "service/tls/cert_reloader.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/tls_files.h"

namespace tessarind::service {
namespace {

namespace fs = std::filesystem;
using testing::KeyKind;
using testing::KeyPairFiles;
using namespace std::chrono_literals;

// The reloader under test, with its monotonic clock and its log in the
// test's hands, over cert.pem and key.pem of a scratch directory.
class CertReloaderTest : public ::testing::Test {
 protected:
  std::string cert() const { return dir_ / "cert.pem"; }
  std::string key() const { return dir_ / "key.pem"; }

  // Copies the pair's files in place (by rename, as deployment tools do) and
  // gives them the modification time `t`.
  void Install(const KeyPairFiles& pair, FileTime t, bool certFile = true, bool keyFile = true) {
    if (certFile) Put(pair.cert, cert(), t);
    if (keyFile) Put(pair.key, key(), t);
  }
  static void Put(const std::string& from, const std::string& to, FileTime t) {
    fs::copy_file(from, to + ".new", fs::copy_options::overwrite_existing);
    fs::rename(to + ".new", to);
    SetTime(to, t);
  }
  static void SetTime(const std::string& path, FileTime t) {
    const auto ns = t.time_since_epoch().count();
    const timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                               {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  std::unique_ptr<CertReloader> Make() {
    auto made = newCertReloader(
        cert(), key(), [this](std::string_view m) { log_.emplace_back(m); },
        [this] { return now_; });
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }

  // Whether the reloader hands out the certificate of `pair` at the time
  // `at` seconds after the start.
  bool Serves(CertReloader& r, const KeyPairFiles& pair, std::chrono::milliseconds at) {
    now_ = start_ + at;
    const auto served = r.GetCertificate(nullptr);
    const auto expected = loadKeyPair(pair.cert, pair.key);
    return served && expected && X509_cmp(served->leaf.get(), (*expected)->leaf.get()) == 0 &&
           EVP_PKEY_eq(served->key.get(), (*expected)->key.get()) == 1;
  }

  const KeyPairFiles& p256_ = testing::SharedKeyPair(KeyKind::P256);
  const KeyPairFiles& rsa_ = testing::SharedKeyPair(KeyKind::Rsa2048);
  testing::ScratchDir dir_;
  const CertReloader::Clock::time_point start_ = CertReloader::Clock::time_point{} + 1000h;
  CertReloader::Clock::time_point now_ = start_;
  std::vector<std::string> log_;
  // File times well apart from the copies' own.
  const FileTime t1_ = FileTime{} + std::chrono::seconds(1700000000);
  const FileTime t2_ = t1_ + 1h;
};

TEST_F(CertReloaderTest, LoadsBothKeyKindsAndRefusesWhatIsNoPair) {
  fs::create_directory(dir_ / "dir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(std::system(("openssl pkey -in " + p256_.key + " -aes256 -passout pass:secret -out " +
                         (dir_ / "encrypted.key") + " 2>/dev/null")
                            .c_str()),
            0);
  std::ofstream(dir_ / "garbage.pem")
      << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  {
    std::ofstream big(dir_ / "big.pem");
    big << testing::ReadFile(p256_.cert) << std::string((1 << 20) + 1, '\n');
  }
  std::ofstream(dir_ / "chain.pem")
      << testing::ReadFile(p256_.cert) << testing::ReadFile(rsa_.cert);
  std::ofstream(dir_ / "bad-chain.pem")
      << testing::ReadFile(p256_.cert) << testing::ReadFile(dir_ / "garbage.pem");

  struct Case {
    std::string name, cert, key;
    std::string error;  // "": loads
  };
  const std::string load = "cannot load the TLS certificate: ";
  const Case cases[] = {
      {"P-256", p256_.cert, p256_.key, ""},
      {"RSA 2048", rsa_.cert, rsa_.key, ""},
      {"a chain after the leaf", dir_ / "chain.pem", p256_.key, ""},
      {"missing certificate", dir_ / "none.pem", p256_.key,
       "stat " + (dir_ / "none.pem") + ": no such file or directory"},
      {"missing key", p256_.cert, dir_ / "none.key",
       "stat " + (dir_ / "none.key") + ": no such file or directory"},
      {"key of another pair", p256_.cert, rsa_.key,
       load + "the private key in " + rsa_.key + " does not match"},
      {"encrypted key", p256_.cert, dir_ / "encrypted.key",
       load + "the private key in " + (dir_ / "encrypted.key") + " is encrypted"},
      {"certificate as key", p256_.cert, p256_.cert,
       load + "no PEM private key found in " + p256_.cert},
      {"key as certificate", p256_.key, p256_.key,
       load + "no PEM certificate found in " + p256_.key},
      {"garbage certificate", dir_ / "garbage.pem", p256_.key, load + "no PEM certificate found"},
      {"garbage after the leaf", dir_ / "bad-chain.pem", p256_.key,
       load + "a certificate after the first in"},
      {"over 1 MiB", dir_ / "big.pem", p256_.key,
       load + "read " + (dir_ / "big.pem") + ": larger than 1 MiB"},
      {"a directory", dir_ / "dir", p256_.key,
       load + "read " + (dir_ / "dir") + ": not a regular file"},
      {"a FIFO without a writer", dir_ / "fifo", p256_.key,
       load + "read " + (dir_ / "fifo") + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = newCertReloader(c.cert, c.key, [](std::string_view) {});
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error();
      const auto served = (*made)->GetCertificate(nullptr);
      ASSERT_TRUE(served);
      EXPECT_EQ(sk_X509_num(served->chain.get()), c.name == "a chain after the leaf" ? 1 : 0);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().rfind(c.error, 0), 0u) << made.error();
    }
  }
}

// The first handshake looks at the files; later ones only once ten seconds
// have passed since the last look, however many come meanwhile.
TEST_F(CertReloaderTest, FilesAreLookedAtOnTheFirstHandshakeThenEveryTenSeconds) {
  Install(p256_, t1_);
  auto r = Make();
  ASSERT_TRUE(r);
  Install(rsa_, t2_);
  EXPECT_TRUE(Serves(*r, rsa_, 0ms));
  EXPECT_EQ(log_, std::vector<std::string>{"TLS certificate reloaded from " + cert()});

  Install(p256_, t2_ + 1s);
  for (std::chrono::milliseconds at : {1ms, 5000ms, 9999ms})
    EXPECT_TRUE(Serves(*r, rsa_, at)) << at.count();
  EXPECT_TRUE(Serves(*r, p256_, 10s));
  EXPECT_EQ(log_.size(), 2u);
  // Unchanged files: nothing is loaded or logged at the next check.
  EXPECT_TRUE(Serves(*r, p256_, 20s));
  EXPECT_EQ(log_.size(), 2u);
}

// Any other time than that of the current certificate is a change.
TEST_F(CertReloaderTest, ChangesOfEitherFileInEitherDirectionAreSeen) {
  struct Case {
    std::string name;
    FileTime certTime, keyTime;
  };
  const Case cases[] = {
      {"older files restored", t1_ - 24h, t1_ - 24h},
      {"the key file alone touched", t1_, t1_ + 1s},
      {"one nanosecond later", t1_ + 1ns, t1_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install(p256_, t1_);
    log_.clear();
    now_ = start_;
    auto r = Make();
    ASSERT_TRUE(r);
    EXPECT_TRUE(Serves(*r, p256_, 0ms));
    Put(rsa_.cert, cert(), c.certTime);
    Put(rsa_.key, key(), c.keyTime);
    EXPECT_TRUE(Serves(*r, rsa_, 10s));
    EXPECT_EQ(log_, std::vector<std::string>{"TLS certificate reloaded from " + cert()});
  }
}

// A renewal with a new key, the certificate written first: the check in
// between keeps the old pair and says why; the next one takes the new pair.
TEST_F(CertReloaderTest, CertificateFirstAndKeyAfterwards) {
  Install(p256_, t1_);
  auto r = Make();
  ASSERT_TRUE(r);
  Install(rsa_, t2_, /*certFile=*/true, /*keyFile=*/false);
  EXPECT_TRUE(Serves(*r, p256_, 0ms));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(
      log_[0].rfind(
          "cannot load the TLS certificate: the private key in " + key() + " does not match", 0),
      0u)
      << log_[0];
  EXPECT_NE(log_[0].find(", serving the last one"), std::string::npos);

  Install(rsa_, t2_, /*certFile=*/false, /*keyFile=*/true);
  EXPECT_TRUE(Serves(*r, p256_, 9s));
  EXPECT_TRUE(Serves(*r, rsa_, 10s));
  EXPECT_EQ(log_.back(), "TLS certificate reloaded from " + cert());
}

TEST_F(CertReloaderTest, ADeletedCertificateKeepsTheLastOneServed) {
  Install(p256_, t1_);
  auto r = Make();
  ASSERT_TRUE(r);
  fs::remove(cert());
  const std::string line =
      "TLS certificate: stat " + cert() + ": no such file or directory, serving the last one";
  EXPECT_TRUE(Serves(*r, p256_, 0ms));
  EXPECT_TRUE(Serves(*r, p256_, 5s));  // no check: no second line
  EXPECT_TRUE(Serves(*r, p256_, 10s));
  EXPECT_EQ(log_, (std::vector<std::string>{line, line}));
  Install(rsa_, t2_);
  EXPECT_TRUE(Serves(*r, rsa_, 20s));
}

// Container platforms publish a new pair by pointing a symbolic link at a
// new directory: the files behind the link are what count.
TEST_F(CertReloaderTest, ADirectorySwappedThroughASymbolicLinkIsSeen) {
  for (const auto* version : {"v1", "v2"}) fs::create_directory(dir_ / version);
  Put(p256_.cert, dir_ / "v1/cert.pem", t1_);
  Put(p256_.key, dir_ / "v1/key.pem", t1_);
  Put(rsa_.cert, dir_ / "v2/cert.pem", t1_ - 1h);
  Put(rsa_.key, dir_ / "v2/key.pem", t1_ - 1h);
  fs::create_directory_symlink("v1", dir_ / "current");
  fs::create_symlink("current/cert.pem", cert());
  fs::create_symlink("current/key.pem", key());
  auto r = Make();
  ASSERT_TRUE(r);
  EXPECT_TRUE(Serves(*r, p256_, 0ms));
  fs::create_directory_symlink("v2", dir_ / "next");
  fs::rename(dir_ / "next", dir_ / "current");
  EXPECT_TRUE(Serves(*r, rsa_, 10s));
}

// A FIFO put in the certificate's place must not hold the check (and every
// handshake waiting on its lock) until some writer comes.
TEST_F(CertReloaderTest, AFifoInPlaceOfTheCertificateIsRefusedWithoutWaiting) {
  Install(p256_, t1_);
  auto r = Make();
  ASSERT_TRUE(r);
  fs::remove(cert());
  ASSERT_EQ(::mkfifo(cert().c_str(), 0600), 0);
  now_ = start_;
  auto check = std::async(std::launch::async, [&] { return r->GetCertificate(nullptr); });
  if (check.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the check waits on the FIFO";
    const int unblock = ::open(cert().c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0) ::close(unblock);
  }
  EXPECT_TRUE(check.get());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "cannot load the TLS certificate: read " + cert() +
                         ": not a regular file, serving the last one");
}

}  // namespace
}  // namespace tessarind::service
