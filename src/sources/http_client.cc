#include "sources/http_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "operations/file_descriptor.h"
#include "sources/exchange.h"
#include "sources/fetch_slots.h"
#include "sources/kept_connections.h"
#include "sources/remote_url.h"

namespace tessarind::sources {

using operations::FileDescriptor;

// ---- the client's loop ----

namespace detail {

struct CurlMultiDeleter {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
struct CurlShareDeleter {
  void operator()(CURLSH* s) const noexcept { curl_share_cleanup(s); }
};

// The waiting exchanges by deadline.
using Deadlines = std::multimap<std::chrono::steady_clock::time_point, FetchSlots::Ticket>;

// One exchange handed to the client. While it waits its turn it is this
// record, about 300 bytes with its shared_ptr's block (the request is 200 of
// them on x86-64, the callback 32), and its entries in the line, the slots
// and the deadlines, about 200 more; plus what the request's URL, headers
// and allowed origins hold on the heap, a few hundred bytes for a usual
// request, and what the callback captures. No easy handle, socket or buffer
// is made before it starts.
struct FetchJob {
  FetchJob(FetchRequest r, FetchCallback d) : request(std::move(r)), done(std::move(d)) {}
  enum class State { kWaiting, kRunning, kEnded };
  // The rest is the loop thread's.
  State state = State::kWaiting;
  FetchSlots::Ticket ticket = 0;  // its place in line, then its slot; 0 before it has one
  Deadlines::iterator due;        // while it waits
  FetchRequest request;           // moved into the exchange when it starts
  FetchCallback done;
  std::unique_ptr<Exchange> exchange;
  // Asked before the current hop's request goes out on a connection.
  KeptConnections* connections = nullptr;
  bool connectionRefused = false;  // the hop was stopped for its connection
};

class FetchLoop : public std::enable_shared_from_this<FetchLoop> {
 public:
  explicit FetchLoop(const HTTPClient& client);

  // From any thread.
  bool post(std::shared_ptr<FetchJob> job);
  void cancel(std::weak_ptr<FetchJob> job) { request(cancels_, std::move(job)); }
  void resume(std::weak_ptr<FetchJob> job) { request(resumes_, std::move(job)); }
  void stop();
  std::size_t waiting() const noexcept { return waitingCount_.load(std::memory_order_relaxed); }

  // The loop thread's body: runs until stop.
  void run();

 private:
  using Jobs = std::vector<std::weak_ptr<FetchJob>>;
  void request(Jobs& list, std::weak_ptr<FetchJob> job);
  void wake();

  // Loop thread only.
  void admit();
  void begin(const std::shared_ptr<FetchJob>& job);
  void attach(const std::shared_ptr<FetchJob>& job);
  void hopEnded(const std::shared_ptr<FetchJob>& job, CURLcode code);
  void end(const std::shared_ptr<FetchJob>& job, const std::string& reason);
  void complete(const std::shared_ptr<FetchJob>& job, Expected<FetchResponse> result);
  void sweep();
  void collectDone();
  void resumeNow(const std::shared_ptr<FetchJob>& job);
  // Takes the hop off the multi handle, its connection closed, and ends it
  // with `code` as if libcurl had.
  void cutOff(const std::shared_ptr<FetchJob>& job, CURLcode code);
  // libcurl's socket and timer callbacks: which sockets to watch for what,
  // and when to call it back without socket activity.
  static int onSocket(CURL* easy, curl_socket_t s, int what, void* self, void* watched);
  static int onTimer(CURLM* multi, long ms, void* self);
  // Before a hop's request is sent: its connection may carry it.
  static int onConnection(void* job, char* peerIp, char* localIp, int peerPort, int localPort);
  // Lets libcurl act on what epoll reported, and on its timer when due.
  void react(int timeoutMs);

