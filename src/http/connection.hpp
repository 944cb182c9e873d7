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
#include <string>
#include <string_view>

#include "http/exchange.hpp"
#include "metrics/metrics.hpp"

namespace zanto::http::detail {

using Duration = std::chrono::steady_clock::duration;

// Writes all of `data` (kept alive by the caller: co_await it directly). A
// write that makes no progress for `stall` fails with a timeout and the
// stream closes the socket.
boost::asio::awaitable<boost::beast::error_code> writeAll(boost::beast::tcp_stream& stream,
                                                          std::string_view data, Duration stall);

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
  ExchangeImpl(boost::beast::tcp_stream& stream, const Request& req, bool keepAlive,
               bool tooLarge, Duration writeTimeout, const std::atomic<bool>* stopping);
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
  std::string head(Res& res, unsigned status);
  template <class Res>
  void copyHeaders(Res& res);
  void uncountStream() {
    if (!counted_) return;
    counted_ = false;
    openStreams_->add(-1);
  }

  boost::beast::tcp_stream& stream_;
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
