#pragma once

// libvips's process-wide state: start-up with the service's settings, the
// loader list, log silencing, the worker-thread count and the memory
// statistics; and three small operations on raw images.

#include <vips/vips.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "imaging/types.h"

namespace tessarind::imaging {

// Stores the settings that the first Startup() applies: libvips worker threads
// per operation (below 1 becomes 1), the most operations and the most bytes
// the operation cache may hold (0 or below: nothing is cached). No effect once
// libvips has started.
void Configure(std::int64_t concurrency, std::int64_t cache_size, std::int64_t cache_mem);

// Starts libvips once with the stored settings; every later call returns at
// once, and calls racing the first wait for it. Thread-safe. Aborts the process
// when libvips cannot start.
void Startup();

// Starts libvips if needed, then sets its worker-thread count to max(1, n).
// Process-wide: the last caller wins.
void SetConcurrency(std::int64_t n);

// Starts libvips if needed, then reads its tracked-memory counters one after
// another (not one consistent snapshot).
MemStats ReadMemStats();

// libvips's nickname of an interpretation value, e.g. "srgb".
std::string interpretationNick(VipsInterpretation interpretation);

// Stores a copy of `data` (not empty) as the binary field `name` of `image`, in
// place: pass an image that no other thread uses.
void setBlob(VipsImage* image, const char* name, std::string_view data);

// Removes the field `name` from `image` in place; a missing field is no error.
void removeField(VipsImage* image, const char* name);

}  // namespace tessarind::imaging
