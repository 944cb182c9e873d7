#pragma once
// Credential failover: the one loop every proxied endpoint (OpenAI chat and
// embeddings, streamed or not, and Anthropic Messages) runs to choose the
// upstream answer it will give. It knows nothing of HTTP or the store: the
// caller hands in how to get a key, how to call the upstream with it, and
// where to record a credential that failed, so the policy can be tested
// without sockets.
//
// The policy, in credential order, at most `attempts` credentials:
// - a key that cannot be decrypted, or a call without an answer, is a
//   credential failure and the next credential is tried;
// - a retryable status (401, 403, 429, 5xx gateway errors) before the last
//   allowed attempt is a credential failure; the answer is kept (for a stream:
//   up to 2 MiB of its body, then the stream is closed) and the next
//   credential is tried;
// - any other answer, or any answer of the last allowed attempt, is final;
// - when the loop ends without a final answer, the last kept answer is
//   given, or nothing (every attempt failed);
// - a cancelled request stops at once: no further credential is tried and
//   the cancelled call is not held against its credential.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "upstream/client.hpp"

namespace zanto::server {

// At most this much of an upstream error body is read from a stream.
inline constexpr size_t kErrorBodyLimit = 2 * 1024 * 1024;

// One upstream answer as the failover sees it.
struct UpstreamAnswer {
  int status = 0;
  upstream::Headers headers;  // filtered
  // The whole body of a call that is not streamed; for a stream, the error
  // body read from it when the answer was kept.
  std::string body;
  // The body passed the size limit and was cut: the answer is unusable.
  bool truncated = false;
  // The open body of a streamed answer (null for whole-body calls and for a
  // kept stream answer, whose body was read into `body`).
  std::unique_ptr<upstream::StreamBody> stream;
};

struct FailoverHooks {
  int attempts = 0;
  // The i-th credential's API key.
  std::function<Result<std::string>(int i)> key;
  // One upstream call with that key.
  std::function<boost::asio::awaitable<Result<UpstreamAnswer>>(int i, std::string key)> call;
  // Records a failed attempt against the i-th credential.
  std::function<void(int i, const std::string& reason)> credentialFailed;
  // True once the request was abandoned (the client left) outside the
  // coroutine's own cancellation; optional.
  std::function<bool()> stopped;
  // Which credential a kept answer is recorded against: the one that gave it
  // (streams) or the one tried last (whole-body calls).
  bool blameKeptAnswer = false;
};

struct FailoverResult {
  enum class Kind {
    Final,      // `answer` from credential `credential`
    Kept,       // every attempt failed or was retried; `answer` is the kept one
    AllFailed,  // no answer at all
    Cancelled,  // the request was cancelled while choosing; `reason` says why
  };
  Kind kind = Kind::AllFailed;
  // Final: the credential that answered. Kept: the credential the error is
  // recorded against. Cancelled: the credential being tried, or -1.
  int credential = -1;
  UpstreamAnswer answer;
  std::string reason;
};

boost::asio::awaitable<FailoverResult> runFailover(FailoverHooks hooks);

// Reads at most `limit` bytes of an upstream body; a read error ends it.
boost::asio::awaitable<std::string> readLimited(upstream::StreamBody& body, size_t limit);

// "upstream status 503"
std::string upstreamStatusText(int status);

}  // namespace zanto::server
