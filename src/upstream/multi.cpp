// libcurl's multi_socket interface on an Asio strand: sockets, the one timer,
// finished transfers. See multi.hpp for threading.

#include "upstream/multi.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>

namespace zanto::upstream::detail {

namespace {

constexpr std::size_t kMaxIdleEasy = 64;

}  // namespace

struct Multi::Sock {
  Sock(const Strand& strand, int fd, curl_socket_t curl, bool dup)
      : sd(strand, fd), curlFd(curl), foreign(dup) {}
  asio::posix::stream_descriptor sd;
  curl_socket_t curlFd;  // the number curl knows it by
  bool foreign;          // a duplicate of one of curl's own descriptors, ours to close
  int want = 0;          // CURL_POLL_* bits
  bool readPending = false;
  bool writePending = false;
  bool kickPending = false;
  bool closed = false;
};

Multi::Multi(asio::io_context& ioc, const ClientOptions& options, ProxyConfig proxy)
    : strand_(asio::make_strand(ioc)),
      options_(options),
      proxy_(std::move(proxy)),
      timer_(strand_) {
  multi_ = curl_multi_init();
  if (!multi_) throw std::runtime_error("curl_multi_init failed");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(options_.maxIdleConns));
}

Multi::~Multi() {
  if (multi_) teardown(false);
}

void Multi::shutdown() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->multi_) self->teardown(true);
  });
}

void Multi::teardown(bool notify) {
  closed_ = true;
  auto running = active_;
  for (auto& [easy, t] : running) t->settle(*this, "upstream client closed", notify);
  // Closes the pooled connections through onCloseSocket.
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  for (auto& [fd, s] : socks_) closeSock(s);
  socks_.clear();
  for (auto& idle : idle_) idle.clear();
  timer_.cancel();
}

void Multi::start(const std::shared_ptr<Transfer>& t) {
  auto refuse = [&](std::string cause) { t->settle(*this, std::move(cause)); };
  if (closed_) return refuse("upstream client closed");
  std::unique_ptr<Easy> e;
  auto& idle = idle_[t->spec_.stream ? 1 : 0];
  if (!idle.empty()) {
    e = std::move(idle.back());
    idle.pop_back();
  } else {
    e = newEasy(t->spec_.stream);
  }
  if (!e) return refuse("out of memory");
  CURL* handle = e->handle;
  e->transfer = t.get();
  t->easy_ = std::move(e);
  t->owner_ = this;
  configure(*t);
  if (CURLMcode mc = curl_multi_add_handle(multi_, handle); mc != CURLM_OK) {
    t->easy_.reset();
    t->owner_ = nullptr;
    return refuse(curl_multi_strerror(mc));
  }
  active_.emplace(handle, t);
}

std::unique_ptr<Easy> Multi::newEasy(bool stream) {
  auto e = std::make_unique<Easy>();
  e->handle = curl_easy_init();
  if (!e->handle) return nullptr;
  e->stream = stream;
  CURL* h = e->handle;
  // Set before the first transfer, which allocates the buffer at this size.
  if (stream) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kStreamBuffer);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // "" keeps curl off the environment
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Our own deadlines bound the dial and TLS phases separately; this also covers DNS.
  curl_easy_setopt(
      h, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>((options_.dialTimeout + options_.tlsHandshakeTimeout).count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepAlive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepAlive.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idleConnTimeout.count()));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, e->errbuf);
  Easy* self = e.get();
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, self);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, self);
  // Used only for bodies too large to hand over whole (no POSTFIELDS).
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::onRead);
  curl_easy_setopt(h, CURLOPT_READDATA, self);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, self);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Multi::onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, self);
  // Connections outlive transfers in the pool, so closing reports to the Multi.
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Multi::onCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslCtx);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, self);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, self);
  return e;
}

// What differs between requests; everything else was set when the handle was made.
void Multi::configure(Transfer& t) {
  Easy& e = *t.easy_;
  CURL* h = e.handle;
  const RequestSpec& s = t.spec_;
  e.errbuf[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headerList_);
  if (s.proxy != e.proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, s.proxy.c_str());
    e.proxy = s.proxy;
  }
  if (s.post) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body.size()));
    // Small bodies go out with the headers in one write (curl reads them in
    // place; the transfer owns them until it ends); larger ones are read out.
    // Either also makes the request a POST.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, s.body.size() <= kInlineBody ? s.body.data() : nullptr);
    e.get = false;
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    e.get = true;
  }
}

