// bench-count: sends a fixed number of requests over C keep-alive
// connections (one thread each, each taking the next request as soon as its
// answer has ended) and reports req/s and latency percentiles; or, with
// --cold-start, polls until the first 200 and reports how long after a given
// moment that came. wrk runs for a duration; this runs for a count, as the
// six-workload table asks.
//
//   bench-count --port P [--host 127.0.0.1] --path PATH [--key KEY]
//               --format chat|responses|messages --model M [--stream]
//               [--requests N] [--connections C] [--tag T] [--timeout S]
//               [--cold-start EPOCH_US]
//
// Bodies differ by a counter (and the tag), so the gateway's cache always
// misses. An answer counts as ok with status 200 and a body that ended where
// its framing says; a streamed one must also carry its format's last event.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path;
  std::string key;
  std::string format = "chat";
  std::string model;
  bool stream = false;
  long requests = 8000;
  int connections = 10;
  std::string tag = "count";
  double timeout = 30;       // one answer
  long long coldSince = -1;  // --cold-start: wall clock in µs
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "bench-count: %s\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--host")
      o.host = next();
    else if (a == "--port")
      o.port = std::atoi(next().c_str());
    else if (a == "--path")
      o.path = next();
    else if (a == "--key")
      o.key = next();
    else if (a == "--format")
      o.format = next();
    else if (a == "--model")
      o.model = next();
    else if (a == "--stream")
      o.stream = true;
    else if (a == "--requests")
      o.requests = std::atol(next().c_str());
    else if (a == "--connections")
      o.connections = std::atoi(next().c_str());
    else if (a == "--tag")
      o.tag = next();
    else if (a == "--timeout")
      o.timeout = std::atof(next().c_str());
    else if (a == "--cold-start")
      o.coldSince = std::atoll(next().c_str());
    else
      usage(("unknown argument " + a).c_str());
  }
  if (o.port <= 0 || o.path.empty() || o.model.empty())
    usage("--port, --path and --model are required");
  if (o.format != "chat" && o.format != "responses" && o.format != "messages")
    usage("unknown --format");
  if (o.requests < 1 || o.connections < 1) usage("--requests and --connections must be positive");
  return o;
}

// The request of one ticket: the same system prompt and question in each
// format, as the wrk script sends them.
std::string requestBytes(const Options& o, const std::string& ticket) {
  const std::string system = "You are a concise assistant for a support team.";
  const std::string ask =
      "Summarise ticket " + ticket +
      " in one sentence: the invoice export failed twice overnight and succeeded "
      "after the storage quota was raised.";
  const std::string stream = o.stream ? R"(,"stream":true)" : "";
  std::string body;
  if (o.format == "messages") {
    body = R"({"model":")" + o.model + R"(","max_tokens":128,"system":[{"type":"text","text":")" +
           system + R"("}],"messages":[{"role":"user","content":")" + ask +
           R"("}],"temperature":0.2)" + stream + "}";
  } else if (o.format == "responses") {
    body = R"({"model":")" + o.model + R"(","instructions":")" + system +
           R"(","input":[{"role":"user","content":")" + ask +
           R"("}],"temperature":0.2,"max_output_tokens":128)" + stream + "}";
  } else {
    body = R"({"model":")" + o.model + R"(","messages":[{"role":"system","content":")" + system +
           R"("},{"role":"user","content":")" + ask + R"("}],"temperature":0.2,"max_tokens":128)" +
           stream + "}";
  }
  std::string r = "POST " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                  "\r\nContent-Type: application/json\r\n";
  if (!o.key.empty()) r += "Authorization: Bearer " + o.key + "\r\n";
  if (o.format == "messages") r += "anthropic-version: 2023-06-01\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

// The last event of a complete stream in each format.
std::string_view streamEnd(const Options& o) {
  if (o.format == "messages") return "message_stop";
  if (o.format == "responses") return "response.completed";
  return "data: [DONE]";
}

int connectTo(const Options& o) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(o.timeout);
  tv.tv_usec = static_cast<suseconds_t>((o.timeout - static_cast<double>(tv.tv_sec)) * 1e6);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

enum class Got { Ok, Status, Incomplete, ReadError };

// Reads one answer from a kept-alive connection. `buf` carries bytes past
// the end of one answer into the next (there are none: one request at a time).
struct Reader {
  explicit Reader(int f) : fd(f) {}
  int fd;
  std::string buf;
  size_t pos = 0;

  bool fill() {
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }
  // A line ending in CRLF, without it.
  bool line(std::string& out) {
    for (;;) {
      size_t e = buf.find("\r\n", pos);
      if (e != std::string::npos) {
        out.assign(buf, pos, e - pos);
        pos = e + 2;
        return true;
      }
      if (!fill()) return false;
    }
  }
  bool take(size_t n, std::string* into) {
    while (buf.size() - pos < n)
      if (!fill()) return false;
    if (into) into->append(buf, pos, n);
    pos += n;
    return true;
  }
};

