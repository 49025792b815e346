/*
 * Reads whole files into strings and builds paths under the fixtures directory that
 * TESSARIND_FIXTURES_DIR fixes at build time.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>

namespace tessarind::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string FixturePath(std::string_view name) {
  // The macro is a string literal, joined with "/" at compile time.
  return std::string(TESSARIND_FIXTURES_DIR "/").append(name);
}

std::string Fixture(std::string_view name) { return ReadFile(FixturePath(name)); }

}  // namespace tessarind::testing
