/*
 * Compares two byte strings with CRYPTO_memcmp; empty strings are compared without the call.
 */
#include "service/middleware/constant_time.h"

#include <openssl/crypto.h>

namespace tessarind::service {

bool constantTimeEqual(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tessarind::service