bool iprefix(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  return true;
}

// Reads status line, headers and body; `close` is set when the server
// will close the connection after it.
Got readAnswer(Reader& r, std::string_view endMark, bool& close) {
  std::string l;
  if (!r.line(l)) return Got::ReadError;
  if (l.size() < 12 || l.compare(0, 5, "HTTP/") != 0) return Got::ReadError;
  int status = std::atoi(l.c_str() + 9);
  long long length = -1;
  bool chunked = false;
  close = false;
  for (;;) {
    if (!r.line(l)) return Got::ReadError;
    if (l.empty()) break;
    if (iprefix(l, "content-length:")) length = std::atoll(l.c_str() + 15);
    if (iprefix(l, "transfer-encoding:") && l.find("chunked") != std::string::npos) chunked = true;
    if (iprefix(l, "connection:") && l.find("close") != std::string::npos) close = true;
  }
  std::string body;
  if (chunked) {
    for (;;) {
      if (!r.line(l)) return Got::ReadError;
      long long n = std::strtoll(l.c_str(), nullptr, 16);
      if (n == 0) {
        while (r.line(l) && !l.empty()) {
        }
        break;
      }
      if (!r.take(static_cast<size_t>(n), &body) || !r.take(2, nullptr)) return Got::ReadError;
    }
  } else if (length >= 0) {
    if (!r.take(static_cast<size_t>(length), &body)) return Got::ReadError;
  } else {
    return Got::ReadError;  // unframed: every answer here is framed
  }
  if (status != 200) return Got::Status;
  if (!endMark.empty() && body.find(endMark) == std::string::npos) return Got::Incomplete;
  return Got::Ok;
}

long long wallUs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Polls with fresh connections until a request is answered 200.
int coldStart(const Options& o) {
  std::string req = requestBytes(o, o.tag + "-cold");
  std::string_view endMark = o.stream ? streamEnd(o) : std::string_view{};
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    int fd = connectTo(o);
    if (fd >= 0) {
      Reader r(fd);
      bool close = false;
      bool ok = sendAll(fd, req) && readAnswer(r, endMark, close) == Got::Ok;
      ::close(fd);
      if (ok) {
        std::printf("cold-result cold_ms=%.1f\n",
                    static_cast<double>(wallUs() - o.coldSince) / 1000.0);
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fprintf(stderr, "bench-count: no 200 within 60 s\n");
  return 1;
}

struct Counts {
  long ok = 0, status = 0, incomplete = 0, readErr = 0, connectErr = 0;
  std::vector<uint32_t> latUs;
};

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (o.coldSince >= 0) return coldStart(o);

  std::string_view endMark = o.stream ? streamEnd(o) : std::string_view{};
  std::atomic<long> next{0};
  std::vector<Counts> counts(static_cast<size_t>(o.connections));
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < o.connections; ++c) {
    threads.emplace_back([&, c] {
      Counts& k = counts[static_cast<size_t>(c)];
      k.latUs.reserve(static_cast<size_t>(o.requests / o.connections + 16));
      int fd = -1;
      Reader r(-1);
      for (long i; (i = next.fetch_add(1)) < o.requests;) {
        std::string req = requestBytes(o, o.tag + "-" + std::to_string(i));
        auto start = Clock::now();
        if (fd < 0) {
          fd = connectTo(o);
          if (fd < 0) {
            ++k.connectErr;
            continue;
          }
          r = Reader(fd);
        }
        bool close = false;
        Got g = sendAll(fd, req) ? readAnswer(r, endMark, close) : Got::ReadError;
        k.latUs.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
        switch (g) {
          case Got::Ok:
            ++k.ok;
            break;
          case Got::Status:
            ++k.status;
            break;
          case Got::Incomplete:
            ++k.incomplete;
            break;
          case Got::ReadError:
            ++k.readErr;
            close = true;
            break;
        }
        if (close) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  Counts all;
  for (auto& k : counts) {
    all.ok += k.ok;
    all.status += k.status;
    all.incomplete += k.incomplete;
    all.readErr += k.readErr;
    all.connectErr += k.connectErr;
    all.latUs.insert(all.latUs.end(), k.latUs.begin(), k.latUs.end());
  }
  std::sort(all.latUs.begin(), all.latUs.end());
  auto pct = [&](double p) -> uint32_t {
    if (all.latUs.empty()) return 0;
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(all.latUs.size() - 1) + 0.5);
    return all.latUs[i];
  };
  long sent = static_cast<long>(all.latUs.size());
  std::printf(
      "count-result requests=%ld ok=%ld seconds=%.3f rps=%.1f p50_us=%u p99_us=%u max_us=%u "
      "err_connect=%ld err_read=%ld err_status=%ld err_incomplete=%ld\n",
      sent, all.ok, secs, static_cast<double>(sent) / secs, pct(50), pct(99),
      all.latUs.empty() ? 0u : all.latUs.back(), all.connectErr, all.readErr, all.status,
      all.incomplete);
  return 0;
}
