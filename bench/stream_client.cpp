// bench-streams: opens many concurrent streaming chat requests on one epoll
// thread, reads every answer to its end and reports how many completed, how
// many failed and why, and the time to the first byte and the first event.
//
//   bench-streams --port P [--host 127.0.0.1] [--path /v1/chat/completions]
//                 [--key KEY] --body JSON [--streams N] [--concurrency C]
//                 [--ramp PER_SECOND] [--timeout SECONDS]
//
// A stream counts as complete when the status is 200, the body ended where
// its framing says (last chunk, Content-Length, or the peer's close for an
// unframed body) and the body carried "data: [DONE]". One request per
// connection (Connection: close), so every stream is a fresh connection to
// the server, like a new client would open.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/v1/chat/completions";
  std::string key;
  std::string body;
  long streams = 1;
  long concurrency = 0;  // 0: all at once
  double ramp = 2000;    // connections opened per second
  double timeout = 300;  // whole run
};

enum class Outcome { Pending, Complete, ConnectError, Status, Truncated, NoDone, Timeout };

struct Conn {
  int fd = -1;
  Clock::time_point start;
  double ttfbMs = -1;
  double firstEventMs = -1;
  std::string request;
  size_t sent = 0;
  bool connected = false;
  // Response parsing.
  std::string head;
  bool headDone = false;
  int status = 0;
  bool chunked = false;
  long long contentLength = -1;
  long long bodyRead = 0;
  // Chunked decoding: size line being read, or bytes left in the chunk.
  std::string sizeLine;
  long long chunkLeft = 0;
  int chunkState = 0;  // 0 size line, 1 data, 2 CRLF after data, 3 trailers
  bool lastChunk = false;
  std::string trailerLine;
  // "[DONE]" may be split across reads: keep the last few body bytes.
  std::string tail;
  bool sawDone = false;
  Outcome outcome = Outcome::Pending;
};

