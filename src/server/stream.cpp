// The streaming relay: failover before the first byte, then every upstream
// piece written to the client as soon as it arrives, with back-pressure (the
// next piece is read only after the previous one was written).

#include "server/on_store.hpp"
#include "server/proxy_internal.hpp"
#include "server/respond.hpp"

namespace zanto::server {

namespace asio = boost::asio;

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

asio::awaitable<void> Server::proxyStreamFailover(http::Exchange& ex, std::shared_ptr<Resolved> res,
                                                  RequestMeta meta, UpstreamCall call) const {
  const store::Model model = res->model;
  const auto& creds = *res->creds;
  struct Kept {
    std::string credentialID;
    int status;
    std::string body;
  };
  std::optional<Kept> kept;
  for (int i = 0; i < res->attempts; ++i) {
    const auto& c = creds[i];
    auto fail = [&](std::string why) {
      accounting_->recordCredentialFailure(stamped(meta), c.ID, model, std::move(why));
    };
    auto apiKey = attemptKey(*res, i, meta);
    if (!apiKey) continue;
    auto sr = co_await proxy_->Stream(call.provider, std::move(*apiKey), call.path, call.body,
                                      call.requestID);
    if (!sr) {
      fail(sr.error().message);
      continue;
    }
    std::unique_ptr<upstream::StreamBody> body = std::move(*sr);
    if (upstream::RetryableStatus(body->status) && i < res->attempts - 1) {
      int status = body->status;
      std::string text = co_await readLimited(*body, kErrorBodyLimit);
      body.reset();
      fail(upstreamStatusText(status));
      kept = Kept{c.ID, status, std::move(text)};
      continue;
    }
    std::string credentialID = c.ID;
    co_await proxyStreamResponse(ex, std::move(body), meta, credentialID, model);
    co_return;
  }
  if (!kept) {
    accounting_->auditError(stamped(meta), model.ID, model.ProviderID, "", "all provider credentials failed");
    co_await writeJSONError(ex, 502, "upstream request failed");
    co_return;
  }
  if (!ex.responseHeaders().count("Content-Type")) ex.setHeader("Content-Type", "application/json");
  int status = kept->status;
  co_await ex.send(static_cast<unsigned>(status), std::move(kept->body));
  accounting_->auditError(stamped(meta), model.ID, model.ProviderID, kept->credentialID, upstreamStatusText(status));
}

asio::awaitable<void> Server::proxyStreamResponse(http::Exchange& ex,
                                                  std::unique_ptr<upstream::StreamBody> body,
                                                  RequestMeta meta, std::string credentialID,
                                                  store::Model model) const {
  ex.setHeader("X-Zanto-Cache", "BYPASS");
  for (const auto& h : body->headers) ex.addHeader(h.name, h.value);
  int status = body->status;
  if (status >= 400) {
    std::string text = co_await readLimited(*body, kErrorBodyLimit);
    body.reset();
    if (!ex.responseHeaders().count("Content-Type")) ex.setHeader("Content-Type", "application/json");
    co_await ex.send(static_cast<unsigned>(status), std::move(text));
    accounting_->auditError(stamped(meta), model.ID, model.ProviderID, credentialID, upstreamStatusText(status));
    co_return;
  }
  if (!ex.responseHeaders().count("Content-Type")) ex.setHeader("Content-Type", "text/event-stream");
  ex.setHeader("Cache-Control", "no-cache");
  ex.setHeader("Connection", "keep-alive");
  ex.setHeader("X-Accel-Buffering", "no");
  shaping::SSEUsageScanner usage;
  std::string failure;
  if (!co_await ex.beginStream(static_cast<unsigned>(status))) {
    failure = "writing response: client disconnected";
  }
  while (failure.empty()) {
    auto piece = co_await body->Read();
    if (!piece) {
      failure = piece.error().message;
      break;
    }
    if (piece->empty()) break;
    usage.feed(*piece);
    if (!co_await ex.writeChunk(*piece)) failure = "writing response: client disconnected";
  }
  // Closing the upstream body first cancels a transfer the client no longer wants.
  body.reset();
  // Accounted before the last write: a cancelled request (shutdown) ends at
  // its next wait.
  auto m = stamped(meta);
  if (!failure.empty()) {
    accounting_->commitStreamPartial(m, credentialID, model, usage.finish(), failure);
  } else {
    accounting_->commitSuccess(m, credentialID, true, false, model, usage.finish(), "", "", true);
  }
  co_await ex.endStream();
}

}  // namespace zanto::server
