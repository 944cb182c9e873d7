// The HTTP listener against hostile and broken clients, over real sockets:
// oversized fields, smuggling attempts, stalled bodies and writes, the
// connection cap, 100-continue checks, shutdown and client-gone detection.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <dirent.h>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"

namespace zanto::http::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

const std::string kHealth = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

// Answers "<method> <path> <body size>", counting its calls.
Handler echo(std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>()) {
  return [calls](Exchange& ex) -> asio::awaitable<void> {
    ++*calls;
    std::string text = std::string(ex.method()) + " " + ex.path() + " " + std::to_string(ex.body().size());
    if (ex.bodyTooLarge()) {
      co_await ex.send(413, "too large");
      co_return;
    }
    co_await ex.send(200, text);
  };
}

bool serves(int port) {
  Conn c(port);
  c.send(kHealth);
  return c.readUntil("GET /healthz 0");
}

std::string chunked(const std::string& prefix, const std::string& chunks) {
  return prefix + "Transfer-Encoding: chunked\r\n\r\n" + chunks;
}

TEST(HttpServerHostile, OversizedFieldsAre431AndTheServerKeepsServing) {
  LocalServer srv(echo());
  std::string big(70000, 'a');
  const std::string post = "POST /v1/x HTTP/1.1\r\nHost: x\r\n";
  const std::string cases[] = {
      "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",
      "GET /healthz HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + big + "\r\n\r\n",
      "GET /healthz HTTP/1.1\r\nHost: x\r\nX-" + big + ": 1\r\n\r\n",
      chunked(post, "3\r\nabc\r\n0\r\nX-Trailer: " + big + "\r\n\r\n"),
  };
  for (const auto& req : cases) {
    Conn c(srv.port());
    c.send(req);
    EXPECT_TRUE(c.readToClose());
    EXPECT_TRUE(startsWith(c.received(), "HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << c.received().substr(0, 80);
    EXPECT_TRUE(serves(srv.port()));
  }
}

TEST(HttpServerHostile, HandlerFaultIs500AndLoggedWithTheRequestID) {
  LocalServer srv([](Exchange& ex) -> asio::awaitable<void> {
    if (ex.path() == "/boom") throw std::runtime_error("handler broke");
    co_await ex.send(200, "fine");
  });
  ::testing::internal::CaptureStderr();
  Conn c(srv.port());
  c.send("GET /boom HTTP/1.1\r\nHost: x\r\nX-Request-ID: req-42\r\n\r\n");
  EXPECT_TRUE(c.readToClose());
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(startsWith(c.received(), "HTTP/1.1 500 Internal Server Error\r\n")) << c.received();
  EXPECT_NE(log.find("request failed"), std::string::npos) << log;
  EXPECT_NE(log.find("request_id=req-42"), std::string::npos) << log;
  EXPECT_NE(log.find("handler broke"), std::string::npos) << log;
  Conn next(srv.port());
  next.send(kHealth);
  EXPECT_TRUE(next.readUntil("fine"));
}

TEST(HttpServerHostile, ControlBytesInTheDecodedPathAre400) {
  auto calls = std::make_shared<std::atomic<int>>();
  LocalServer srv(echo(calls));
  for (std::string target : {"//%0D%0ASet-Cookie:%20pwn=1", "/a%0Ab", "/a%00b", "/a%7Fb", "/%1F"}) {
    Conn c(srv.port());
    c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.readToClose()) << target;
    EXPECT_TRUE(startsWith(c.received(), "HTTP/1.1 400 Bad Request\r\n")) << target << c.received();
    EXPECT_EQ(c.received().find("Set-Cookie"), std::string::npos);
  }
  EXPECT_EQ(*calls, 0);
}

TEST(HttpServerHostile, LineBreaksAndOverlongFieldsNeverReachTheAnswer) {
  LocalServer srv([](Exchange& ex) -> asio::awaitable<void> {
    ex.setHeader("X-Split", "a\r\nSet-Cookie: pwn=1");
    ex.addHeader("X-Lf", "a\nSet-Cookie: pwn=2");
    ex.addHeader("X-Nul", std::string("a\0b", 3));
    ex.addHeader("Set-Cookie: pwn=3\r\nX-Name", "v");
    ex.setHeader("Location", std::string(70000, 'a'));
    ex.setHeader("X-Kept", "yes");
    if (ex.path() == "/stream") {
      co_await ex.beginStream(200);
      co_await ex.writeChunk("data");
      co_return;
    }
    co_await ex.send(200, "ok");
  });
  for (std::string path : {"/whole", "/stream"}) {
    Conn c(srv.port());
    c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(c.readToClose());
    const auto& got = c.received();
    EXPECT_TRUE(startsWith(got, "HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_EQ(got.find("pwn"), std::string::npos) << got;
    EXPECT_EQ(got.find("X-Split"), std::string::npos) << got;
    EXPECT_EQ(got.find("Location"), std::string::npos);
    EXPECT_NE(got.find("\r\nX-Kept: yes\r\n"), std::string::npos) << got;
  }
}

TEST(HttpServerHostile, BodiesWhoseLengthCannotBeToldAre400) {
  auto calls = std::make_shared<std::atomic<int>>();
  LocalServer srv(echo(calls));
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // The last coding is not chunked: the body's end is unknowable, and what
  // follows must not be taken for the next request.
  for (std::string te : {"gzip", "chunked, identity", "identity"}) {
    Conn c(srv.port());
    c.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + te + "\r\n\r\n" + smuggled);
    EXPECT_TRUE(c.readToClose()) << te;
    EXPECT_TRUE(startsWith(c.received(), "HTTP/1.1 400 Bad Request\r\n")) << te << c.received();
    EXPECT_EQ(c.received().find("/smuggled"), std::string::npos) << te;
  }
  const std::string post = "POST /upload HTTP/1.1\r\nHost: x\r\n";
  for (std::string body : {"zz\r\nabc\r\n0\r\n\r\n", "-5\r\nabcde\r\n0\r\n\r\n",
                           "10000000000000000\r\na\r\n0\r\n\r\n", "3\r\nabcX0\r\n\r\n"}) {
    Conn c(srv.port());
    c.send(chunked(post, body));
    EXPECT_TRUE(c.readToClose()) << body;
    EXPECT_TRUE(startsWith(c.received(), "HTTP/1.1 400 Bad Request\r\n")) << body << c.received();
  }
  EXPECT_EQ(*calls, 0);
  // Well-formed chunked bodies still arrive whole.
  Conn ok(srv.port());
  ok.send(chunked(post, "3\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n"));
  EXPECT_TRUE(ok.readUntil("POST /upload 5"));
}

TEST(HttpServerDeadlines, StalledBodiesEndTheConnection) {
  ServerLimits limits;
  limits.bodyIdleTimeout = 300ms;
  limits.bodyTimeout = 1500ms;
  auto calls = std::make_shared<std::atomic<int>>();
  LocalServer srv(echo(calls), limits);
  const std::string post = "POST /upload HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string drip;  // sent one byte every 100 ms
  } cases[] = {
      {"body never sent", post + "Content-Length: 10\r\n\r\n", ""},
      {"stalled chunked body", chunked(post, "5\r\nab"), ""},
      {"one byte at a time", post + "Content-Length: 1000\r\n\r\n", std::string(1000, 'x')},
  };
  for (const auto& c : cases) {
    Conn conn(srv.port());
    conn.send(c.head);
    bool closed = false;
    for (char b : c.drip) {
      if (!conn.send(std::string(1, b))) {
        closed = true;
        break;
      }
      pollfd p{conn.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) break;  // the server closed it
    }
    if (!closed) closed = conn.readToClose(10000);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(conn.received(), "") << c.name;
  }
  EXPECT_EQ(*calls, 0);
  EXPECT_TRUE(serves(srv.port()));
}

TEST(HttpServerDeadlines, SilentHeadersAndIdleConnectionsAreClosed) {
  ServerLimits limits;
  limits.headerTimeout = 300ms;
  limits.idleTimeout = 900ms;
  auto calls = std::make_shared<std::atomic<int>>();
  LocalServer srv(echo(calls), limits);
  // A head that never ends: closed unanswered.
  Conn half(srv.port());
  half.send("GET /slow HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(half.readToClose(5000));
  EXPECT_EQ(half.received(), "");
  // A keep-alive connection quiet for longer than the shortest timeout but
  // within its idle time is still served; quiet past that, it is closed.
  Conn idle(srv.port());
  idle.send(kHealth);
  ASSERT_TRUE(idle.readUntil("GET /healthz 0"));
  std::this_thread::sleep_for(450ms);
  idle.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(idle.readUntil("GET /again 0"));
  EXPECT_TRUE(idle.readToClose(5000));
  EXPECT_EQ(*calls, 2);
  EXPECT_TRUE(serves(srv.port()));
}


TEST(HttpServerDeadlines, AStalledWriteFailsTheStream) {
  ServerLimits limits;
  limits.writeTimeout = 300ms;
  std::promise<size_t> written;
  LocalServer srv(
      [&written](Exchange& ex) -> asio::awaitable<void> {
        std::string piece(64 << 10, 'x');
        size_t total = 0;
        if (co_await ex.beginStream(200)) {
          while (co_await ex.writeChunk(piece)) total += piece.size();
        }
        written.set_value(total);
      },
      limits);
  Conn c(srv.port());
  c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client never reads: the socket buffers fill and the write stalls.
  auto done = written.get_future();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_GT(done.get(), 0u);
}

TEST(HttpServerLimits, ConnectionsBeyondTheCapAreClosedAtOnce) {
  ServerLimits limits;
  limits.maxConnections = 2;
  LocalServer srv(echo(), limits);
  auto first = std::make_unique<Conn>(srv.port());
  Conn second(srv.port());
  // Both are accepted (and answer) before the third arrives.
  first->send(kHealth);
  ASSERT_TRUE(first->readUntil("GET /healthz 0"));
  second.send(kHealth);
  ASSERT_TRUE(second.readUntil("GET /healthz 0"));
  Conn third(srv.port());
  third.send(kHealth);
  EXPECT_TRUE(third.readToClose());
  EXPECT_EQ(third.received(), "");
  EXPECT_EQ(srv.server().refusedConnections(), 1u);
  // Connections already open keep being served; once one goes, a new one is.
  second.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(second.readUntil("GET /again 0"));
  first.reset();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    if (srv.server().openConnections() < 2) served = serves(srv.port());
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

TEST(HttpServerLimits, AnOversizedBodyGetsItsAnswerNotAReset) {
  auto calls = std::make_shared<std::atomic<int>>();
  LocalServer srv(echo(calls));
  std::string big(kMaxBodyBytes + (1 << 20), 'a');
  const std::string post = "POST /upload HTTP/1.1\r\nHost: x\r\n";
  std::string hex;
  {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", big.size());
    hex = buf;
  }
  const std::string cases[] = {
      post + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
      chunked(post, hex + "\r\n" + big + "\r\n0\r\n\r\n"),
  };
  for (const auto& req : cases) {
    Conn c(srv.port());
    // The whole body goes out, as a client that does not read while it
    // sends does it; the server must not reset the connection under it.
    auto sent = std::async(std::launch::async, [&] { return c.send(req); });
    EXPECT_TRUE(sent.get());
    EXPECT_TRUE(c.readToClose());
    EXPECT_TRUE(startsWith(c.received(), "HTTP/1.1 413 Request Entity Too Large\r\n"))
        << c.received().substr(0, 80);
    EXPECT_NE(c.received().find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_EQ(*calls, 2);
}

TEST(HttpServerContinue, TheCheckAnswersBeforeTheBodyIsSent) {
  auto calls = std::make_shared<std::atomic<int>>();
  auto setup = [](HttpServer& s) {
    s.setBodyCheck([](Exchange& ex) -> asio::awaitable<void> {
      if (ex.header("Authorization") != "Bearer good") co_await ex.send(401, "no key");
    });
  };
  LocalServer srv(echo(calls), {}, setup);
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n";
  {
    Conn c(srv.port());
    c.send(head + "\r\n");
    EXPECT_TRUE(c.readToClose());
    EXPECT_TRUE(startsWith(c.received(), "HTTP/1.1 401 Unauthorized\r\n")) << c.received();
    EXPECT_EQ(c.received().find("100 Continue"), std::string::npos);
    EXPECT_NE(c.received().find("no key"), std::string::npos);
  }
  EXPECT_EQ(*calls, 0);
  {
    Conn c(srv.port());
    c.send(head + "Authorization: Bearer good\r\n\r\n");
    ASSERT_TRUE(c.readUntil("HTTP/1.1 100 Continue\r\n\r\n"));
    c.send("hello");
    EXPECT_TRUE(c.readUntil("POST /upload 5"));
  }
  EXPECT_EQ(*calls, 1);
}

TEST(HttpServerBodyCheck, RunsOnTheHeadersOfEveryBodyAndItsContextGoesOn) {
  auto setup = [](HttpServer& s) {
    s.setBodyCheck([](Exchange& ex) -> asio::awaitable<void> {
      if (ex.header("Authorization") != "Bearer good") {
        co_await ex.send(401, "no key");
        co_return;
      }
      ex.context().consumerID = "alice";
    });
  };
  LocalServer srv(
      [](Exchange& ex) -> asio::awaitable<void> {
        co_await ex.send(200, ex.context().consumerID + " " + std::to_string(ex.body().size()));
      },
      {}, setup);
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n";
  {
    // No "Expect": answered from the headers all the same, body unsent.
    Conn c(srv.port());
    c.send(head + "\r\n");
    EXPECT_TRUE(c.readToClose());
    EXPECT_TRUE(startsWith(c.received(), "HTTP/1.1 401 Unauthorized\r\n")) << c.received();
  }
  Conn c(srv.port());
  c.send(head + "Authorization: Bearer good\r\n\r\n" + std::string(1000000, 'b'));
  EXPECT_TRUE(c.readUntil("alice 1000000")) << c.received().substr(0, 200);
}

TEST(HttpServerBodyBudget, FullBudgetAnswers503AndEveryWayOutGivesItBack) {
  ServerLimits limits;
  limits.bodyBudget = 256 << 10;
  limits.bodyBudgetPerOwner = 160 << 10;
  auto setup = [](HttpServer& s) {
    s.setBodyCheck([](Exchange& ex) -> asio::awaitable<void> {
      ex.context().bodyOwner = std::string(ex.header("X-Owner"));
      co_return;
    });
    s.setBodyRefusal([](Exchange& ex, bool ownerFull) -> asio::awaitable<void> {
      co_await ex.send(503, ownerFull ? "owner full" : "all full");
    });
  };
  auto calls = std::make_shared<std::atomic<int>>();
  LocalServer srv(echo(calls), limits, setup);
  auto post = [](const std::string& owner, const std::string& framing) {
    return "POST /b HTTP/1.1\r\nHost: x\r\nX-Owner: " + owner + "\r\n" + framing + "\r\n";
  };
  auto waitReleased = [&](size_t expected) {
    for (int i = 0; i < 200 && srv.server().bodyBytesHeld() != expected; ++i)
      std::this_thread::sleep_for(10ms);
    return srv.server().bodyBytesHeld();
  };
  // a holds 100 KiB while its body is read.
  Conn a1(srv.port());
  a1.send(post("a", "Content-Length: 102400\r\n") + "x");
  EXPECT_EQ(waitReleased(100 << 10), size_t{100 << 10});
  struct Case {
    std::string owner, framing, body, answer;
  } cases[] = {
      // Over a's share at once, from the declared length.
      {"a", "Content-Length: 102400\r\n", "", "owner full"},
      // A chunked body that outgrows the room left while it arrives.
      {"c", "Transfer-Encoding: chunked\r\n", "20000\r\n" + std::string(0x20000, 'c') + "\r\n",
       "full"},
      // b's share is free, the whole is not.
      {"b", "Content-Length: 163840\r\n", "", "all full"},
  };
  for (const auto& c : cases) {
    Conn conn(srv.port());
    conn.send(post(c.owner, c.framing) + c.body);
    EXPECT_TRUE(conn.readUntil(c.answer)) << c.owner << conn.received();
    EXPECT_TRUE(startsWith(conn.received(), "HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_NE(conn.received().find("Retry-After: 1\r\n"), std::string::npos) << conn.received();
  }
  EXPECT_EQ(waitReleased(100 << 10), size_t{100 << 10});
  // b fits beside a; a client that leaves mid-body gives its share back.
  {
    Conn b(srv.port());
    b.send(post("b", "Content-Length: 102400\r\n") + "y");
    EXPECT_EQ(waitReleased(200 << 10), size_t{200 << 10});
  }
  EXPECT_EQ(waitReleased(100 << 10), size_t{100 << 10});
  // A finished body gives it back before its handler runs.
  a1.send(std::string((100 << 10) - 1, 'x'));
  EXPECT_TRUE(a1.readUntil("POST /b 102400")) << a1.received();
  EXPECT_EQ(waitReleased(0), 0u);
  EXPECT_EQ(*calls, 1);
}

TEST(HttpServerAnswers, StatusLinesFramingAndTargets) {
  LocalServer srv([](Exchange& ex) -> asio::awaitable<void> {
    if (ex.path() == "/stream") {
      co_await ex.beginStream(200);
      co_await ex.writeChunk("part");
      co_return;
    }
    unsigned status = static_cast<unsigned>(std::stoi(ex.path().substr(1)));
    co_await ex.send(status, "x");
  });
  struct Case {
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"GET /599 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 599 status code 599\r\n"},
      {"GET /413 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"GET /418 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 418 I'm a teapot\r\n"},
      {"GET /200 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /200 HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
      {"GET /200?" + std::string(20000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 Request URI Too Long\r\n"},
  };
  for (const auto& c : cases) {
    Conn conn(srv.port());
    conn.send(c.request);
    conn.readUntil("\r\n\r\n");
    EXPECT_TRUE(startsWith(conn.received(), c.statusLine)) << c.request.substr(0, 40) << conn.received();
  }
  EXPECT_EQ(statusText(599), "");

  // A streamed HTTP/1.1 answer that keeps the connection says so.
  Conn s(srv.port());
  s.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(s.readUntil("\r\n0\r\n\r\n"));
  EXPECT_NE(s.received().find("\r\nConnection: keep-alive\r\n"), std::string::npos) << s.received();
  EXPECT_NE(s.received().find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  s.send("GET /204 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(s.readUntil("HTTP/1.1 204 No Content\r\n"));
  // HTTP/1.0 has no chunks: the close ends the body.
  Conn old(srv.port());
  old.send("GET /stream HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.readToClose());
  EXPECT_EQ(old.received().find("chunked"), std::string::npos);
  EXPECT_NE(old.received().find("\r\n\r\npart"), std::string::npos);
}

// The listening socket of this process bound to `port`.
int listeningSocket(int port) {
  DIR* d = ::opendir("/proc/self/fd");
  int found = -1;
  while (auto* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    if (a.sin_family != AF_INET || ntohs(a.sin_port) != port) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening) found = fd;
  }
  ::closedir(d);
  return found;
}

TEST(HttpServerLifecycle, AFailedAcceptLoopIsReported) {
  std::promise<std::string> fatal;
  auto setup = [&fatal](HttpServer& s) {
    s.setFatalHandler([&fatal](const std::string& what) { fatal.set_value(what); });
  };
  ::testing::internal::CaptureStderr();
  LocalServer srv(echo(), {}, setup);
  int fd = listeningSocket(srv.port());
  ASSERT_GE(fd, 0);
  // Accepting on this socket now fails for good.
  ::shutdown(fd, SHUT_RD);
  auto f = fatal.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_NE(f.get(), "");
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("accept loop failed"), std::string::npos) << log;
}

TEST(HttpServerLifecycle, ShutdownEndsWhenTheLastRequestIsAnswered) {
  LocalServer srv([](Exchange& ex) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    co_await ex.send(200, "late answer");
  });
  Conn idle(srv.port());
  idle.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.readUntil("late answer"));
  Conn busy(srv.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  srv.shutdown(60s);
  // It ended with the last connection, long before the grace period.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(busy.readToClose());
  EXPECT_NE(busy.received().find("late answer"), std::string::npos);
  EXPECT_NE(busy.received().find("Connection: close"), std::string::npos);
  EXPECT_TRUE(idle.readToClose());
  EXPECT_EQ(srv.server().openConnections(), 0u);
}

TEST(HttpServerClientGone, ARelayLearnsAtOnceThatItsClientLeft) {
  // "gone" when clientGone() won the race against a 20 s wait, "waited" when
  // a short wait won (and clientGone() was cancelled).
  auto outcome = std::make_shared<std::promise<std::string>>();
  LocalServer srv([outcome](Exchange& ex) -> asio::awaitable<void> {
    if (ex.path() == "/next") {
      co_await ex.send(200, "answered /next");
      co_return;
    }
    auto wait = ex.path() == "/short" ? 300ms : 20s;
    asio::steady_timer t(co_await asio::this_coro::executor, wait);
    auto r = co_await (ex.clientGone() || t.async_wait(asio::use_awaitable));
    outcome->set_value(r.index() == 0 ? "gone" : "waited");
    co_await ex.send(200, "answered " + ex.path());
  });
  struct Case {
    const char* name;
    std::string path;
    bool pipelineNext;
    enum { Close, HalfClose, Stay } client;
    std::string expect;
  } cases[] = {
      {"client closes", "/long", false, Case::Close, "gone"},
      {"client half-closes behind a pipelined request", "/long", true, Case::HalfClose, "gone"},
      {"client stays", "/short", true, Case::Stay, "waited"},
  };
  for (const auto& c : cases) {
    *outcome = std::promise<std::string>();
    auto result = outcome->get_future();
    Conn conn(srv.port());
    std::string req = "GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (c.pipelineNext) req += "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
    conn.send(req);
    std::this_thread::sleep_for(100ms);
    if (c.client == Case::Close) conn.close();
    if (c.client == Case::HalfClose) conn.shutdownWrite();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(result.get(), c.expect) << c.name;
    if (c.client == Case::Stay) {
      // The pipelined request was left in place and is answered next.
      EXPECT_TRUE(conn.readUntil("answered /next")) << c.name;
    }
  }
}

}  // namespace
}  // namespace zanto::http::testing
