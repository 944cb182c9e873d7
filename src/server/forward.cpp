// The one path from a resolved request to the client's answer: credential
// failover, then the chosen answer in the endpoint's wire format (whole, or
// relayed as a stream with back-pressure), and its accounting. Every proxied
// endpoint runs through here, so the policies exist once.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/strings.hpp"
#include "dialects/respond.hpp"
#include "dialects/stream_transform.hpp"
#include "server/gateway_metrics.hpp"
#include "server/proxy_internal.hpp"

namespace zanto::server {

namespace asio = boost::asio;

namespace {

// A final answer the gateway will not pass on, and why: a body cut at the
// size limit is not the upstream's answer, and a redirect would send the
// client (and its key) to an address behind the gateway.
std::optional<std::string> unusableAnswer(const UpstreamAnswer& a) {
  if (a.truncated) return "upstream response too large";
  if (a.status >= 300 && a.status < 400)
    return "upstream answered with a redirect (status " + std::to_string(a.status) + ")";
  return std::nullopt;
}

// Headers that describe the upstream's software or the proxies in front of
// it (or instruct those): they tell the client nothing about its answer and
// tell an attacker what runs behind the gateway.
bool describesUpstream(std::string_view name) {
  return name == "Server" || name == "X-Powered-By" || name == "Via" ||
         name == "X-Aspnet-Version" || name == "X-Aspnetmvc-Version" ||
         name.starts_with("X-Accel-") || name.starts_with("X-Envoy-");
}

// The same upstream headers go out on every endpoint (names come canonical
// from the upstream client).
void copyUpstreamHeaders(http::Exchange& ex, const upstream::Headers& headers) {
  for (const auto& h : headers) {
    if (describesUpstream(h.name)) continue;
    // The gateway's own limits, when the consumer has any, are what the
    // client paces itself by.
    if (isRateLimitHeader(h.name) && ex.responseHeaders().count(h.name)) continue;
    ex.addHeader(h.name, h.value);
  }
}

void defaultContentType(http::Exchange& ex, std::string_view type) {
  if (!ex.responseHeaders().count("Content-Type")) ex.setHeader("Content-Type", type);
}

}  // namespace

std::string formatOverheadMS(std::chrono::nanoseconds spent) {
  int64_t us =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(spent).count());
  std::string frac = std::to_string(us % 1000);
  return std::to_string(us / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
}

void setOverhead(http::Exchange& ex, Time start, std::chrono::nanoseconds upstreamWait) {
  ex.setHeader("x-zanto-overhead-ms", formatOverheadMS((now() - start) - upstreamWait));
}

asio::awaitable<void> Server::forwardUpstream(http::Exchange& ex, std::shared_ptr<Resolved> res,
                                              RequestMeta meta, UpstreamCall call,
                                              Endpoint ep) const {
  const store::Model& model = res->model;
  if (upstream::speaksMessages(call.provider) && !ep.passThrough)
    putMessagesStageInFront(ep, meta.requestID, model.ID);
  const auto& creds = *res->creds;
  auto credentialID = [&](int i) {
    return i < 0 ? std::string() : creds[static_cast<size_t>(i)].ID;
  };

  FailoverHooks hooks;
  hooks.attempts = res->attempts;
  hooks.blameKeptAnswer = ep.stream;
  hooks.key = [this, res](int i) { return attemptKey(*res, i); };
  hooks.credentialFailed = [&](int i, const std::string& why) {
    accounting_->recordCredentialFailure(stamped(meta), credentialID(i), model, why);
    metrics_->onAttemptFailed(creds[static_cast<size_t>(i)].ID, why, i + 1 < res->attempts);
  };
  const bool stream = ep.stream;
  // A client that leaves while the upstream is still silent ends the wait at
  // once: its connection is watched beside every upstream call.
  bool clientLeft = false;
  hooks.stopped = [&clientLeft] { return clientLeft; };
  // Time spent waiting on the upstream, which the overhead leaves out.
  std::chrono::nanoseconds waited{0};
  // When the latest attempt began: the chosen answer's upstream latency.
  Time attemptBegan = now();
  hooks.call = [this, &ex, &call, stream, &clientLeft, &waited, &attemptBegan](
                   int, std::string key) -> asio::awaitable<Result<UpstreamAnswer>> {
    using namespace asio::experimental::awaitable_operators;
    UpstreamAnswer a;
    Time began = now();
    attemptBegan = began;
    struct Tally {
      std::chrono::nanoseconds& total;
      Time began;
      ~Tally() { total += now() - began; }
    } tally{waited, began};
    if (stream) {
      auto raced = co_await (proxy_->Stream(call.provider, std::move(key), call.path, call.body,
                                            call.requestID, call.headers) ||
                             ex.clientGone());
      if (raced.index() == 1) {
        clientLeft = true;
        co_return fail("client disconnected");
      }
      auto sr = std::move(std::get<0>(raced));
      if (!sr) co_return std::unexpected(sr.error());
      a.status = (*sr)->status;
      a.headers = std::move((*sr)->headers);
      a.stream = std::move(*sr);
    } else {
      auto raced = co_await (proxy_->Forward(call.provider, std::move(key), call.path, call.body,
                                             call.requestID, call.headers) ||
                             ex.clientGone());
      if (raced.index() == 1) {
        clientLeft = true;
        co_return fail("client disconnected");
      }
      auto fr = std::move(std::get<0>(raced));
      if (!fr) co_return std::unexpected(fr.error());
      a.status = fr->status;
      a.headers = std::move(fr->headers);
      a.body = std::move(fr->body);
      a.truncated = fr->truncated;
    }
    co_return a;
  };
  FailoverResult r = co_await runFailover(std::move(hooks));

  using Kind = FailoverResult::Kind;
  if (r.kind == Kind::Cancelled) {
    // The client left (or the server is stopping) before an answer was chosen.
    accounting_->auditError(stamped(meta), model.ID, model.ProviderID, credentialID(r.credential),
                            r.reason);
    co_return;
  }
  setOverhead(ex, meta.start, waited);
  if (r.kind == Kind::AllFailed) {
    accounting_->auditError(stamped(meta), model.ID, model.ProviderID, "",
                            "all provider credentials failed");
    co_await writeJSONError(ex, 502, "upstream request failed");
    co_return;
  }
  UpstreamAnswer& a = r.answer;
  const std::string cred = credentialID(r.credential);
  if (auto why = unusableAnswer(a)) {
    a.stream.reset();
    accounting_->auditError(stamped(meta), model.ID, model.ProviderID, cred, *why);
    co_await writeJSONError(ex, 502, *why);
    co_return;
  }
  const bool kept = r.kind == Kind::Kept;
  // A kept answer's failure was counted with its attempt.
  auto answered = [&] {
    if (!kept) metrics_->onAnswer(model.ID, model.ProviderID, cred, a.status, now() - attemptBegan);
  };
  if (ep.stream && !kept && a.status < 400) {
    co_await relayStream(ex, ep, std::move(a.stream), a.status, std::move(a.headers), meta, cred,
                         model, waited);
    answered();
    co_return;
  }
  if (a.stream) {  // a final error answer of a stream: its body, within the limit
    a.body = co_await readLimited(*a.stream, kErrorBodyLimit);
    a.stream.reset();
  }
  answered();
  const bool relay = ep.passThrough || relaysUpstreamHeaders(ex.context().dialect);
  // A stream's kept answer carries only its content type (unless passed through).
  if (ep.passThrough || !(ep.stream && kept)) {
    if (relay && !ep.passThrough) ex.setHeader("X-Zanto-Cache", ep.stream ? "BYPASS" : "MISS");
    copyUpstreamHeaders(ex, a.headers);
  }
  if (!relay) ex.responseHeaders().erase("Content-Type");
  defaultContentType(ex, "application/json");
  const bool success = !kept && a.status >= 200 && a.status <= 299;
  if (!success) {
    if (ep.translateError) a.body = ep.translateError(static_cast<unsigned>(a.status), a.body);
    setOverhead(ex, meta.start, waited);
    co_await ex.send(static_cast<unsigned>(a.status), std::move(a.body));
    accounting_->auditError(stamped(meta), model.ID, model.ProviderID, cred,
                            upstreamStatusText(a.status));
    co_return;
  }
  auto usage = shaping::ParseUsageFromResponse(a.body);
  if (ep.translate) {
    auto answer = ep.translate(a.body);
    if (!answer) {
      // Said in full when the upstream's answer is readable but unusable.
      const std::string& why = answer.error().message;
      std::string said = hasPrefix(why, kTranslateFailed) ? why : std::string(kTranslateFailed);
      accounting_->auditError(stamped(meta), model.ID, model.ProviderID, cred, said);
      co_await writeJSONError(ex, 502, said);
      co_return;
    }
    a.body = std::move(*answer);
  }
  // A copy of the body is kept only for the cache.
  std::string cached = ep.cacheable ? a.body : std::string();
  setOverhead(ex, meta.start, waited);
  co_await ex.send(static_cast<unsigned>(a.status), std::move(a.body));
  if (!ep.recordsUsage) co_return;
  Success done{.credentialID = cred, .usage = usage};
  if (ep.cacheable) done.cached = Success::Cached{ep.cacheKey, std::move(cached), ep.chat};
  accounting_->commitSuccess(stamped(meta), model, std::move(done));
}

asio::awaitable<void> Server::relayStream(http::Exchange& ex, const Endpoint& ep,
                                          std::unique_ptr<upstream::StreamBody> body, int status,
                                          upstream::Headers headers, RequestMeta meta,
                                          std::string credentialID, store::Model model,
                                          std::chrono::nanoseconds waited) const {
  std::unique_ptr<StreamTransform> tr;
  if (ep.streamTransform) tr = ep.streamTransform();
  copyUpstreamHeaders(ex, headers);
  if (ep.passThrough) {
    defaultContentType(ex, "text/event-stream");
  } else if (!relaysUpstreamHeaders(ex.context().dialect)) {
    ex.setHeader("Content-Type", "text/event-stream");
    status = 200;  // whatever 2xx or 3xx the upstream gave
  } else {
    ex.setHeader("X-Zanto-Cache", "BYPASS");
    defaultContentType(ex, "text/event-stream");
  }
  ex.setHeader("X-Accel-Buffering", "no");
  ex.setHeader("Cache-Control", "no-cache");
  ex.setHeader("Connection", "keep-alive");
  setOverhead(ex, meta.start, waited);

  shaping::SSEUsageScanner usage;
  // A transform parses every chunk anyway: usage is read from those.
  const bool usageFromChunks =
      tr && tr->watchChunks([&usage](const boost::json::object& o) { usage.chunk(o); });
  std::string failure;
  const std::string clientGone = "writing response: client disconnected";
  bool clientOK = co_await ex.beginStream(static_cast<unsigned>(status));
  if (clientOK && tr) {
    std::string first = tr->begin();
    clientOK = co_await ex.writeChunk(first);
  }
  if (!clientOK) failure = clientGone;
  // The relay, raced once against the client leaving: a client that goes
  // while the upstream is silent is noticed at once (writing to it is not
  // enough when nothing comes to write), with one watch for the whole stream
  // instead of one per piece.
  bool firstPiece = false;
  auto pump = [&]() -> asio::awaitable<void> {
    while (failure.empty()) {
      auto piece = co_await body->Read();
      if (!piece) {
        failure = piece.error().message;
        break;
      }
      if (piece->empty()) break;
      if (!firstPiece) {
        firstPiece = true;
        metrics_->onFirstByte(model.ID, model.ProviderID, now() - meta.start);
      }
      if (!usageFromChunks) usage.feed(*piece);
      if (tr && !tr->feed(*piece)) {
        // The upstream's own reason (an error event), else a line too long.
        std::string why = tr->failure();
        failure = why.empty() ? "reading upstream response: stream line too long" : why;
      }
      if (!piece->empty() && !co_await ex.writeChunk(*piece)) {
        failure = clientGone;
        break;
      }
      if (tr && tr->finished()) break;
    }
  };
  if (failure.empty()) {
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (pump() || ex.clientGone());
    // The client left first; the relay was cut short because of it.
    if (raced.index() == 1) failure = clientGone;
  }
  // Closing the upstream body first cancels a transfer nobody reads any more.
  body.reset();
  // Accounted before the closing writes: a cancelled request (shutdown) ends
  // at its next wait, and its usage must already be recorded.
  auto m = stamped(meta);
  if (!failure.empty()) {
    accounting_->commitStreamPartial(m, credentialID, model, usage.finish(), failure);
    if (failure == clientGone) co_return;
    // A cut stream must not look complete to the client.
    std::string ending = tr ? tr->cut(failure) : std::string();
    if (ending.empty() || !co_await ex.writeChunk(ending)) {
      ex.abortStream();
      co_return;
    }
    co_await ex.endStream();
    co_return;
  }
  // The transform's last line may still hold the usage.
  std::string ending = tr ? tr->end() : std::string();
  if (std::string why = tr ? tr->failure() : std::string(); !why.empty()) {
    // The upstream's stream stopped short of a whole answer; the ending
    // already tells the client so.
    accounting_->commitStreamPartial(m, credentialID, model, usage.finish(), why);
    if (!co_await ex.writeChunk(ending)) co_return;
    co_await ex.endStream();
    co_return;
  }
  Success done{.credentialID = credentialID, .usage = usage.finish(), .stream = true};
  accounting_->commitSuccess(m, model, std::move(done));
  if (tr && !co_await ex.writeChunk(ending)) co_return;
  co_await ex.endStream();
}

}  // namespace zanto::server
