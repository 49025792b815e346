#pragma once

// The "Vary" header grows as each step of a reply learns what the answer
// depends on; no step may drop what an earlier one named.

#include <string_view>

#include "service/transport/http.h"

namespace tessarind::service {

// Adds `name` to the response's "Vary" unless it is already listed (in any
// letter case) or "*" is; every "Vary" field is folded into one.
void addVary(Headers& h, std::string_view name);

}  // namespace tessarind::service
