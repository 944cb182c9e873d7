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
    : multi_(multi),
      load_(multi->load_),
      strand_(multi->strand()),
      limits_(multi->options_),
      spec_(std::move(spec)) {
  load_->fetch_add(1, std::memory_order_relaxed);
  for (const auto& line : spec_.headerLines) {
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
}

Transfer::~Transfer() {
  load_->fetch_sub(1, std::memory_order_relaxed);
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
          self->arm(*m, want, std::move(h), std::move(ex));
        });
      },
      asio::use_awaitable);
}

void Transfer::cancel(std::string cause) {
  auto m = multi_.lock();
  if (!m) return;
  asio::post(m->strand(), [self = shared_from_this(), m, cause = std::move(cause)]() mutable {
    self->settle(*m, std::move(cause));
  });
}

void Transfer::settle(Multi& m, std::optional<std::string> failure, bool tellWaiter) {
  if (std::holds_alternative<Ended>(state_)) return;
  auto hold = shared_from_this();  // detaching drops the Multi's reference
  m.detach(*this);
  Ended end;
  if (auto* r = std::get_if<Receiving>(&state_)) end.answer = std::move(r->answer);
  end.failure = std::move(failure);
  state_ = std::move(end);
  if (tellWaiter)
    notify();
  else
    waiter_.reset();
}

void Transfer::arm(Multi& m, Want want, Handler handler, asio::any_io_executor executor) {
  Waiter w{want, std::move(handler), std::move(executor)};
  if (waiter_) {  // a second concurrent wait is a caller bug; refuse it
    Outcome o;
    o.ok = false;
    o.cause = "another read is in progress";
    complete(std::move(w), std::move(o));
    return;
  }
  if (std::holds_alternative<Queued>(state_)) {
    state_ = Opening{};
    m.start(shared_from_this());
  }
  waiter_.emplace(std::move(w));
  notify();
}