[[noreturn]] void usage(const char* msg) {
  std::fprintf(stderr, "bench-streams: %s\n", msg);
  std::fprintf(stderr,
               "usage: bench-streams --port P --body JSON [--host H] [--path P] [--key K]\n"
               "       [--streams N] [--concurrency C] [--ramp PER_SECOND] [--timeout S]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + a).c_str());
    std::string v = argv[++i];
    if (a == "--host")
      o.host = v;
    else if (a == "--port")
      o.port = std::atoi(v.c_str());
    else if (a == "--path")
      o.path = v;
    else if (a == "--key")
      o.key = v;
    else if (a == "--body")
      o.body = v;
    else if (a == "--streams")
      o.streams = std::atol(v.c_str());
    else if (a == "--concurrency")
      o.concurrency = std::atol(v.c_str());
    else if (a == "--ramp")
      o.ramp = std::atof(v.c_str());
    else if (a == "--timeout")
      o.timeout = std::atof(v.c_str());
    else
      usage(("unknown flag " + a).c_str());
  }
  if (o.port <= 0 || o.port > 65535) usage("--port is required");
  if (o.body.empty()) usage("--body is required");
  if (o.streams < 1) usage("--streams must be at least 1");
  if (o.concurrency <= 0 || o.concurrency > o.streams) o.concurrency = o.streams;
  if (o.ramp <= 0) o.ramp = 1e9;
  return o;
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool iequalsPrefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Parses the status line and the two framing headers.
void parseHead(Conn& c) {
  std::string_view h = c.head;
  size_t eol = h.find("\r\n");
  std::string_view statusLine = h.substr(0, eol);
  size_t sp = statusLine.find(' ');
  if (sp != std::string_view::npos)
    c.status = std::atoi(std::string(statusLine.substr(sp + 1, 3)).c_str());
  size_t pos = eol + 2;
  while (pos < h.size()) {
    size_t next = h.find("\r\n", pos);
    if (next == std::string_view::npos) next = h.size();
    std::string_view line = h.substr(pos, next - pos);
    if (iequalsPrefix(line, "content-length:")) {
      c.contentLength = std::atoll(std::string(line.substr(15)).c_str());
    } else if (iequalsPrefix(line, "transfer-encoding:")) {
      if (lower(line.substr(18)).find("chunked") != std::string::npos) c.chunked = true;
    }
    pos = next + 2;
  }
  if (c.chunked) c.contentLength = -1;
}

void onBody(Conn& c, std::string_view data) {
  if (data.empty()) return;
  if (c.firstEventMs < 0) c.firstEventMs = msSince(c.start);
  c.bodyRead += static_cast<long long>(data.size());
  if (c.sawDone) return;
  c.tail.append(data);
  if (c.tail.find("[DONE]") != std::string::npos) {
    c.sawDone = true;
    c.tail.clear();
  } else if (c.tail.size() > 16) {
    c.tail.erase(0, c.tail.size() - 16);
  }
}

// Feeds bytes of a chunked body; returns false on a framing error.
bool feedChunked(Conn& c, std::string_view data) {
  size_t i = 0;
  while (i < data.size() && !c.lastChunk) {
    if (c.chunkState == 0) {
      size_t nl = data.find('\n', i);
      if (nl == std::string_view::npos) {
        c.sizeLine.append(data.substr(i));
        return c.sizeLine.size() < 1024;
      }
      c.sizeLine.append(data.substr(i, nl - i));
      i = nl + 1;
      char* end = nullptr;
      long long n = std::strtoll(c.sizeLine.c_str(), &end, 16);
      if (end == c.sizeLine.c_str() || n < 0) return false;
      c.sizeLine.clear();
      if (n == 0) {
        c.chunkState = 3;
        continue;
      }
      c.chunkLeft = n;
      c.chunkState = 1;
    } else if (c.chunkState == 1) {
      size_t take = std::min<size_t>(static_cast<size_t>(c.chunkLeft), data.size() - i);
      onBody(c, data.substr(i, take));
      i += take;
      c.chunkLeft -= static_cast<long long>(take);
      if (c.chunkLeft == 0) c.chunkState = 2;
    } else if (c.chunkState == 2) {
      size_t nl = data.find('\n', i);
      if (nl == std::string_view::npos) return true;
      i = nl + 1;
      c.chunkState = 0;
    } else {
      // Trailers end with an empty line.
      size_t nl = data.find('\n', i);
      if (nl == std::string_view::npos) {
        c.trailerLine.append(data.substr(i));
        return true;
      }
      c.trailerLine.append(data.substr(i, nl - i));
      i = nl + 1;
      if (c.trailerLine.empty() || c.trailerLine == "\r") c.lastChunk = true;
      c.trailerLine.clear();
    }
  }
  return true;
}

// Handles received bytes; true when the response is finished (either way).
bool onData(Conn& c, std::string_view data) {
  if (c.ttfbMs < 0) c.ttfbMs = msSince(c.start);
  if (!c.headDone) {
    c.head.append(data);
    size_t end = c.head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.head.size() > (1 << 20)) {
        c.outcome = Outcome::Truncated;
        return true;
      }
      return false;
    }
    std::string rest = c.head.substr(end + 4);
    c.head.resize(end + 2);
    c.headDone = true;
    parseHead(c);
    data = rest;
    if (c.chunked) {
      if (!feedChunked(c, data)) {
        c.outcome = Outcome::Truncated;
        return true;
      }
    } else {
      onBody(c, data);
    }
  } else if (c.chunked) {
    if (!feedChunked(c, data)) {
      c.outcome = Outcome::Truncated;
      return true;
    }
  } else {
    onBody(c, data);
  }
  bool ended = c.chunked ? c.lastChunk : (c.contentLength >= 0 && c.bodyRead >= c.contentLength);
  if (!ended) return false;
  if (c.status != 200)
    c.outcome = Outcome::Status;
  else
    c.outcome = c.sawDone ? Outcome::Complete : Outcome::NoDone;
  return true;
}

