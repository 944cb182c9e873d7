#pragma once
// Internal to the listener (server.cpp): the Exchange of one request on a
// client connection, and deadline-bound writes. Everything here runs on the
// connection's strand; the stream belongs to the connection's coroutine and
// outlives every ExchangeImpl made on it.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "http/exchange.hpp"
#include "metrics/metrics.hpp"

namespace zanto::http::detail {

using Duration = std::chrono::steady_clock::duration;

// The deadline of a connection's current phase (headers, body, a write, the
// idle wait), kept by one timer per connection. A phase moves the deadline
// without touching the timer: the timer wakes at most every `tick` (the
// shortest phase timeout) and looks, so a deadline later than the armed wake
// costs no system call, and only one earlier than it (the last of a body's
// total time, the drain) re-arms it. A deadline that passes closes the
// socket: the pending operation fails and the connection ends, as with a
// per-operation timeout.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  Deadline(boost::beast::tcp_stream& stream, Duration tick);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  void after(Duration d) { at(Clock::now() + d); }
  void at(Clock::time_point t);
  void never();
  struct State;  // shared with the timer's wait

 private:
  std::shared_ptr<State> st_;
};

// Writes all of `data` (kept alive by the caller: co_await it directly). A
// write that makes no progress for `stall` fails and the socket is closed.
boost::asio::awaitable<boost::beast::error_code> writeAll(boost::beast::tcp_stream& stream,
                                                          Deadline& deadline, std::string_view data,
                                                          Duration stall);

// The reason phrase of a status line: the standard phrase, or "status code N"
// for a code without one.
std::string statusLineReason(unsigned status);

// Splits a request target into its escaped path and query and decodes the
// path; false for a target that is not a path, a malformed escape, or a
// decoded path holding control bytes (they could end up in a header field).
bool splitTarget(std::string_view target, std::string& rawPath, std::string& rawQuery,
                 std::string& path);

class ExchangeImpl : public Exchange {
 public:
  // `stopping` (the server's, outliving this) turns keep-alive off for an
  // answer that starts after the shutdown began.
  ExchangeImpl(boost::beast::tcp_stream& stream, Deadline& deadline, const Request& req,
               bool keepAlive, bool tooLarge, Duration writeTimeout,
               const std::atomic<bool>* stopping);
  ~ExchangeImpl() override { uncountStream(); }
  // A streamed answer counts in `open` (the server's, outliving this) from
  // its head until its end or this exchange's end.
  void countStreamsIn(metrics::Gauge* open) { openStreams_ = open; }

  void setTarget(std::string path, std::string rawPath, std::string rawQuery);

  boost::asio::awaitable<void> send(unsigned status, std::string body) override;
  boost::asio::awaitable<bool> beginStream(unsigned status) override;
  boost::asio::awaitable<bool> writeChunk(std::string_view data) override;
  boost::asio::awaitable<void> endStream() override;
  boost::asio::awaitable<void> clientGone() override;

  bool broken() const { return broken_; }
  bool keepAlive() const { return keepAlive_; }

 private:
  // Status line and fields of the answer, ready to be written.
  template <class Res>
  // `bodySize` is room reserved for a body appended after the head.
  std::string head(Res& res, unsigned status, size_t bodySize);
  template <class Res>
  void copyHeaders(Res& res);
  void uncountStream() {
    if (!counted_) return;
    counted_ = false;
    openStreams_->add(-1);
  }

  boost::beast::tcp_stream& stream_;
  Deadline& deadline_;
  Duration writeTimeout_;
  const std::atomic<bool>* stopping_;
  bool keepAlive_;
  bool streaming_ = false;
  bool ended_ = false;
  bool broken_ = false;
  std::string chunkHead_;
  metrics::Gauge* openStreams_ = nullptr;
  bool counted_ = false;
};

}  // namespace zanto::http::detail
