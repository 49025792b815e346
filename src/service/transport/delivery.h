#pragma once

// What became of a request's reply, as the transport that was to write it
// reports it: the access log and the metrics record what the client got,
// not only what the handler made.

#include <functional>
#include <utility>

namespace tessarind::service {

enum class Delivery {
  kWritten,     // the reply went out whole (handed to the connection)
  kUnsendable,  // the server could not send what the handler made (an
                // invalid status or field): the connection ended instead
  kClientGone,  // the client went away first: the connection closed (an
                // error, a deadline, a forced close) or the stream was
                // reset before all of the reply was written
  kMalformed,   // the request broke the protocol after its head was handed
                // over (an HTTP/2 body that ended before its declared
                // length), and its stream was reset
};

// The one report on a reply. A transport that reports (expect()) calls
// report() once it knows; a report dropped before that (the connection or
// the stream went away with the reply, or the body it waited for) counts as
// kClientGone. The listener is called at most once, on whichever thread
// reports; it is dropped right after. A writer without a reporting
// transport never calls its listener: whoever reads it decides by itself
// when the reply is done.
class DeliveryReport {
 public:
  using Listener = std::function<void(Delivery)>;

  DeliveryReport() = default;
  DeliveryReport(DeliveryReport&& o) noexcept
      : expected_(std::exchange(o.expected_, false)), listener_(std::move(o.listener_)) {
    o.listener_ = nullptr;
  }
  DeliveryReport& operator=(DeliveryReport&& o) noexcept {
    if (this != &o) {
      report(Delivery::kClientGone);
      expected_ = std::exchange(o.expected_, false);
      listener_ = std::move(o.listener_);
      o.listener_ = nullptr;
    }
    return *this;
  }
  DeliveryReport(const DeliveryReport&) = delete;
  DeliveryReport& operator=(const DeliveryReport&) = delete;
  ~DeliveryReport() { report(Delivery::kClientGone); }

  // Called by a transport before the handler runs: it will report.
  void expect() noexcept { expected_ = true; }
  bool expected() const noexcept { return expected_; }
  // Sets who is told (replacing any listener before).
  void listen(Listener f) { listener_ = std::move(f); }
  // Tells the listener, once; later reports do nothing. What the listener
  // throws (a log line it could not write) goes no further: a report never
  // fails the connection that makes it.
  void report(Delivery d) noexcept {
    if (!expected_ || !listener_) return;
    Listener f = std::exchange(listener_, nullptr);
    try {
      f(d);
    } catch (...) {
    }
  }

 private:
  bool expected_ = false;
  Listener listener_;
};

}  // namespace tessarind::service
