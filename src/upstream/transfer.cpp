// The per-request side of the curl glue: waiting callers, curl's data callbacks,
// and the timers that bound each phase of a request. See multi.hpp for threading.

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>

#include "upstream/multi.hpp"

namespace zanto::upstream::detail {

namespace {

// Installed in the awaiting coroutine's cancellation slot while it waits.
struct CancelOnSignal {
  std::weak_ptr<Transfer> transfer;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    if (auto t = transfer.lock()) t->cancel("context canceled");
  }
};

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

Transfer::Transfer(const std::shared_ptr<Multi>& multi, RequestSpec spec)
    : multi_(multi), m_(multi.get()), spec_(std::move(spec)), phaseTimer_(multi->strand()) {
  for (const auto& line : spec_.headerLines) {
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
}

Transfer::~Transfer() {
  curl_slist_free_all(headerList_);
}

// Not a coroutine itself: g++ 12 destroys a lambda temporary inside a co_await
// expression twice, so the initiation is handed to async_initiate outside one.
asio::awaitable<Outcome> Transfer::wait(Want want) {
  auto self = shared_from_this();
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [self, want](auto handler) {
        auto m = self->multi_.lock();
        // Completions are posted to the caller's executor, never run inline.
        asio::any_io_executor ex =
            asio::prefer(asio::get_associated_executor(
                             handler, m ? asio::any_io_executor(m->strand())
                                        : asio::any_io_executor(asio::system_executor())),
                         asio::execution::outstanding_work.tracked);
        Handler h(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.template emplace<CancelOnSignal>(CancelOnSignal{self});
        if (!m) {
          Outcome o;
          o.ok = false;
          o.cause = "upstream client closed";
          self->complete(Waiter{want, std::move(h), std::move(ex)}, std::move(o));
          return;
        }
        asio::post(m->strand(), [self, m, want, h = std::move(h), ex = std::move(ex)]() mutable {
          self->arm(want, std::move(h), std::move(ex));
        });
      },
      asio::use_awaitable);
}

void Transfer::cancel(std::string cause) {
  auto m = multi_.lock();
  if (!m) return;
  asio::post(m->strand(), [self = shared_from_this(), m, cause = std::move(cause)]() mutable {
    self->settle(std::move(cause));
  });
}

void Transfer::settle(std::optional<std::string> failure, bool tellWaiter) {
  if (state_ == State::Done) return;
  auto hold = shared_from_this();  // detaching drops the Multi's reference
  if (failure) fail(std::move(*failure));
  m_->detach(*this);
  state_ = State::Done;
  if (tellWaiter)
    notify();
  else
    waiter_.reset();
}

void Transfer::arm(Want want, Handler handler, asio::any_io_executor executor) {
  Waiter w{want, std::move(handler), std::move(executor)};
  if (waiter_) {  // a second concurrent wait is a caller bug; refuse it
    Outcome o;
    o.ok = false;
    o.cause = "another read is in progress";
    complete(std::move(w), std::move(o));
    return;
  }
  if (state_ == State::Queued) {
    state_ = State::Running;
    m_->start(shared_from_this());
  }
  waiter_.emplace(std::move(w));
  notify();
}

bool Transfer::satisfied(Want want) const {
  switch (want) {
    case Want::Headers:
      return headersDone_ || state_ == State::Done;
    case Want::Piece:
      return pieceReady_ || state_ == State::Done;
    case Want::Done:
      return state_ == State::Done;
  }
  return false;
}

void Transfer::notify() {
  if (!waiter_ || !satisfied(waiter_->want)) return;
  Waiter w = std::move(*waiter_);
  waiter_.reset();
  Outcome o = take(w.want);
  complete(std::move(w), std::move(o));
}

Outcome Transfer::take(Want want) {
  Outcome o;
  o.status = status_;
  auto failure = [&] {
    o.ok = false;
    o.cause = cause_;
    o.afterHeaders = failedAfterHeaders_;
  };
  switch (want) {
    case Want::Headers:
      if (headersDone_)
        o.headers = std::move(headers_);
      else
        failure();
      break;
    case Want::Piece:
      if (pieceReady_) {
        o.data = std::move(body_);
        body_.clear();
        pieceReady_ = false;
        if (paused_) {
          // Resume outside any curl callback; curl hands the held-back data over again.
          asio::post(m_->strand(), [self = shared_from_this()] {
            if (!self->paused_ || !self->easy_ || !self->multi_.lock()) return;
            self->paused_ = false;
            curl_easy_pause(self->easy_, CURLPAUSE_CONT);
          });
        }
      } else if (failed_) {
        failure();
      }
      break;
    case Want::Done:
      if (failed_) {
        failure();
      } else {
        o.headers = std::move(headers_);
        o.data = std::move(body_);
        o.capped = capped_;
      }
      break;
  }
  return o;
}

void Transfer::complete(Waiter w, Outcome o) {
  asio::post(w.executor, [h = std::move(w.handler), o = std::move(o)]() mutable {
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(std::move(o));
  });
}

void Transfer::fail(std::string cause) {
  if (failed_ || state_ == State::Done) return;
  failed_ = true;
  failedAfterHeaders_ = headersDone_;
  cause_ = std::move(cause);
}

void Transfer::setPhase(Phase p) {
  phase_ = p;
  ++phaseGen_;
  phaseTimer_.cancel();
  const ClientOptions& o = m_->options_;
  std::chrono::milliseconds limit{0};
  const char* cause = "";
  switch (p) {
    case Phase::None:
      return;
    case Phase::Dial:
      limit = o.dialTimeout, cause = "dial timeout";
      break;
    case Phase::TLS:
      limit = o.tlsHandshakeTimeout, cause = "TLS handshake timeout";
      break;
    case Phase::Headers:
      limit = o.responseHeaderTimeout, cause = "timeout awaiting response headers";
      break;
    case Phase::Body:
      lastPiece_ = std::chrono::steady_clock::now();
      armBodyIdle(o.bodyIdleTimeout);
      return;
  }
  phaseTimer_.expires_after(limit);
  phaseTimer_.async_wait(
      [w = weak_from_this(), gen = phaseGen_, cause](boost::system::error_code ec) {
        if (ec) return;
        auto t = w.lock();
        if (!t || t->phaseGen_ != gen) return;
        if (t->multi_.lock()) t->settle(cause);
      });
}

void Transfer::armBodyIdle(std::chrono::steady_clock::duration after) {
  phaseTimer_.expires_after(after);
  phaseTimer_.async_wait([w = weak_from_this(), gen = phaseGen_](boost::system::error_code ec) {
    if (ec) return;
    auto t = w.lock();
    if (!t || t->phaseGen_ != gen || t->phase_ != Phase::Body || t->state_ == State::Done) return;
    auto m = t->multi_.lock();
    if (!m) return;
    const auto limit = std::chrono::steady_clock::duration(m->options_.bodyIdleTimeout);
    const auto now = std::chrono::steady_clock::now();
    // A piece waiting for our reader: the silence is ours, not the upstream's.
    if (t->pieceReady_ || t->paused_) t->lastPiece_ = now;
    const auto idle = now - t->lastPiece_;
    if (idle < limit) {
      t->armBodyIdle(limit - idle);
      return;
    }
    t->settle("upstream idle timeout");
  });
}

size_t Transfer::onHeader(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  if (t->headersDone_) return len;  // trailers
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {  // end of one header block
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {  // interim answer; the real one follows
      t->headers_.clear();
      return len;
    }
    t->status_ = static_cast<int>(code);
    t->headersDone_ = true;
    t->setPhase(Phase::Body);
    t->notify();
    return len;
  }
  if (line.starts_with("HTTP/")) {
    t->headers_.clear();
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // folded continuation
    if (!t->headers_.empty()) {
      std::string& v = t->headers_.back().value;
      const std::string_view more = trimLine(line);
      if (!v.empty() && !more.empty()) v += ' ';
      v += more;
    }
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  t->headers_.push_back(
      {std::string(line.substr(0, colon)), std::string(trimLine(line.substr(colon + 1)))});
  return len;
}

size_t Transfer::onWrite(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  if (len == 0) return 0;
  t->lastPiece_ = std::chrono::steady_clock::now();
  if (t->spec_.stream) {
    // One piece in flight: hold the upstream back until the reader took it. The
    // refused data is not kept; curl delivers it again after the resume.
    if (t->pieceReady_) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->body_.assign(p, len);
    t->pieceReady_ = true;
    t->notify();
    return len;
  }
  const size_t room = t->spec_.limit - t->body_.size();
  if (len <= room) {
    t->body_.append(p, len);
    return len;
  }
  // Past the cap: keep what fits and stop the download; not an error.
  t->body_.append(p, room);
  t->capped_ = true;
  return 0;
}

size_t Transfer::onRead(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t k = std::min(size * n, t->spec_.body.size() - t->sent_);
  std::memcpy(p, t->spec_.body.data() + t->sent_, k);
  t->sent_ += k;
  // The whole request is out: from here the upstream has a bounded time to answer.
  if (t->sent_ == t->spec_.body.size() && t->phase_ != Phase::Headers && !t->headersDone_) {
    t->setPhase(Phase::Headers);
  }
  return k;
}

int Transfer::onSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->spec_.body.size())
    return CURL_SEEKFUNC_FAIL;
  t->sent_ = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int Transfer::onPrereq(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  // Connected (or reusing a connection); a request without a body, or with a
  // small one sent along with its headers, counts as sent.
  const bool sentWhole =
      !t->spec_.post || t->spec_.body.empty() || t->spec_.body.size() <= kInlineBody;
  t->setPhase(sentWhole ? Phase::Headers : Phase::None);
  return CURL_PREREQFUNC_OK;
}

CURLcode Transfer::onSslCtx(CURL*, void*, void* self) {
  static_cast<Transfer*>(self)->setPhase(Phase::TLS);
  return CURLE_OK;
}

}  // namespace zanto::upstream::detail
