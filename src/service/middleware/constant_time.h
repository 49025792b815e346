#pragma once

// Comparison of secrets whose time depends only on the lengths compared.

#include <string_view>

namespace tessarind::service {

// True when `a` and `b` hold the same bytes. Texts of different length never
// match; for equal lengths every byte is compared whatever the first
// difference.
bool constantTimeEqual(std::string_view a, std::string_view b) noexcept;

}  // namespace tessarind::service