  const HTTPClient& client_;
  FileDescriptor epoll_;   // the sockets libcurl watches, and the wake-up
  FileDescriptor wakeup_;  // an eventfd: other threads' requests
  std::optional<std::chrono::steady_clock::time_point> timer_;  // libcurl's, loop thread only
  // Declared before the multi handle, which goes first (and closes its
  // connections through the connections' callbacks).
  KeptConnections connections_;
  std::unique_ptr<CURLSH, CurlShareDeleter> tlsSessions_;
  std::unique_ptr<CURLM, CurlMultiDeleter> multi_;

  std::mutex mu_;  // guards what follows, up to the loop thread's own
  std::vector<std::shared_ptr<FetchJob>> started_;
  Jobs cancels_;
  Jobs resumes_;
  bool stopping_ = false;
  bool closed_ = false;
  std::atomic<std::size_t> waitingCount_{0};

  // Loop thread only: the slots and the exchanges waiting for one, their
  // deadlines, soonest first, and the running exchanges by their current hop.
  void enqueue(std::shared_ptr<FetchJob> job);
  void expire(std::chrono::steady_clock::time_point now);
  // The exchange leaves the line for a slot, or ends while it waits.
  void unqueue(const std::shared_ptr<FetchJob>& job);
  FetchSlots slots_;
  std::unordered_map<FetchSlots::Ticket, std::shared_ptr<FetchJob>> waiting_;
  Deadlines deadlines_;
  std::unordered_map<CURL*, std::shared_ptr<FetchJob>> running_;
};

namespace {

// Why an exchange ends when its deadline passes before it ran at all.
constexpr const char* kOutOfTimeWaiting = "timeout: the exchange ran out of time waiting its turn";

// How often the loop looks at the requests' cancellations (and lets libcurl
// check its own timers when nothing else happens).
constexpr int kSweepMs = 200;

// True when the hop's connection carries HTTP/2 (chosen by ALPN over TLS),
// whose frames name their streams: bytes waiting there belong to someone
// known.
bool multiplexed(CURL* easy) {
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || !tls ||
      tls->backend != CURLSSLBACKEND_OPENSSL || !tls->internals)
    return false;
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(tls->internals), &protocol, &length);
  return std::string_view(reinterpret_cast<const char*>(protocol), protocol ? length : 0) == "h2";
}

}  // namespace

FetchLoop::FetchLoop(const HTTPClient& client)
    : client_(client),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      tlsSessions_(curl_share_init()),
      multi_(curl_multi_init()),
      slots_(client.settings().maxInFlight) {
  // Only the sockets with something to do are handed to libcurl (socket
  // actions, not a perform over every transfer): a thousand idle fetches
  // cost nothing between their events.
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = wakeup_.get();
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeup_.get(), &wake);
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &FetchLoop::onSocket);
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &FetchLoop::onTimer);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
  // The share handle only keeps TLS sessions between exchanges (each hop has
  // an easy handle of its own); the loop thread alone uses it, so it needs no
  // locks. Connections and DNS entries stay in the multi handle.
  curl_share_setopt(tlsSessions_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, client.settings().maxConnections);
}

bool FetchLoop::post(std::shared_ptr<FetchJob> job) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    first = started_.empty() && cancels_.empty() && resumes_.empty();
    started_.push_back(std::move(job));
  }
  if (first) wake();
  return true;
}

void FetchLoop::request(Jobs& list, std::weak_ptr<FetchJob> job) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    first = started_.empty() && cancels_.empty() && resumes_.empty();
    list.push_back(std::move(job));
  }
  if (first) wake();
}

void FetchLoop::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wakeup_.get(), &one, sizeof one);
}

