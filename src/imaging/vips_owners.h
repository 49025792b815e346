#pragma once

// Owners of the C resources that libvips and GLib hand out besides images
// (ImageRef owns those): memory to give back with g_free, reference-counted
// areas (blobs, arrays of doubles), and an operation with its outputs. Each
// is a unique_ptr: null owns nothing.

#include <vips/vips.h>

#include <memory>
#include <string>
#include <vector>

namespace tessarind::imaging {

struct GFree {
  void operator()(void* p) const noexcept { g_free(p); }
};
// Memory from g_malloc: strings and buffers libvips and GLib return.
template <class T>
using GPtr = std::unique_ptr<T, GFree>;

template <class T>
struct AreaUnref {
  void operator()(T* p) const noexcept { vips_area_unref(VIPS_AREA(p)); }
};
using BlobRef = std::unique_ptr<VipsBlob, AreaUnref<VipsBlob>>;
using DoubleArrayRef = std::unique_ptr<VipsArrayDouble, AreaUnref<VipsArrayDouble>>;

// A libvips array holding a copy of `values`, for an operation's array option.
inline DoubleArrayRef doubleArray(const std::vector<double>& values) {
  return DoubleArrayRef(vips_array_double_new(values.data(), static_cast<int>(values.size())));
}

// A copy of the bytes of `blob` (not null).
inline std::string blobBytes(VipsBlob* blob) {
  size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  return std::string(static_cast<const char*>(data), length);
}

struct OperationUnref {
  void operator()(VipsOperation* op) const noexcept {
    vips_object_unref_outputs(VIPS_OBJECT(op));
    g_object_unref(op);
  }
};
// An operation made with vips_operation_new: released with the output
// objects it holds once built.
using OperationRef = std::unique_ptr<VipsOperation, OperationUnref>;

}  // namespace tessarind::imaging