void Multi::detach(Transfer& t) {
  clearDeadline(t);
  if (!t.easy_) return;
  std::unique_ptr<Easy> e = std::move(t.easy_);
  t.owner_ = nullptr;
  std::shared_ptr<Transfer> hold;  // released only after we are done with t
  if (auto it = active_.find(e->handle); it != active_.end()) {
    hold = std::move(it->second);
    active_.erase(it);
  }
  if (multi_) curl_multi_remove_handle(multi_, e->handle);
  e->transfer = nullptr;
  // The next request sets only what differs (no reset: its options stay).
  curl_easy_setopt(e->handle, CURLOPT_HTTPHEADER, nullptr);
  // No more handles kept than connections: a handle opened for a burst keeps few.
  const auto keep =
      std::min(kMaxIdleEasy, static_cast<std::size_t>(std::max(options_.maxIdleConns, 1)));
  auto& idle = idle_[e->stream ? 1 : 0];
  if (idle.size() < keep && !closed_) idle.push_back(std::move(e));
}

void Multi::finish(Transfer& t, CURLcode rc) {
  const bool cleanEnd = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.capped());
  std::optional<std::string> failure;
  if (!cleanEnd)
    failure = t.easy_ && t.easy_->errbuf[0] ? std::string(t.easy_->errbuf) : curl_easy_strerror(rc);
  else if (!t.answered())
    failure = "empty response from upstream";
  t.settle(*this, std::move(failure));
}

void Multi::action(curl_socket_t fd, int events) {
  if (!multi_) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  checkDone();
}

void Multi::checkDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* e = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    auto it = active_.find(e);
    if (it == active_.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    finish(*t, rc);
  }
}

void Multi::waitOn(const SockPtr& s, bool read) {
  (read ? s->readPending : s->writePending) = true;
  s->sd.async_wait(
      read ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
      [w = weak_from_this(), s, read](boost::system::error_code ec) {
        (read ? s->readPending : s->writePending) = false;
        auto m = w.lock();
        if (!m || ec || s->closed) return;
        if (s->want & (read ? CURL_POLL_IN : CURL_POLL_OUT)) {
          // Waiting again before curl reads (or writes): a readiness edge
          // during or after its work is then reported, so no look of our own
          // is needed afterwards. What curl leaves behind on purpose (a paused
          // transfer, a read cut short) it comes back for through its timer.
          m->waitOn(s, read);
          m->action(s->curlFd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        }
        m->watch(s);
      });
}

void Multi::watch(const SockPtr& s) {
  if (s->closed || closed_ || s->want == 0) return;
  short fresh = 0;
  if ((s->want & CURL_POLL_IN) && !s->readPending) {
    waitOn(s, true);
    fresh |= POLLIN;
  }
  if ((s->want & CURL_POLL_OUT) && !s->writePending) {
    waitOn(s, false);
    fresh |= POLLOUT;
  }
  if (fresh == 0 || s->kickPending) return;
  // The reactor reports readiness edges only; a socket that was already ready
  // before a new wait began (data curl left unread, a send buffer with room)
  // would never be reported, so look once ourselves. A wait that was already
  // pending has seen every edge since.
  pollfd p{};
  p.fd = s->sd.native_handle();
  p.events = fresh;
  if (::poll(&p, 1, 0) <= 0 || p.revents == 0) return;
  s->kickPending = true;
  asio::post(strand_, [w = weak_from_this(), s] {
    s->kickPending = false;
    auto m = w.lock();
    if (!m || s->closed || s->want == 0) return;
    m->action(s->curlFd, 0);  // 0: curl checks the socket itself
    m->watch(s);
  });
}

void Multi::closeSock(const SockPtr& s) {
  s->closed = true;
  s->want = 0;
  boost::system::error_code ec;
  s->sd.close(ec);  // cancels pending waits; closes the descriptor exactly once
}

int Multi::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* m = static_cast<Multi*>(self);
  auto it = m->socks_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == m->socks_.end()) return 0;
    SockPtr s = it->second;
    s->want = 0;
    if (s->foreign) {
      m->socks_.erase(it);
      m->closeSock(s);
    }
    return 0;  // our own sockets stay until curl closes them
  }
  SockPtr s;
  if (it != m->socks_.end()) {
    s = it->second;
  } else {
    if (m->closed_) return 0;
    // A descriptor curl opened itself (resolver, wake-up pair): watch a duplicate
    // so that closing ours never closes curl's.
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return -1;
    try {
      s = std::make_shared<Sock>(m->strand_, dup, fd, true);
    } catch (...) {
      ::close(dup);
      return -1;
    }
    m->socks_.emplace(fd, s);
  }
  s->want = what;
  m->watch(s);
  return 0;
}

