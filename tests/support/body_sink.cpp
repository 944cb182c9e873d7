/*
 * Runs a loopback HTTP upstream that reads each request's head and asks the test's pace callback
 * how to take the body: leave it unread, read it in paced chunks, or read it at once. A body read
 * to its end is answered with a chat completion. The constructor binds an ephemeral port and
 * starts an acceptor thread, which gives each connection its own serve thread and records every fd
 * and thread under mu_. stop, also run by the destructor, sets stopping_, shuts the sockets down
 * and wakes cv_ so blocked reads and waits end, then joins all threads before closing the
 * descriptors.
 */
#include "support/body_sink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "support/fake_upstream.hpp"

namespace zanto::testing {

namespace {

// Small receive buffers, so a body that is not read stalls its sender early.
constexpr int kReceiveBuffer = 64 << 10;

// Zero when the header is absent, so such a request is answered without reading any body; matching
// on the lowered copy makes the header name case-insensitive.
std::size_t contentLength(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of "\r\ncontent-length:" (2 + 15), so strtoull starts just after the colon
  // and skips the spaces before the digits.
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

// MSG_NOSIGNAL makes a closed peer show up as a failed send rather than a SIGPIPE; any short or
// failed send returns false.
bool sendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

BodySink::BodySink(std::function<BodyPace(const std::string&)> pace) : pace_(std::move(pace)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  // sin_port stays zero, so bind takes a free port, and getsockname reads back which one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("listen failed");
  }
  port_ = ntohs(a.sin_port);
  // Started last, once port_ and listenFd_ are set, because the thread reads them at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

BodySink::~BodySink() {
  stop();
}

void BodySink::stop() {
  {
    std::lock_guard lk(mu_);
    // A second call, such as the destructor after an explicit stop, returns here.
    if (stopping_) return;
    stopping_ = true;
    // Shutting each connection down makes a serve thread blocked in recv return at once.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  // The acceptor is joined before threads_ is walked; once stopping_ is set it adds no thread, so
  // the loop below sees the full list.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listenFd_);
  // Closed only after every serve thread has ended, so no thread can still use a number the kernel
  // hands out again.
  for (int fd : fds_) ::close(fd);
}

void BodySink::acceptLoop() {
  for (;;) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms timeout wakes the loop to check stopping_ even when no connection arrives.
    if (::poll(&p, 1, 100) < 0) return;
    // Holding mu_ across the check, accept and push lets stop see every fd and thread.
    std::lock_guard lk(mu_);
    if (stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void BodySink::serve(int fd) {
  std::string head;
  char buf[4096];
  // The head only, byte by byte, so that not one byte of the body is taken.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, buf, 1, 0) != 1) return;
    head.push_back(buf[0]);
  }
  // The pace callback runs on this serve thread, once per request.
  const BodyPace pace = pace_(head);
  // The body stays in the small socket buffers until stop wakes this wait.
  if (pace.never) {
    ++stalled_;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopping_; });
    return;
  }
  // At least one byte: a zero chunk would make want zero, so left would never shrink and the loop
  // would never end.
  std::vector<char> chunk(std::max<std::size_t>(pace.chunk, 1));
  // With a 3 MiB body and the default 1 MiB chunk, three chunks are read, each followed by a
  // pause, the last one included.
  for (std::size_t left = contentLength(head); left > 0;) {
    std::size_t got = 0;
    const std::size_t want = std::min(left, chunk.size());
    while (got < want) {
      const ssize_t n = ::recv(fd, chunk.data() + got, want - got, 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    left -= got;
    std::unique_lock lk(mu_);
    // True only when stopping_ became set, which ends the request without an answer.
    if (cv_.wait_for(lk, pace.pause, [&] { return stopping_; })) return;
  }
  const std::string body = chatCompletionJSON("gpt-upstream", "took it all");
  // Counted before it is sent: the client may read the answer before this
  // thread runs again.
  ++answered_;
  // A failed send takes back the count made above, so answered() counts only answers that went
  // out.
  if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body))
    --answered_;
}

}  // namespace zanto::testing