int FetchLoop::onSocket(CURL*, curl_socket_t s, int what, void* self, void* watched) {
  auto* loop = static_cast<FetchLoop*>(self);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(loop->epoll_.get(), EPOLL_CTL_DEL, s, nullptr);
    curl_multi_assign(loop->multi_.get(), s, nullptr);
    return 0;
  }
  epoll_event e{};
  e.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  e.data.fd = s;
  if (watched) {
    ::epoll_ctl(loop->epoll_.get(), EPOLL_CTL_MOD, s, &e);
  } else {
    ::epoll_ctl(loop->epoll_.get(), EPOLL_CTL_ADD, s, &e);
    curl_multi_assign(loop->multi_.get(), s, loop);  // any non-null mark: watched
  }
  return 0;
}

int FetchLoop::onTimer(CURLM*, long ms, void* self) {
  auto* loop = static_cast<FetchLoop*>(self);
  if (ms < 0) {
    loop->timer_.reset();
  } else {
    loop->timer_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }
  return 0;
}

void FetchLoop::react(int timeoutMs) {
  std::array<epoll_event, 64> events;
  const int n =
      ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeoutMs);
  if (n < 0 && errno != EINTR) {
    // No epoll (descriptors ran out when the loop was made): libcurl's timer
    // still drives the transfers, at the pace of the wait, without spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(timeoutMs, 1)));
  }
  int running = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = events[static_cast<std::size_t>(i)].data.fd;
    if (fd == wakeup_.get()) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto r = ::read(fd, &count, sizeof count);
      continue;
    }
    const std::uint32_t got = events[static_cast<std::size_t>(i)].events;
    int mask = 0;
    if (got & EPOLLIN) mask |= CURL_CSELECT_IN;
    if (got & EPOLLOUT) mask |= CURL_CSELECT_OUT;
    if (got & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
    curl_multi_socket_action(multi_.get(), fd, mask, &running);
  }
  if (timer_ && std::chrono::steady_clock::now() >= *timer_) {
    timer_.reset();
    curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

void FetchLoop::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
}

void FetchLoop::run() {
  auto lastSweep = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<std::shared_ptr<FetchJob>> started;
    Jobs cancels, resumes;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      started.swap(started_);
      cancels.swap(cancels_);
      resumes.swap(resumes_);
    }
    for (auto& job : started) enqueue(std::move(job));
    for (const auto& w : cancels)
      if (auto job = w.lock(); job && job->state != FetchJob::State::kEnded)
        end(job, "request cancelled");
    for (const auto& w : resumes)
      if (auto job = w.lock(); job && job->state == FetchJob::State::kRunning) resumeNow(job);
    if (const auto now = std::chrono::steady_clock::now();
        now - lastSweep >= std::chrono::milliseconds(kSweepMs)) {
      sweep();
      lastSweep = now;
    }
    expire(std::chrono::steady_clock::now());
    admit();
    collectDone();
    admit();
    waitingCount_.store(slots_.waiting(), std::memory_order_relaxed);
    // Until libcurl's timer, a waiting exchange's deadline, the next sweep,
    // or a socket or a request wakes it.
    int wait = kSweepMs;
    const auto soonest =
        deadlines_.empty() ? std::nullopt : std::optional(deadlines_.begin()->first);
    for (const auto due : {timer_, soonest}) {
      if (!due) continue;
      // Rounded up: a wait cut to 0 ms short of the timer would spin until it.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
      wait = std::min(wait, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kSweepMs)));
    }
    react(wait);
    collectDone();
  }

  // Stopped: every exchange ends, and nothing is taken any more.
  std::vector<std::shared_ptr<FetchJob>> running;
  for (const auto& [easy, job] : running_) running.push_back(job);
  for (const auto& job : running) end(job, "client closed");
  std::vector<std::shared_ptr<FetchJob>> waiting;
  for (const auto& [ticket, job] : waiting_) waiting.push_back(job);
  for (const auto& job : waiting) end(job, "client closed");
  std::vector<std::shared_ptr<FetchJob>> started;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    started.swap(started_);
  }
  for (const auto& job : started) end(job, "client closed");
}

