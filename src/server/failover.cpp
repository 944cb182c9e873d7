#include "server/failover.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace zanto::server {

namespace asio = boost::asio;

std::string upstreamStatusText(int status) { return "upstream status " + std::to_string(status); }

asio::awaitable<std::string> readLimited(upstream::StreamBody& body, size_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto piece = co_await body.Read();
    if (!piece || piece->empty()) break;
    out.append(*piece);
  }
  if (out.size() > limit) out.resize(limit);
  co_return out;
}

namespace {

bool cancelled(const asio::cancellation_state& cs, const FailoverHooks& h) {
  return cs.cancelled() != asio::cancellation_type::none || (h.stopped && h.stopped());
}

}  // namespace

asio::awaitable<FailoverResult> runFailover(FailoverHooks hooks) {
  FailoverResult out;
  std::optional<FailoverResult> kept;
  const int n = hooks.attempts;
  for (int i = 0; i < n; ++i) {
    if (cancelled(co_await asio::this_coro::cancellation_state, hooks)) {
      out.kind = FailoverResult::Kind::Cancelled;
      out.credential = i;
      out.reason = "context canceled";
      co_return out;
    }
    auto key = hooks.key(i);
    if (!key) {
      hooks.credentialFailed(i, key.error().message);
      continue;
    }
    auto answer = co_await hooks.call(i, std::move(*key));
    if (!answer) {
      if (cancelled(co_await asio::this_coro::cancellation_state, hooks)) {
        out.kind = FailoverResult::Kind::Cancelled;
        out.credential = i;
        out.reason = answer.error().message;
        co_return out;
      }
      hooks.credentialFailed(i, answer.error().message);
      continue;
    }
    if (upstream::RetryableStatus(answer->status) && i < n - 1) {
      if (answer->stream) {
        answer->body = co_await readLimited(*answer->stream, kErrorBodyLimit);
        answer->stream.reset();
      }
      hooks.credentialFailed(i, upstreamStatusText(answer->status));
      kept.emplace();
      kept->kind = FailoverResult::Kind::Kept;
      kept->credential = i;
      kept->answer = std::move(*answer);
      continue;
    }
    out.kind = FailoverResult::Kind::Final;
    out.credential = i;
    out.answer = std::move(*answer);
    co_return out;
  }
  if (kept) {
    if (!hooks.blameKeptAnswer) kept->credential = n - 1;
    co_return std::move(*kept);
  }
  out.kind = FailoverResult::Kind::AllFailed;
  co_return out;
}

}  // namespace zanto::server
