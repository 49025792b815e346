#pragma once

// An output stream for a logger that a server's threads write to while a
// test reads it: the text so far, and a wait until a piece of it has come.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace tessarind::testing {

class LogSink {
 public:
  LogSink() : stream_(&buffer_) {}
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  std::ostream& stream() noexcept { return stream_; }

  std::string text() {
    std::lock_guard lock(buffer_.mu);
    return buffer_.text;
  }
  // True once the text holds `piece`; false when it has not come `within`.
  bool waitFor(std::string_view piece, std::chrono::milliseconds within = std::chrono::minutes(1)) {
    std::unique_lock lock(buffer_.mu);
    return buffer_.cv.wait_for(lock, within,
                               [&] { return buffer_.text.find(piece) != std::string::npos; });
  }

 private:
  struct Buffer : std::streambuf {
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      const char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu);
      text.append(s, static_cast<std::size_t>(n));
      cv.notify_all();
      return n;
    }

    std::mutex mu;
    std::condition_variable cv;
    std::string text;
  };

  Buffer buffer_;
  std::ostream stream_;
};

}  // namespace tessarind::testing