void FetchLoop::enqueue(std::shared_ptr<FetchJob> job) {
  const FetchRequest& r = job->request;
  job->ticket = slots_.wait(r.client, originOf(parsedURL(r.url)));
  job->due = deadlines_.emplace(r.deadline, job->ticket);
  waiting_.emplace(job->ticket, std::move(job));
}

void FetchLoop::unqueue(const std::shared_ptr<FetchJob>& job) {
  deadlines_.erase(job->due);
  waiting_.erase(job->ticket);
}

// Ends the waiting exchanges whose deadline has passed.
void FetchLoop::expire(std::chrono::steady_clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const std::shared_ptr<FetchJob> job =
        waiting_.at(deadlines_.begin()->second);  // held: end unqueues it
    end(job, kOutOfTimeWaiting);
  }
}

void FetchLoop::admit() {
  while (const auto ticket = slots_.next()) {
    std::shared_ptr<FetchJob> job = waiting_.at(*ticket);
    unqueue(job);
    begin(job);
  }
}

void FetchLoop::begin(const std::shared_ptr<FetchJob>& job) {
  job->state = FetchJob::State::kRunning;
  job->exchange = std::make_unique<Exchange>(client_, std::move(job->request));
  job->exchange->onRoomGranted(
      [loop = weak_from_this(), w = std::weak_ptr<FetchJob>(job)]() mutable {
        if (auto l = loop.lock()) l->resume(std::move(w));
      });
  if (!job->exchange->handle()) return complete(job, job->exchange->result());
  attach(job);
}

void FetchLoop::attach(const std::shared_ptr<FetchJob>& job) {
  CURL* easy = job->exchange->handle();
  curl_easy_setopt(easy, CURLOPT_SHARE, tlsSessions_.get());
  connections_.watch(easy);
  job->connections = &connections_;
  job->connectionRefused = false;
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &FetchLoop::onConnection);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, job.get());
  if (const CURLMcode mc = curl_multi_add_handle(multi_.get(), easy); mc != CURLM_OK) {
    job->exchange->abort(curl_multi_strerror(mc));
    return complete(job, job->exchange->result());
  }
  running_.emplace(easy, job);
}

int FetchLoop::onConnection(void* self, char* peerIp, char* localIp, int peerPort, int localPort) {
  auto* job = static_cast<FetchJob*>(self);
  CURL* easy = job->exchange->handle();
  if (job->connections->usable(peerIp, peerPort, localIp, localPort, multiplexed(easy)))
    return CURL_PREREQFUNC_OK;
  // Stopped before anything was sent, the connection is closed, not kept.
  job->connectionRefused = true;
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  return CURL_PREREQFUNC_ABORT;
}

void FetchLoop::hopEnded(const std::shared_ptr<FetchJob>& job, CURLcode code) {
  if (code == CURLE_ABORTED_BY_CALLBACK && job->connectionRefused) {
    if (job->exchange->retryOnNewConnection()) return attach(job);
    return complete(job, job->exchange->result());
  }
  if (job->exchange->finish(code)) return attach(job);
  complete(job, job->exchange->result());
}

void FetchLoop::end(const std::shared_ptr<FetchJob>& job, const std::string& reason) {
  if (job->state == FetchJob::State::kWaiting) {
    if (job->ticket != 0) unqueue(job);  // none for one not yet queued (the client closing)
    const auto& r = job->request;
    return complete(job, Fail(Failure::Plain(clientError(r.method, parsedURL(r.url), reason))));
  }
  if (CURL* easy = job->exchange->handle()) {
    // Cut off mid-transfer, its connection is closed, never kept.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_multi_remove_handle(multi_.get(), easy);
    running_.erase(easy);
  }
  job->exchange->abort(reason);
  complete(job, job->exchange->result());
}

void FetchLoop::complete(const std::shared_ptr<FetchJob>& job, Expected<FetchResponse> result) {
  slots_.leave(std::exchange(job->ticket, 0));  // its place in line, or its slot
  job->state = FetchJob::State::kEnded;
  job->exchange.reset();
  job->request = {};
  FetchCallback done = std::move(job->done);
  job->done = nullptr;
  try {
    if (done) done(std::move(result));
  } catch (...) {
    // A caller's fault must not end the loop every exchange depends on.
  }
}

