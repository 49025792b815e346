#pragma once

// The remote bytes of one image request: its image, when it names one by
// "url", and the overlays its image watermarks name by http(s) URL, fetched
// on the HTTP client's loop before the image work, all at once, under the
// request's cancellation and deadline and the room the server gives them.
// Nothing waits on the network meanwhile: the server runs the image work
// once they are all in (or failed).

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/transport/http.h"
#include "sources/http_source.h"
#include "sources/image_sources.h"

namespace tessarind::service {

class RemoteBytes final : public BytesFromElsewhere {
 public:
  // `r` (and `sources`) must outlive the fetches; `fetchImage`: fetch the
  // image the remote source matches for `r`; `overlayURLs`: the overlays'.
  RemoteBytes(const sources::ImageSources& sources, const Request& r, bool fetchImage,
              std::vector<std::string> overlayURLs);

  void start(std::shared_ptr<operations::BodyRoom> room, std::function<void()> done) override;

  // Once done: the image's outcome (when it was to be fetched) and each
  // overlay's, by URL.
  std::optional<operations::Expected<sources::RemoteImage>> image;
  std::map<std::string, operations::Expected<std::string>> overlays;

 private:
  // One fetch has its outcome; the last one calls done.
  void ended();

  const sources::ImageSources& sources_;
  const Request& request_;
  bool fetchImage_;
  std::vector<std::string> urls_;  // the overlays to fetch, each once
  std::mutex mu_;                  // guards the outcomes until done
  std::size_t left_ = 0;           // fetches without an outcome, and the start itself
  std::function<void()> done_;
};

}  // namespace tessarind::service