// The peer closed the connection.
void onEof(Conn& c) {
  if (!c.headDone) {
    c.outcome = c.connected ? Outcome::Truncated : Outcome::ConnectError;
  } else if (c.status != 200) {
    c.outcome = Outcome::Status;
  } else if (c.chunked || c.contentLength >= 0) {
    c.outcome = Outcome::Truncated;  // framing said more was coming
  } else {
    c.outcome = c.sawDone ? Outcome::Complete : Outcome::NoDone;
  }
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t idx = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  raiseFileLimit();

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1)
    usage("--host must be an IPv4 address");

  std::string request = "POST " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" +
                        std::to_string(o.port) +
                        "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\n";
  if (!o.key.empty()) request += "Authorization: Bearer " + o.key + "\r\n";
  request += "Content-Length: " + std::to_string(o.body.size()) + "\r\nConnection: close\r\n\r\n";
  request += o.body;

  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    std::perror("epoll_create1");
    return 1;
  }

  std::vector<std::unique_ptr<Conn>> conns;
  conns.reserve(static_cast<size_t>(o.streams));
  long opened = 0, active = 0, done = 0, peakActive = 0;
  long counts[7] = {0, 0, 0, 0, 0, 0, 0};
  std::vector<double> ttfb, firstEvent;
  long long totalBytes = 0;
  const auto runStart = Clock::now();
  const auto deadline = runStart + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(o.timeout));

  auto finish = [&](Conn* c) {
    if (c->fd >= 0) {
      epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
      close(c->fd);
      c->fd = -1;
    }
    counts[static_cast<int>(c->outcome)]++;
    if (c->outcome == Outcome::Complete) {
      ttfb.push_back(c->ttfbMs);
      firstEvent.push_back(c->firstEventMs);
    }
    totalBytes += c->bodyRead;
    c->request.clear();
    c->request.shrink_to_fit();
    c->head.clear();
    c->head.shrink_to_fit();
    --active;
    ++done;
  };

  auto openOne = [&]() {
    auto c = std::make_unique<Conn>();
    c->start = Clock::now();
    c->request = request;
    Conn* raw = c.get();
    conns.push_back(std::move(c));
    ++opened;
    ++active;
    peakActive = std::max(peakActive, active);
    raw->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (raw->fd < 0) {
      raw->outcome = Outcome::ConnectError;
      finish(raw);
      return;
    }
    int one = 1;
    setsockopt(raw->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = connect(raw->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc < 0 && errno != EINPROGRESS) {
      raw->outcome = Outcome::ConnectError;
      finish(raw);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.ptr = raw;
    epoll_ctl(ep, EPOLL_CTL_ADD, raw->fd, &ev);
  };

  std::vector<epoll_event> events(1024);
  std::vector<char> buf(64 * 1024);
  while (done < o.streams) {
    auto now = Clock::now();
    if (now >= deadline) break;
    double elapsed = std::chrono::duration<double>(now - runStart).count();
    long allowed = std::min<long>(o.streams, static_cast<long>(o.ramp * elapsed) + 1);
    while (opened < allowed && active < o.concurrency) openOne();

    int waitMs = (opened < o.streams && active < o.concurrency) ? 1 : 100;
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("epoll_wait");
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      Conn* c = static_cast<Conn*>(events[i].data.ptr);
      if (c->fd < 0) continue;
      uint32_t e = events[i].events;
      if (!c->connected && (e & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          c->outcome = Outcome::ConnectError;
          finish(c);
          continue;
        }
        c->connected = true;
      }
      if (c->connected && c->sent < c->request.size() && (e & EPOLLOUT)) {
        ssize_t w =
            send(c->fd, c->request.data() + c->sent, c->request.size() - c->sent, MSG_NOSIGNAL);
        if (w > 0)
          c->sent += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          c->outcome = Outcome::Truncated;
          finish(c);
          continue;
        }
        if (c->sent == c->request.size()) {
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.ptr = c;
          epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
        }
      }
      if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        bool finished = false;
        for (;;) {
          ssize_t r = recv(c->fd, buf.data(), buf.size(), 0);
          if (r > 0) {
            if (onData(*c, std::string_view(buf.data(), static_cast<size_t>(r)))) {
              finished = true;
              break;
            }
            continue;
          }
          if (r == 0) {
            onEof(*c);
            finished = true;
          } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            if (!c->connected)
              c->outcome = Outcome::ConnectError;
            else
              onEof(*c);
            finished = true;
          }
          break;
        }
        if (finished) finish(c);
      }
    }
  }
  // Whatever is still open at the deadline timed out.
  for (auto& c : conns) {
    if (c->fd >= 0) {
      c->outcome = Outcome::Timeout;
      finish(c.get());
    }
  }
  long notStarted = o.streams - opened;
  double elapsed = std::chrono::duration<double>(Clock::now() - runStart).count();
  long errors = o.streams - counts[static_cast<int>(Outcome::Complete)];
  std::printf(
      "stream-result streams=%ld completed=%ld errors=%ld err_connect=%ld err_status=%ld "
      "err_truncated=%ld err_no_done=%ld err_timeout=%ld not_started=%ld peak_open=%ld "
      "ttfb_p50_ms=%.3f ttfb_p99_ms=%.3f first_event_p50_ms=%.3f first_event_p99_ms=%.3f "
      "elapsed_s=%.2f body_bytes=%lld\n",
      o.streams, counts[static_cast<int>(Outcome::Complete)], errors,
      counts[static_cast<int>(Outcome::ConnectError)], counts[static_cast<int>(Outcome::Status)],
      counts[static_cast<int>(Outcome::Truncated)], counts[static_cast<int>(Outcome::NoDone)],
      counts[static_cast<int>(Outcome::Timeout)], notStarted, peakActive, percentile(ttfb, 50),
      percentile(ttfb, 99), percentile(firstEvent, 50), percentile(firstEvent, 99), elapsed,
      totalBytes);
  close(ep);
  return 0;
}
