#pragma once
// The asynchronous upstream HTTP client. One Client per server, built on the
// io_context its threads run; every operation is a coroutine that resumes on the
// caller's executor. Transfers are driven by libcurl's multi interface on a
// strand of that io_context; callers never touch curl themselves.
//
// Cancellation: each operation honours the per-operation cancellation of the
// awaiting coroutine (as wired by co_spawn with a bound cancellation slot, or an
// awaitable operator). A cancelled Forward or Stream fails with
// "upstream request failed: … context canceled" and its transfer is aborted.
//
// Lifetime: the Client must outlive the operations awaiting it and be destroyed
// before its io_context. A StreamBody may outlive the Client; its reads then fail.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "upstream/providers.hpp"

namespace boost::asio {
class io_context;
}

namespace zanto::upstream {

namespace detail {
class Multi;
class Transfer;
}  // namespace detail

struct ClientOptions {
  std::chrono::milliseconds dialTimeout{30000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  // From the request being sent to its response headers.
  std::chrono::milliseconds responseHeaderTimeout{120000};
  // The longest silence of the upstream while a body moves: taking none of
  // a request body too large to leave with the headers, or sending nothing
  // between two pieces of its answer (a stream's events, or a whole body's
  // bytes). Our own reader's pace does not count.
  std::chrono::milliseconds bodyIdleTimeout{300000};
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds idleConnTimeout{90};
  int maxIdleConns = 100;
  // libcurl multi handles, each on its own strand, used round-robin; each
  // opens more beside it while 128 transfers run on every one it has.
  int strands = 1;
};

struct ForwardResult {
  int status = 0;
  std::string body;  // at most kForwardBodyLimit bytes
  // The body passed kForwardBodyLimit and was cut: not the upstream's answer.
  bool truncated = false;
  Headers headers;  // filtered
};

// The open body of a streamed answer. One Read at a time. Destroying it aborts the
// transfer if it is still running (any thread).
class StreamBody {
 public:
  explicit StreamBody(std::shared_ptr<detail::Transfer> t);  // made by Client::Stream
  ~StreamBody();
  StreamBody(const StreamBody&) = delete;
  StreamBody& operator=(const StreamBody&) = delete;

  int status = 0;
  Headers headers;  // filtered

  // The next piece of the body (at most 32 KiB), or an empty string at its end.
  // The upstream is not read further until the previous piece was taken, so a
  // slow reader slows the upstream instead of filling memory.
  boost::asio::awaitable<Result<std::string>> Read();

 private:
  std::shared_ptr<detail::Transfer> transfer_;
};

class Client {
 public:
  explicit Client(boost::asio::io_context& ioc, ClientOptions options = {});
  // One multi handle per I/O context: a call made on a thread bound with
  // bindThread(i) runs on context i's handle, so it never leaves that
  // thread. Calls from threads bound to nothing take the handles in turn.
  Client(const std::vector<boost::asio::io_context*>& contexts, ClientOptions options = {});
  ~Client();
  // Marks the calling thread as the one that runs context i.
  static void bindThread(int i);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One non-streaming call: POST <ProviderBaseURL><path> with the body, the
  // answer read whole (up to 32 MiB, the rest dropped). Any status is a success.
  // `extra` headers (the client's own that the upstream must see) go after
  // the gateway's.
  boost::asio::awaitable<Result<ForwardResult>> Forward(const Target& target, std::string apiKey,
                                                        std::string path, std::string body,
                                                        std::string requestID,
                                                        Headers extra = {}) const;

  // Like Forward, but returns once the final status and headers are in.
  boost::asio::awaitable<Result<std::unique_ptr<StreamBody>>> Stream(
      const Target& target, std::string apiKey, std::string path, std::string body,
      std::string requestID, Headers extra = {}) const;

  // GET <base>/models with diagnostics meant for an administrator.
  boost::asio::awaitable<Result<std::vector<UpstreamModel>>> ListUpstreamModels(
      std::string apiKey, const Target& target) const;

 private:
  std::shared_ptr<detail::Multi> pick() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zanto::upstream
