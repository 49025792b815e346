#pragma once

// What tells one image job's work from another's, as a SHA-256 digest: the
// crash quarantine knows a job by it. It is taken from what decides the
// work once decoded, not from the raw query: the operation, the options the
// query decodes to (parameters the options do not read left out; an "auto"
// type kept as "auto", since resolving it needs the opened image), the
// Accept header whenever a type, the request's or a pipeline step's, is
// "auto", the overlays and the source bytes. So two queries written
// differently that ask for the same work ("type=%61uto" and "type=auto",
// or with an unknown parameter more) are one job, and a job whose Accept
// plays no part is one job whatever its Accept.

#include <array>
#include <string_view>

#include "worker/image_job.h"

namespace tessarind::service {

using JobDigest = std::array<unsigned char, 32>;

// Not its id or its thread count.
JobDigest digestOf(const worker::ImageJob& job, std::string_view bytes);

}  // namespace tessarind::service
