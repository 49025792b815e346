#include "service/transport/server_state.h"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

namespace tessarind::service {

namespace asio = boost::asio;

// ---- Registry ----

void Registry::add(const std::shared_ptr<SessionBase>& s) {
  std::lock_guard lock(mu);
  sessions.emplace(s.get(), s);
}

void Registry::remove(const SessionBase* s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
  cv.notify_all();
}

std::vector<std::shared_ptr<SessionBase>> Registry::live() {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<SessionBase>> out;
  for (auto& [_, weak] : sessions) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

// ---- dispatchRequest ----

void dispatchRequest(ServerState& state, std::shared_ptr<Request> req,
                     std::shared_ptr<ResponseWriter> w, bool takesBody, const std::string& remote,
                     std::function<void(std::shared_ptr<ResponseWriter>, bool aborted)> done) {
  auto handle = [&state, req, w, remote, done = std::move(done)] {
    bool aborted = false;
    // The stage a handler left for once the body is in hand, else the
    // request's first.
    Handler stage = std::exchange(w->afterBody, nullptr);
    if (!stage && req->target == "*") {
      w->WriteHeader(200);  // OPTIONS *: the server's own answer
    } else {
      try {
        if (stage) {
          stage(*req, *w);
        } else {
          state.handler(*req, *w);
        }
      } catch (const std::exception& e) {
        aborted = true;
        if (state.settings.log)
          state.settings.log(std::string("http: panic serving ") + remote + ": " + e.what());
      } catch (...) {
        aborted = true;
        if (state.settings.log) state.settings.log("http: panic serving " + remote);
      }
    }
    // A request waiting for its body keeps it; any other gives its room
    // back to the budget now.
    if (!w->afterBody) req->body = nullptr;
    done(w, aborted);
  };
  if (req->bodyPending) {
    // The head alone (the middleware chain): quick work that must not wait
    // behind image work, or the body's reading would wait with it.
    asio::post(*state.servicePool, std::move(handle));
    return;
  }
  auto& pool = takesBody ? *state.workers : *state.servicePool;
  if (auto from = std::exchange(w->bytesFrom, nullptr)) {
    // The bytes come first, on the fetching side; the stage then runs with
    // them in hand. The room they hold is given back once it has run.
    std::shared_ptr<operations::BodyRoom> room = state.fetchBudget.open(clientAddress(remote));
    from->start(room, [&pool, from, room, handle = std::move(handle)]() mutable {
      asio::post(pool, [from = std::move(from), room = std::move(room),
                        handle = std::move(handle)]() mutable { handle(); });
    });
    return;
  }
  asio::post(pool, std::move(handle));
}

std::string_view clientAddress(std::string_view remote) noexcept {
  if (remote.starts_with('[')) {
    const std::size_t close = remote.find(']');
    return close == std::string_view::npos ? remote : remote.substr(1, close - 1);
  }
  const std::size_t colon = remote.rfind(':');
  const bool ipWithPort =
      colon != std::string_view::npos && !remote.starts_with('/') && remote.find(':') == colon;
  return ipWithPort ? remote.substr(0, colon) : remote;
}

operations::BodyReader bodyNotRead() {
  return [](char*, std::size_t) -> operations::Expected<std::size_t> {
    return operations::Fail(operations::Failure::Plain("http: the request body was not read"));
  };
}

operations::BodyReader emptyBody() {
  return [](char*, std::size_t) -> operations::Expected<std::size_t> { return std::size_t{0}; };
}

}  // namespace tessarind::service
