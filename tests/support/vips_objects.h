#pragma once

namespace tessarind::testing {

// The number of libvips objects (images, operations, blobs...) alive in the
// process. LeakSanitizer cannot see a leaked VipsImage (GLib owns its memory),
// so the test runner compares this count before and after every test.
int LiveVipsObjects();

}  // namespace tessarind::testing