bool Transfer::satisfied(Want want) const {
  if (std::holds_alternative<Ended>(state_)) return true;
  const auto* r = std::get_if<Receiving>(&state_);
  switch (want) {
    case Want::Headers:
      return r != nullptr;
    case Want::Piece:
      return r && r->answer.piece;
    case Want::Done:
      return false;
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
  Answer* a = nullptr;
  const std::optional<std::string>* failure = nullptr;
  if (auto* r = std::get_if<Receiving>(&state_)) {
    a = &r->answer;
  } else if (auto* e = std::get_if<Ended>(&state_)) {
    if (e->answer) a = &*e->answer;
    failure = &e->failure;
  }
  if (a) o.status = a->status;
  auto failed = [&] {
    o.ok = false;
    o.cause = failure && *failure ? **failure : std::string("empty response from upstream");
    o.afterHeaders = a != nullptr;
  };
  switch (want) {
    case Want::Headers:
      if (a)
        o.headers = std::move(a->headers);
      else
        failed();
      break;
    case Want::Piece:
      if (a && a->piece) {
        o.data = std::move(*a->piece);
        a->piece.reset();
        auto* r = std::get_if<Receiving>(&state_);
        if (r && r->paused) {
          // Resume outside any curl callback; curl hands the held-back data over again.
          asio::post(strand_, [self = shared_from_this()] {
            auto* r = std::get_if<Receiving>(&self->state_);
            auto m = self->multi_.lock();
            if (!r || !r->paused || !self->easy_ || !m) return;
            r->paused = false;
            curl_easy_pause(self->easy_->handle, CURLPAUSE_CONT);
          });
        }
      } else if (failure && *failure) {
        failed();
      }
      break;
    case Want::Done:
      if (!a || (failure && *failure)) {
        failed();
      } else {
        o.headers = std::move(a->headers);
        o.data = std::move(a->body);
        o.capped = a->capped;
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

bool Transfer::capped() const {
  const auto* r = std::get_if<Receiving>(&state_);
  return r && r->answer.capped;
}

bool Transfer::answered() const {
  return std::holds_alternative<Receiving>(state_);
}

void Transfer::expireAfter(std::chrono::milliseconds limit, const char* cause) {
  if (!owner_) return;
  deadline_ = Deadline::Expire;
  cause_ = cause;
  owner_->setDeadline(*this, Clock::now() + limit);
}

void Transfer::enterStep(Step s) {
  auto* o = std::get_if<Opening>(&state_);
  if (!o) return;
  o->step = s;
  switch (s) {
    case Step::Start:
      if (owner_) owner_->clearDeadline(*this);
      return;
    case Step::Dial:
      return expireAfter(limits_.dialTimeout, "dial timeout");
    case Step::TLS:
      return expireAfter(limits_.tlsHandshakeTimeout, "TLS handshake timeout");
    case Step::Upload:
      o->lastSent = Clock::now();
      return watchIdle(limits_.bodyIdleTimeout);
    case Step::AwaitHeaders:
      return expireAfter(limits_.responseHeaderTimeout, "timeout awaiting response headers");
  }
}

void Transfer::enterBody(Answer answer) {
  state_ = Receiving{std::move(answer), false, Clock::now()};
  watchIdle(limits_.bodyIdleTimeout);
}

void Transfer::watchIdle(Clock::duration after) {
  if (!owner_) return;
  deadline_ = Deadline::Idle;
  owner_->setDeadline(*this, Clock::now() + after);
}

void Transfer::onDeadline(Multi& m, Clock::time_point now) {
  const Deadline kind = deadline_;
  deadline_ = Deadline::None;
  if (kind == Deadline::Expire) return settle(m, cause_);
  if (kind != Deadline::Idle) return;
  Clock::time_point last;
  const char* cause = "upstream idle timeout";
  if (auto* r = std::get_if<Receiving>(&state_)) {
    // A piece waiting for our reader: the silence is ours, not the upstream's.
    if (r->answer.piece || r->paused) r->lastPiece = now;
    last = r->lastPiece;
  } else if (auto* o = std::get_if<Opening>(&state_); o && o->step == Step::Upload) {
    last = o->lastSent;
    cause = "timeout sending request body";
  } else {
    return;
  }
  const auto limit = Clock::duration(limits_.bodyIdleTimeout);
  const auto idle = now - last;
  if (idle < limit) {
    deadline_ = Deadline::Idle;
    m.setDeadline(*this, last + limit);
    return;
  }
  settle(m, cause);
}

size_t Transfer::onHeader(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Easy*>(self)->transfer;
  if (!t) return 0;
  const size_t len = size * n;
  auto* o = std::get_if<Opening>(&t->state_);
  if (!o) return len;  // trailers
  Headers& block = o->block;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {  // end of one header block
    long code = 0;
    curl_easy_getinfo(t->easy_->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {  // interim answer; the real one follows
      block.clear();
      return len;
    }
    Answer a;
    a.status = static_cast<int>(code);
    a.headers = std::move(block);
    t->enterBody(std::move(a));
    t->notify();
    return len;
  }
  if (line.starts_with("HTTP/")) {
    block.clear();
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // folded continuation
    if (!block.empty()) {
      std::string& v = block.back().value;
      const std::string_view more = trimLine(line);
      if (!v.empty() && !more.empty()) v += ' ';
      v += more;
    }
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  block.push_back(
      {std::string(line.substr(0, colon)), std::string(trimLine(line.substr(colon + 1)))});
  return len;
}

size_t Transfer::onWrite(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Easy*>(self)->transfer;
  if (!t) return 0;
  const size_t len = size * n;
  auto* r = std::get_if<Receiving>(&t->state_);
  if (len == 0 || !r) return 0;  // a body before any headers: refused
  r->lastPiece = Clock::now();
  Answer& a = r->answer;
  if (t->spec_.stream) {
    // One piece in flight: hold the upstream back until the reader took it. The
    // refused data is not kept; curl delivers it again after the resume.
    if (a.piece) {
      r->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    a.piece.emplace(p, len);
    t->notify();
    return len;
  }
  const size_t room = t->spec_.limit - a.body.size();
  if (len <= room) {
    a.body.append(p, len);
    return len;
  }
  // Past the cap: keep what fits and stop the download; not an error.
  a.body.append(p, room);
  a.capped = true;
  return 0;
}

size_t Transfer::onRead(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Easy*>(self)->transfer;
  if (!t) return CURL_READFUNC_ABORT;
  const size_t k = std::min(size * n, t->spec_.body.size() - t->sent_);
  std::memcpy(p, t->spec_.body.data() + t->sent_, k);
  t->sent_ += k;
  if (auto* o = std::get_if<Opening>(&t->state_)) {
    // The whole request is out: from here the upstream has a bounded time to answer.
    if (t->sent_ == t->spec_.body.size()) {
      if (o->step != Step::AwaitHeaders) t->enterStep(Step::AwaitHeaders);
    } else if (k > 0) {
      o->lastSent = Clock::now();
    }
  }
  return k;
}

int Transfer::onSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Easy*>(self)->transfer;
  if (!t) return CURL_SEEKFUNC_FAIL;
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->spec_.body.size())
    return CURL_SEEKFUNC_FAIL;
  t->sent_ = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int Transfer::onPrereq(void* self, char*, char*, int, int) {
  auto* t = static_cast<Easy*>(self)->transfer;
  if (!t) return CURL_PREREQFUNC_ABORT;
  // Connected (or reusing a connection); a request without a body, or with a
  // small one sent along with its headers, counts as sent. A larger body is
  // read out piece by piece, for as long as the upstream keeps taking it.
  const bool sentWhole =
      !t->spec_.post || t->spec_.body.empty() || t->spec_.body.size() <= kInlineBody;
  t->enterStep(sentWhole ? Step::AwaitHeaders : Step::Upload);
  return CURL_PREREQFUNC_OK;
}

CURLcode Transfer::onSslCtx(CURL*, void*, void* self) {
  if (auto* t = static_cast<Easy*>(self)->transfer) t->enterStep(Step::TLS);
  return CURLE_OK;
}

}  // namespace zanto::upstream::detail
