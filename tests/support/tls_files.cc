/*
 * Builds TLS test files by running the openssl command. ScratchDir owns a directory that is made
 * by mkdtemp and removed recursively. MakeKeyPair writes a self-signed pair into a directory, and
 * SharedKeyPair keeps one pair of each kind in a directory that lives until the program exits. The
 * fingerprint helpers run openssl and keep the text after the first '=' of its output.
 */
#include "support/tls_files.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace tessarind::testing {

ScratchDir::ScratchDir() {
  std::string pattern = "/tmp/tessarind-tls-XXXXXX";
  // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern then holds the created
  // path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

KeyPairFiles MakeKeyPair(const std::string& dir, const std::string& name, KeyKind kind) {
  KeyPairFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  const std::string key =
      kind == KeyKind::P256 ? "-newkey ec -pkeyopt ec_paramgen_curve:P-256" : "-newkey rsa:2048";
  const std::string command = "openssl req -x509 " + key + " -nodes -days 1 -subj /CN=localhost" +
                              " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                              files.key + " -out " + files.cert + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed: " + command);
  return files;
}

const KeyPairFiles& SharedKeyPair(KeyKind kind) {
  // The first call makes both pairs, whatever kind it asks for. The directory is built before them
  // and so is destroyed after them.
  static const ScratchDir dir;
  static const KeyPairFiles p256 = MakeKeyPair(dir.path(), "p256", KeyKind::P256);
  static const KeyPairFiles rsa = MakeKeyPair(dir.path(), "rsa", KeyKind::Rsa2048);
  return kind == KeyKind::P256 ? p256 : rsa;
}

std::string CommandOutput(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string out;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

namespace {

std::string fingerprintIn(const std::string& text) {
  const auto at = text.find('=');
  if (at == std::string::npos) return "";
  std::string value = text.substr(at + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

}  // namespace

std::string Fingerprint(const std::string& certPath) {
  return fingerprintIn(
      CommandOutput("openssl x509 -noout -fingerprint -sha256 -in " + certPath + " 2>/dev/null"));
}

std::string ServedFingerprint(const std::string& connect) {
  // A connect string starting with "-unix" is passed through as it stands, and anything else is
  // treated as host:port.
  const std::string flag = connect.rfind("-unix", 0) == 0 ? connect : "-connect " + connect;
  // Input from /dev/null makes s_client exit after the handshake, and timeout bounds a server that
  // never answers.
  return fingerprintIn(CommandOutput("timeout 60 openssl s_client " + flag +
                                     " -servername localhost </dev/null 2>/dev/null"
                                     " | openssl x509 -noout -fingerprint -sha256 2>/dev/null"));
}

}  // namespace tessarind::testing