int Multi::onTimer(CURLM*, long ms, void* self) {
  auto* m = static_cast<Multi*>(self);
  // A new value replaces the old one: curl names its earliest timeout.
  m->kickWanted_ = false;
  m->curlDue_.reset();
  if (ms < 0 || m->closed_) return 0;  // a wait still pending fires and finds nothing due
  if (ms == 0) {
    m->kickWanted_ = true;
    if (m->kickPosted_) return 0;
    m->kickPosted_ = true;
    asio::post(m->strand_, [w = m->weak_from_this()] {
      auto mm = w.lock();
      if (!mm) return;
      mm->kickPosted_ = false;
      if (!mm->kickWanted_) return;
      mm->kickWanted_ = false;
      mm->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  m->curlDue_ = Clock::now() + std::chrono::milliseconds(ms);
  m->schedule();
  return 0;
}

void Multi::setDeadline(Transfer& t, Clock::time_point due) {
  if (t.dueHook_.is_linked()) deadlines_.erase(deadlines_.iterator_to(t));
  t.due_ = due;
  deadlines_.insert(t);
  if (!timerPending_ || due < armedAt_) schedule();
}

void Multi::clearDeadline(Transfer& t) {
  if (t.dueHook_.is_linked()) deadlines_.erase(deadlines_.iterator_to(t));
  t.deadline_ = Transfer::Deadline::None;
}

void Multi::schedule() {
  if (closed_) return;
  std::optional<Clock::time_point> next = curlDue_;
  if (!deadlines_.empty() && (!next || deadlines_.begin()->due_ < *next))
    next = deadlines_.begin()->due_;
  if (!next || (timerPending_ && armedAt_ <= *next)) return;
  timerPending_ = true;
  armedAt_ = *next;
  ++timerGen_;
  timer_.expires_at(*next);
  timer_.async_wait([w = weak_from_this(), gen = timerGen_](boost::system::error_code) {
    auto m = w.lock();
    if (!m || m->timerGen_ != gen) return;  // replaced by an earlier one
    m->timerPending_ = false;
    m->onWake();
  });
}

void Multi::onWake() {
  if (closed_) return;
  const auto now = Clock::now();
  if (curlDue_ && *curlDue_ <= now) {
    curlDue_.reset();
    action(CURL_SOCKET_TIMEOUT, 0);
  }
  while (!deadlines_.empty() && deadlines_.begin()->due_ <= now) {
    Transfer& t = *deadlines_.begin();
    deadlines_.erase(deadlines_.begin());
    auto hold = t.shared_from_this();
    t.onDeadline(*this, now);
  }
  schedule();
}

curl_socket_t Multi::onOpenSocket(void* easy, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Easy*>(easy)->transfer;
  // Curl opens sockets only inside a socket action, run by the Multi itself.
  Multi* m = t ? t->owner_ : nullptr;
  if (!m || m->closed_) return CURL_SOCKET_BAD;
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (auto it = m->socks_.find(fd); it != m->socks_.end()) {
    // A duplicate still filed under a number curl has since closed and reused.
    SockPtr old = it->second;
    m->socks_.erase(it);
    m->closeSock(old);
  }
  try {
    m->socks_.emplace(fd, std::make_shared<Sock>(m->strand_, fd, fd, false));
  } catch (...) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  if (auto* o = std::get_if<Transfer::Opening>(&t->state_); o && o->step == Transfer::Step::Start)
    t->enterStep(Transfer::Step::Dial);
  return fd;
}

int Multi::onCloseSocket(void* self, curl_socket_t fd) {
  auto* m = static_cast<Multi*>(self);
  auto it = m->socks_.find(fd);
  if (it == m->socks_.end()) return ::close(fd);
  SockPtr s = it->second;
  m->socks_.erase(it);
  m->closeSock(s);
  if (s->foreign) return ::close(fd);  // closeSock closed only our duplicate
  return 0;
}

}  // namespace zanto::upstream::detail