void FetchLoop::sweep() {
  const auto raised = [](const FetchRequest& r) { return r.cancel && r.cancel->cancelled(); };
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<FetchJob>> cancelled, overdue, slow;
  for (const auto& [easy, job] : running_) {
    if (raised(job->exchange->request())) {
      cancelled.push_back(job);
    } else if (job->exchange->headersOverdue(now)) {
      overdue.push_back(job);
    } else if (job->exchange->bodyTooSlow(now)) {
      slow.push_back(job);
    }
  }
  for (const auto& [ticket, job] : waiting_)
    if (raised(job->request)) cancelled.push_back(job);
  for (const auto& job : cancelled) end(job, "request cancelled");
  for (const auto& job : overdue) end(job, "timeout awaiting response headers");
  // The headers came: the response gives the body's error.
  for (const auto& job : slow) cutOff(job, CURLE_OPERATION_TIMEDOUT);
}

void FetchLoop::collectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    const auto it = running_.find(easy);
    if (it == running_.end()) continue;
    auto job = std::move(it->second);
    running_.erase(it);
    curl_multi_remove_handle(multi_.get(), easy);
    hopEnded(job, code);
  }
}

void FetchLoop::resumeNow(const std::shared_ptr<FetchJob>& job) {
  if (!job->exchange->roomGranted()) return;
  CURL* easy = job->exchange->handle();
  // Unpausing hands the kept piece over at once, within this call; what the
  // body then does with it (reach the limit, say) comes back as its result.
  const CURLcode code = curl_easy_pause(easy, CURLPAUSE_CONT);
  if (code == CURLE_OK || job->exchange->handle() != easy) return;
  cutOff(job, code);
}

void FetchLoop::cutOff(const std::shared_ptr<FetchJob>& job, CURLcode code) {
  CURL* easy = job->exchange->handle();
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_multi_remove_handle(multi_.get(), easy);
  running_.erase(easy);
  hopEnded(job, code);
}

}  // namespace detail

// ---- the client ----

void FetchHandle::cancel() const {
  if (auto loop = loop_.lock()) loop->cancel(job_);
}

HTTPClient::HTTPClient(ClientSettings settings) : settings_(settings) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  settings_.maxInFlight = std::max<std::size_t>(settings_.maxInFlight, 1);
  loop_ = std::make_shared<detail::FetchLoop>(*this);
  thread_ = std::jthread([loop = loop_] { loop->run(); });
}

HTTPClient::~HTTPClient() {
  loop_->stop();
  thread_.join();
}

std::size_t HTTPClient::waiting() const noexcept { return loop_->waiting(); }

FetchHandle HTTPClient::start(FetchRequest request, FetchCallback done) const {
  const auto latest = std::chrono::steady_clock::now() + settings_.exchangeTimeout;
  if (request.deadline == std::chrono::steady_clock::time_point{} || request.deadline > latest)
    request.deadline = latest;
  auto job = std::make_shared<detail::FetchJob>(std::move(request), std::move(done));
  FetchHandle handle(job, loop_);
  if (!loop_->post(job)) {
    const auto& r = job->request;
    job->done(Fail(Failure::Plain(clientError(r.method, parsedURL(r.url), "client closed"))));
  }
  return handle;
}

Expected<FetchResponse> Fetch(const HTTPClient& client, FetchRequest request) {
  // Shared with the callback, which may still be returning when this ends.
  auto promise = std::make_shared<std::promise<Expected<FetchResponse>>>();
  auto future = promise->get_future();
  client.start(std::move(request),
               [promise](Expected<FetchResponse> r) { promise->set_value(std::move(r)); });
  return future.get();
}

}  // namespace tessarind::sources
