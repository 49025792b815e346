#pragma once

// Files the tests read: any file by its path, and the sample files kept in
// tests/fixtures.

#include <string>
#include <string_view>

namespace tessarind::testing {

// The whole content of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The path of tests/fixtures/`name` in this checkout.
std::string FixturePath(std::string_view name);

// The content of tests/fixtures/`name`; empty when it cannot be read.
std::string Fixture(std::string_view name);

}  // namespace tessarind::testing
