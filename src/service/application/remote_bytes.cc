#include "service/application/remote_bytes.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "service/transport/server_state.h"

namespace tessarind::service {
namespace {

// The request's room, shared by its fetches. A share of the budget takes
// one ask at a time, so the fetches ask it one after another: an ask made
// while another waits waits behind it here.
class RoomInTurn final : public operations::BodyRoom,
                         public std::enable_shared_from_this<RoomInTurn> {
 public:
  explicit RoomInTurn(std::shared_ptr<operations::BodyRoom> room) : room_(std::move(room)) {}

  bool ask(std::size_t n, std::function<void()> granted) override {
    {
      std::lock_guard lock(mu_);
      if (asking_) {
        line_.push_back({n, std::move(granted)});
        return false;
      }
      asking_ = true;
    }
    if (!room_->ask(n, then(std::move(granted)))) return false;
    next();
    return true;
  }
  std::size_t most() const override { return room_->most(); }

 private:
  struct Ask {
    std::size_t n;
    std::function<void()> granted;
  };

  // `granted`, and then the next ask in line.
  std::function<void()> then(std::function<void()> granted) {
    return [self = weak_from_this(), granted = std::move(granted)] {
      granted();
      if (auto room = self.lock()) room->next();
    };
  }

  // The ask in hand was granted: the next in line asks, until one waits.
  void next() {
    for (;;) {
      Ask a;
      {
        std::lock_guard lock(mu_);
        if (line_.empty()) {
          asking_ = false;
          return;
        }
        a = std::move(line_.front());
        line_.pop_front();
      }
      if (!room_->ask(a.n, then(a.granted))) return;
      a.granted();
    }
  }

  const std::shared_ptr<operations::BodyRoom> room_;
  std::mutex mu_;
  bool asking_ = false;  // an ask of ours waits in the room
  std::deque<Ask> line_;
};

}  // namespace

RemoteBytes::RemoteBytes(const sources::ImageSources& sources, const Request& r, bool fetchImage,
                         std::vector<std::string> overlayURLs)
    : sources_(sources), request_(r), fetchImage_(fetchImage), urls_(std::move(overlayURLs)) {
  // Named twice: fetched once.
  std::sort(urls_.begin(), urls_.end());
  urls_.erase(std::unique(urls_.begin(), urls_.end()), urls_.end());
}

// Every fetch starts here; their callbacks come once each, on the client's
// loop thread (or at once, for a refusal).
void RemoteBytes::start(std::shared_ptr<operations::BodyRoom> room, std::function<void()> done) {
  const sources::HTTPImageSource* source = sources_.remote();
  const bool withImage = fetchImage_ && source;
  {
    std::lock_guard lock(mu_);
    done_ = std::move(done);
    left_ = (withImage ? 1 : 0) + urls_.size() + 1;
  }
  // A cancelled request fetches nothing: what it needed fails.
  if (request_.cancel && request_.cancel->cancelled()) {
    const auto failure = operations::Failure::Plain("request cancelled");
    {
      std::lock_guard lock(mu_);
      if (withImage) image = operations::Fail(failure);
      for (const std::string& url : urls_) overlays.emplace(url, operations::Fail(failure));
      left_ = 1;
    }
    return ended();
  }
  auto shared = std::make_shared<RoomInTurn>(std::move(room));
  sources::FetchBinding bind = sources::bindingOf(request_);
  bind.client = std::string(clientAddress(request_.remoteAddr));
  if (withImage) {
    source->startGetImage(
        request_,
        [this](operations::Expected<sources::RemoteImage> got) {
          {
            std::lock_guard lock(mu_);
            image = std::move(got);
          }
          ended();
        },
        shared, bind);
  }
  for (const std::string& url : urls_) {
    sources::startFetchRemoteImage(
        sources_, url, bind,
        [this, url](operations::Expected<sources::RemoteImage> got) {
          {
            std::lock_guard lock(mu_);
            if (got) {
              overlays.emplace(url, std::move(got->body));
            } else {
              overlays.emplace(url, operations::Fail(std::move(got.error())));
            }
          }
          ended();
        },
        shared);
  }
  ended();  // the start's own count: done comes only once every fetch is under way
}

void RemoteBytes::ended() {
  std::function<void()> done;
  {
    std::lock_guard lock(mu_);
    if (--left_ > 0) return;
    done = std::exchange(done_, nullptr);
  }
  if (done) done();
}

}  // namespace tessarind::service
