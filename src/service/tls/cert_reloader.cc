/*
 * Reads a certificate file and a key file into memory, parses them with OpenSSL into one shared
 * Certificate, and builds a server context whose certificate callback asks a CertReloader for the
 * current pair at each handshake. tlsConfig makes the reloader through newCertReloader, which
 * takes the files' latest modification time and then loads the pair once. After that,
 * GetCertificate holds the mutex, looks at the times again at most once per check interval, and
 * reloads only when they differ from the time the current pair was loaded at. A failed reload
 * leaves the previous pair in place. Every error is plain text naming the file and the cause.
 */
#include "service/tls/cert_reloader.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "operations/file_descriptor.h"
#include "operations/text.h"

namespace tessarind::service {
namespace {

// The largest certificate or key file read.
constexpr off_t kMaxFileSize = 1 << 20;

// Lowers only the first letter so that the message fits after "open <path>: ", e.g. "No such file
// or directory" becomes "no such file or directory".
std::string errnoText(int error) {
  std::string text = std::generic_category().message(error);
  if (!text.empty()) text[0] = operations::asciiLower(text[0]);
  return text;
}

// The whole of a small regular file, read without ever waiting on a writer.
tl::expected<std::string, std::string> readPemFile(const std::string& path) {
  // O_NONBLOCK keeps open from waiting for a writer on a FIFO, O_NOCTTY keeps a terminal from
  // becoming the controlling one, and O_CLOEXEC keeps the descriptor out of child processes.
  const operations::FileDescriptor fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return tl::unexpected("open " + path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected("stat " + path + ": " + errnoText(errno));
  // The type and size are checked on the open descriptor, so they describe the same file that is
  // then read.
  if (!S_ISREG(st.st_mode)) return tl::unexpected("read " + path + ": not a regular file");
  if (st.st_size > kMaxFileSize) return tl::unexpected("read " + path + ": larger than 1 MiB");
  // The buffer is one byte larger than the limit, so a file that grew past 1 MiB after fstat fills
  // it completely and is caught by the check below.
  std::string bytes(static_cast<std::size_t>(kMaxFileSize) + 1, '\0');
  std::size_t used = 0;
  // Reads until end of file or a full buffer, retrying when a signal interrupts the read.
  while (used < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected("read " + path + ": " + errnoText(errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > static_cast<std::size_t>(kMaxFileSize))
    return tl::unexpected("read " + path + ": larger than 1 MiB");
  // Shrinks the buffer to the bytes actually read.
  bytes.resize(used);
  return bytes;
}

// The pass-phrase callback of every key read: no pass phrase is ever given
// (the library's own would ask on the terminal), and it notes that one was
// wanted.
int refusePassphrase(char*, int, int, void* asked) {
  // Returning -1 makes the PEM read fail; the flag lets loadKeyPair tell an encrypted key apart
  // from a missing one, since both give a null key.
  if (asked) *static_cast<bool*>(asked) = true;
  return -1;
}

BioPtr memoryBio(const std::string& bytes) {
  // A read-only BIO over the string's bytes, so the string must outlive the BIO. The int cast
  // cannot overflow because readPemFile caps files at 1 MiB.
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Whether the last read of a PEM object stopped only because no object was
// left; the thread's error queue is emptied either way.
bool endOfPem() {
  // PEM_R_NO_START_LINE from the PEM library means no further "BEGIN" line was found. Any other
  // last error, including none at all, counts as a bad object.
  const unsigned long error = ERR_peek_last_error();
  const bool end =
      ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return end;
}

// The pair's certificate, for a handshake: the leaf, its chain and its key
// become the connection's own (each reference counted, so that a reload
// meanwhile frees nothing the handshake uses).
int useCertificate(SSL* ssl, void* reloader) {
  const auto pair = static_cast<CertReloader*>(reloader)->GetCertificate(ssl);
  // Returning 0 on any failure makes the handshake fail instead of going on without a certificate.
  if (SSL_use_certificate(ssl, pair->leaf.get()) != 1 ||
      SSL_use_PrivateKey(ssl, pair->key.get()) != 1 ||
      SSL_set1_chain(ssl, pair->chain.get()) != 1) {
    ERR_clear_error();
    return 0;
  }
  return 1;
}

// ALPN, in the server's order of preference.
constexpr unsigned char kHttp2AndHttp1[] = "\x02h2\x08http/1.1";
constexpr unsigned char kHttp1[] = "\x08http/1.1";

template <bool h2>
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void*) {
  const unsigned char* ours = h2 ? kHttp2AndHttp1 : kHttp1;
  // sizeof counts the string literal's terminating NUL, which is not part of the length-prefixed
  // list.
  const unsigned int oursLength = h2 ? sizeof kHttp2AndHttp1 - 1 : sizeof kHttp1 - 1;
  unsigned char* chosen = nullptr;
  unsigned char chosenLength = 0;
  // SSL_select_next_proto takes the first entry of our list that the client also offered. `chosen`
  // points into one of the two lists, both of which stay valid after the callback returns.
  if (SSL_select_next_proto(&chosen, &chosenLength, ours, oursLength, offered, offeredLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no protocol in common: the handshake goes on without one
  }
  *out = chosen;
  *outLength = chosenLength;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

tl::expected<std::shared_ptr<const Certificate>, std::string> loadKeyPair(
    const std::string& certFile, const std::string& keyFile) {
  // Both files are read before any parsing, so a read error on either file is reported first.
  auto certBytes = readPemFile(certFile);
  if (!certBytes) return tl::unexpected(std::move(certBytes.error()));
  auto keyBytes = readPemFile(keyFile);
  if (!keyBytes) return tl::unexpected(std::move(keyBytes.error()));

  auto pair = std::make_shared<Certificate>();
  const BioPtr certs = memoryBio(*certBytes);
  if (!certs) return tl::unexpected(std::string("out of memory"));
  // The first certificate in the file is the leaf; an empty or unparsable file gives no leaf.
  pair->leaf.reset(PEM_read_bio_X509_AUX(certs.get(), nullptr, refusePassphrase, nullptr));
  if (!pair->leaf) {
    ERR_clear_error();
    return tl::unexpected("no PEM certificate found in " + certFile);
  }
  pair->chain.reset(sk_X509_new_null());
  if (!pair->chain) return tl::unexpected(std::string("out of memory"));
  // Every later certificate goes into the chain in file order. The loop stops at the first read
  // that returns nothing, and endOfPem decides whether that was the clean end of the file or a
  // certificate that does not parse.
  while (X509Ptr next{PEM_read_bio_X509(certs.get(), nullptr, refusePassphrase, nullptr)}) {
    if (sk_X509_push(pair->chain.get(), next.get()) == 0)
      return tl::unexpected(std::string("out of memory"));
    (void)next.release();  // the chain owns it now
  }
  if (!endOfPem())
    return tl::unexpected("a certificate after the first in " + certFile + " does not parse");

  const BioPtr key = memoryBio(*keyBytes);
  if (!key) return tl::unexpected(std::string("out of memory"));
  bool passphraseAsked = false;
  // An encrypted key also reads as null, so the flag is tested before the null key.
  pair->key.reset(PEM_read_bio_PrivateKey(key.get(), nullptr, refusePassphrase, &passphraseAsked));
  ERR_clear_error();
  if (passphraseAsked) {
    return tl::unexpected("the private key in " + keyFile +
                          " is encrypted; only unencrypted keys are supported");
  }
  if (!pair->key) return tl::unexpected("no PEM private key found in " + keyFile);
  // Compares the leaf's public key with the private key.
  if (X509_check_private_key(pair->leaf.get(), pair->key.get()) != 1) {
    ERR_clear_error();
    return tl::unexpected("the private key in " + keyFile + " does not match the certificate in " +
                          certFile);
  }
  return std::shared_ptr<const Certificate>(std::move(pair));
}

CertReloader::CertReloader(std::string certPath, std::string keyPath, CertLog log,
                           std::function<Clock::time_point()> now)
    : certFile(std::move(certPath)),
      keyFile(std::move(keyPath)),
      log_(std::move(log)),
      now_(std::move(now)) {
  // Defaults for an absent log or clock, so later calls need no null checks.
  if (!log_) log_ = [](std::string_view) {};
  if (!now_) now_ = [] { return Clock::now(); };
}

tl::expected<FileTime, std::string> CertReloader::modTime() const {
  FileTime latest{};
  for (const std::string* path : {&certFile, &keyFile}) {
    struct stat st {};
    // The link's target counts: a directory of certificates swapped through a
    // symbolic link changes only the target's times.
    if (::stat(path->c_str(), &st) != 0)
      return tl::unexpected("stat " + *path + ": " + errnoText(errno));
    const FileTime t{std::chrono::seconds(st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    // The certificate file's time replaces the zero start value, and the key file's time then wins
    // if it is later: cert at 10 s and key at 12 s give 12 s.
    latest = path == &certFile ? t : std::max(latest, t);
  }
  return latest;
}

// Called while the reloader is not shared yet, or under mu.
tl::expected<void, std::string> CertReloader::load(FileTime t) {
  auto pair = loadKeyPair(certFile, keyFile);
  if (!pair) return tl::unexpected("cannot load the TLS certificate: " + pair.error());
  // Only a successful load replaces the current pair; handshakes still holding the old pair keep
  // it alive through their shared_ptr.
  cert = std::move(*pair);
  modified = t;
  return {};
}

std::shared_ptr<const Certificate> CertReloader::GetCertificate(const SSL*) {
  std::lock_guard lock(mu);
  const Clock::time_point now = now_();
  // Example: last look at 100 s, call at 105 s: 5 s is under 10 s, so the cached pair is returned
  // without touching the files; a call at 110 s looks again.
  if (checked && now - *checked < kCheckInterval) return cert;
  // Recorded before stat, so files that keep failing are retried at most once per interval instead
  // of on every handshake.
  checked = now;  // a check that fails counts too
  const auto t = modTime();
  if (!t) {
    log_("TLS certificate: " + t.error() + ", serving the last one");
    return cert;
  }
  // Equality, not ordering, is tested, so replacing a file with an older one also triggers a
  // reload.
  if (*t == modified) return cert;
  if (auto loaded = load(*t); !loaded) {
    log_(loaded.error() + ", serving the last one");
    return cert;
  }
  log_("TLS certificate reloaded from " + certFile);
  return cert;
}

tl::expected<std::unique_ptr<CertReloader>, std::string> newCertReloader(
    const std::string& certFile, const std::string& keyFile, CertLog log,
    std::function<CertReloader::Clock::time_point()> now) {
  auto reloader = std::make_unique<CertReloader>(certFile, keyFile, std::move(log), std::move(now));
  // The time is read before the load, so a file changed in between leaves an older stored time and
  // the next check loads again.
  const auto t = reloader->modTime();
  if (!t) return tl::unexpected(t.error());
  if (auto loaded = reloader->load(*t); !loaded) return tl::unexpected(std::move(loaded.error()));
  return reloader;
}

tl::expected<TlsSettings, std::string> tlsConfig(const std::string& certFile,
                                                 const std::string& keyFile, bool offerHttp2,
                                                 CertLog log) {
  auto reloader = newCertReloader(certFile, keyFile, std::move(log));
  if (!reloader) return tl::unexpected(std::move(reloader.error()));
  TlsSettings settings;
  settings.reloader = std::move(*reloader);

  // The context gets no certificate of its own; useCertificate supplies one at each handshake.
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return tl::unexpected(std::string("cannot make the TLS context"));
  // Set here rather than left to the system's configuration.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return tl::unexpected(std::string("cannot set the lowest TLS version"));
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_default_passwd_cb(ctx.get(), refusePassphrase);
  // The callback receives the raw reloader pointer; `settings` keeps the reloader alive through
  // its shared_ptr.
  SSL_CTX_set_cert_cb(ctx.get(), useCertificate, settings.reloader.get());
  SSL_CTX_set_alpn_select_cb(ctx.get(), offerHttp2 ? selectProtocol<true> : selectProtocol<false>,
                             nullptr);
  // Asio's context takes ownership of the released native handle.
  settings.context = std::make_shared<boost::asio::ssl::context>(ctx.release());
  return settings;
}

}  // namespace tessarind::service
