#pragma once

// The TLS server's certificate: a CertReloader holds the current chain and
// private key, hands them to every handshake through the context's
// certificate callback, and, at most once every ten seconds and only when a
// handshake comes, looks at the two files again and loads the pair anew when
// either has changed. A pair that stops loading while serving never breaks a
// handshake: the last good one stays in use and a line goes to the log. Only
// the first load, when the reloader is made, can fail.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <tl/expected.hpp>

namespace tessarind::service {

// Where the reloader's lines go (one line per call, no line feed).
using CertLog = std::function<void(std::string_view message)>;

// ---- OpenSSL handles ----

struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A loaded certificate: the leaf, the certificates after it in the file
// (its chain, possibly empty) and the private key that matches the leaf.
// Never changed once made; handshakes share it.
struct Certificate {
  X509Ptr leaf;
  X509StackPtr chain;
  EvpPkeyPtr key;
};

// Loads a PEM certificate chain and the PEM private key matching its first
// certificate. Each file must be a regular file of at most 1 MiB; it is
// opened without blocking, so that a FIFO or a device is refused rather than
// waited on. An encrypted key is refused (no pass phrase is ever asked for).
// The error's text names the file and the cause, never key material.
tl::expected<std::shared_ptr<const Certificate>, std::string> loadKeyPair(
    const std::string& certFile, const std::string& keyFile);

// A file's modification time, to the nanosecond.
using FileTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

class CertReloader {
 public:
  using Clock = std::chrono::steady_clock;
  // How often the files are looked at, at most.
  static constexpr std::chrono::seconds kCheckInterval{10};

  // `log` takes the reloader's lines (absent: none are written); `now` reads
  // the monotonic clock (absent: the steady clock). Use newCertReloader.
  CertReloader(std::string certPath, std::string keyPath, CertLog log,
               std::function<Clock::time_point()> now);
  CertReloader(const CertReloader&) = delete;
  CertReloader& operator=(const CertReloader&) = delete;

  // The later of the two files' modification times (the certificate file's
  // status taken first), following symbolic links; the first failure as
  // "stat <path>: <cause>".
  tl::expected<FileTime, std::string> modTime() const;
  // Loads the pair; on success it becomes the current certificate, loaded at
  // `t`. On failure nothing changes and the error reads "cannot load the TLS
  // certificate: <cause>".
  tl::expected<void, std::string> load(FileTime t);
  // The certificate for a handshake (the same for every client): the current
  // one, after reloading it when ten seconds or more have passed since the
  // last look at the files and either file's time differs from that of the
  // current certificate. Never fails. Thread-safe.
  std::shared_ptr<const Certificate> GetCertificate(const SSL* hello);

 private:
  const std::string certFile;
  const std::string keyFile;
  std::mutex mu;
  std::shared_ptr<const Certificate> cert;   // guarded by mu; always set once made
  FileTime modified{};                       // guarded by mu: the time `cert` was loaded at
  std::optional<Clock::time_point> checked;  // guarded by mu: the last look at the files

  CertLog log_;
  std::function<Clock::time_point()> now_;
};

// A reloader with its first certificate loaded: the status error of
// modTime or the load error of load, unchanged, when that fails.
tl::expected<std::unique_ptr<CertReloader>, std::string> newCertReloader(
    const std::string& certFile, const std::string& keyFile, CertLog log = {},
    std::function<CertReloader::Clock::time_point()> now = {});

// The TLS settings of the server: a context for servers of TLS 1.2 and
// later, renegotiation off, no certificate of its own: each handshake takes
// its certificate from the reloader. ALPN chooses "h2" when the client offers
// it and HTTP/2 is served, else "http/1.1". The context keeps the reloader.
struct TlsSettings {
  std::shared_ptr<CertReloader> reloader;
  std::shared_ptr<boost::asio::ssl::context> context;
};

// The settings for a certificate file and its key file; `offerHttp2` when
// the server speaks HTTP/2. newCertReloader's error, unchanged, when the pair
// cannot be loaded.
tl::expected<TlsSettings, std::string> tlsConfig(const std::string& certFile,
                                                 const std::string& keyFile, bool offerHttp2,
                                                 CertLog log = {});

}  // namespace tessarind::service
