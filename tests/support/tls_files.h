#pragma once

// Files for the TLS tests: a scratch directory, and certificates with their
// keys made there by the openssl command.

#include <string>

namespace tessarind::testing {

// A fresh directory under /tmp, removed with everything in it when the object
// goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const noexcept { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

enum class KeyKind { P256, Rsa2048 };

struct KeyPairFiles {
  std::string cert;
  std::string key;
};

// A self-signed certificate for localhost and 127.0.0.1, valid for a day,
// and its unencrypted key: `dir`/`name`.crt and `dir`/`name`.key.
KeyPairFiles MakeKeyPair(const std::string& dir, const std::string& name,
                         KeyKind kind = KeyKind::P256);

// A pair of each kind made once per test program (in a directory removed at
// its end), for tests that only read them.
const KeyPairFiles& SharedKeyPair(KeyKind kind);

// What a shell command line writes on its standard output.
std::string CommandOutput(const std::string& command);

// The SHA-256 fingerprint ("AB:CD:...") of the first certificate in a PEM
// file; empty when there is none.
std::string Fingerprint(const std::string& certPath);

// The fingerprint of the certificate a TLS server presents at `connect`
// (host:port, or "-unix <path>") to a client of the openssl command; empty
// when the handshake fails.
std::string ServedFingerprint(const std::string& connect);

}  // namespace tessarind::testing
