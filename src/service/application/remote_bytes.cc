#include "service/application/remote_bytes.h"

#include <algorithm>
#include <utility>

namespace tessarind::service {

RemoteBytes::RemoteBytes(const sources::ImageSources& sources, const Request& r, bool fetchImage,
                         std::vector<std::string> overlayURLs)
    : sources_(sources), request_(r), fetchImage_(fetchImage), pending_(std::move(overlayURLs)) {
  std::reverse(pending_.begin(), pending_.end());
}

void RemoteBytes::start(std::shared_ptr<operations::BodyRoom> room, std::function<void()> done) {
  room_ = std::move(room);
  done_ = std::move(done);
  next();
}

// Each callback comes once, on the client's loop thread (or at once, for a
// refusal), and starts the next fetch from there: one fetch at a time asks
// the room for its bytes.
void RemoteBytes::next() {
  const bool cancelled = request_.cancel && request_.cancel->cancelled();
  if (fetchImage_ && !cancelled) {
    fetchImage_ = false;
    if (const sources::HTTPImageSource* source = sources_.remote()) {
      source->startGetImage(
          request_,
          [this](operations::Expected<sources::RemoteImage> got) {
            image = std::move(got);
            next();
          },
          room_);
      return;
    }
  }
  while (!pending_.empty() && !cancelled) {
    std::string url = std::move(pending_.back());
    pending_.pop_back();
    if (overlays.count(url)) continue;  // named twice: fetched once
    sources::startFetchRemoteImage(
        sources_, url, request_.cancel,
        [this, url](operations::Expected<sources::RemoteImage> got) {
          if (got) {
            overlays.emplace(url, std::move(got->body));
          } else {
            overlays.emplace(url, operations::Fail(std::move(got.error())));
          }
          next();
        },
        room_);
    return;
  }
  // A cancelled request fetches nothing more, and nothing is fetched for it
  // later either: what it still needed fails.
  if (cancelled) {
    const auto failure = operations::Failure::Plain("request cancelled");
    if (std::exchange(fetchImage_, false)) image = operations::Fail(failure);
    for (std::string& url : pending_) overlays.emplace(std::move(url), operations::Fail(failure));
    pending_.clear();
  }
  auto done = std::exchange(done_, nullptr);
  room_.reset();
  if (done) done();
}

}  // namespace tessarind::service
