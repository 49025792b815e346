#pragma once

// A request body for tests of the readers of request bodies: given bytes
// handed out in pieces, optionally breaking off as a lost connection does.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "operations/request.h"

namespace tessarind::testing {

struct TestBody {
  std::shared_ptr<int> reads = std::make_shared<int>(0);  // calls of the reader so far
  operations::BodyReader reader;
};

// `data` in pieces of at most `piece` bytes; from byte `failAfter` on (when
// not negative) every read fails with "connection reset by peer".
inline TestBody ChunkedBody(std::string data, std::size_t piece, std::int64_t failAfter = -1) {
  TestBody b;
  auto sent = std::make_shared<std::size_t>(0);
  auto text = std::make_shared<const std::string>(std::move(data));
  b.reader = [=, reads = b.reads](char* buf, std::size_t n) -> operations::Expected<std::size_t> {
    ++*reads;
    if (failAfter >= 0 && *sent >= static_cast<std::size_t>(failAfter))
      return operations::Fail(operations::Failure::Plain("connection reset by peer"));
    std::size_t k = std::min({n, piece, text->size() - *sent});
    if (failAfter >= 0) k = std::min(k, static_cast<std::size_t>(failAfter) - *sent);
    std::memcpy(buf, text->data() + *sent, k);
    *sent += k;
    return k;
  };
  return b;
}

}  // namespace tessarind::testing
