/*
 * Counts live libvips objects: vips_object_map calls Count once per object, and Count increments
 * the int it is handed.
 */
#include "support/vips_objects.h"

#include <vips/vips.h>

namespace tessarind::testing {
namespace {

void* Count(void*, void* a, void*) {
  ++*static_cast<int*>(a);
  return nullptr;
}

}  // namespace

int LiveVipsObjects() {
  int n = 0;
  vips_object_map(Count, &n, nullptr);
  return n;
}

}  // namespace tessarind::testing
