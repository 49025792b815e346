/*
 * Exposes the build-time TESSARIND_VERSION macro as a string view.
 */
#include "operations/version.h"

namespace tessarind::operations {

std::string_view Version() noexcept { return TESSARIND_VERSION; }

}  // namespace tessarind::operations
