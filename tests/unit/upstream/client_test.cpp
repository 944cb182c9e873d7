// The asynchronous upstream client against the fake upstream over real sockets.

#include "upstream/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.hpp"
#include "support/fake_upstream.hpp"

namespace zanto::upstream {
namespace {

namespace asio = boost::asio;
using zanto::testing::FakeUpstream;
using zanto::testing::Gate;
using zanto::testing::jsonAnswer;
using zanto::testing::ScriptedAnswer;
using zanto::testing::sseAnswer;
using zanto::testing::sseData;
using zanto::testing::SSEEvent;
using namespace std::chrono_literals;

// An io_context run by two threads for as long as the test.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(ioc)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~Loop() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(ioc, std::move(aw), asio::use_future).get();
  }

  asio::io_context ioc;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

std::string headerValue(const Headers& hs, const std::string& name) {
  for (const auto& h : hs)
    if (h.name == name) return h.value;
  return "";
}

int closedPort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when `a` goes
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return hasPrefix(s, prefix);
}

class UpstreamClient : public ::testing::Test {
 protected:
  Target provider(std::string base = "") const {
    return {"fake", "openai_compatible", base.empty() ? up.baseURL() : std::move(base)};
  }

  Result<ForwardResult> forward(std::string body = "{}", std::string path = "/chat/completions") {
    return loop.run(
        client->Forward(provider(), "sk-test", std::move(path), std::move(body), "req_1"));
  }

  std::unique_ptr<StreamBody> openStream() {
    auto r = loop.run(client->Stream(provider(), "sk-test", "/chat/completions", "{}", "req_1"));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::move(*r) : nullptr;
  }

  // Reads until `n` bytes came in (or the body ended or failed).
  std::string readBytes(StreamBody& b, std::size_t n) {
    return loop.run([&]() -> asio::awaitable<std::string> {
      std::string got;
      while (got.size() < n) {
        auto piece = co_await b.Read();
        if (!piece || piece->empty()) break;
        got += *piece;
      }
      co_return got;
    }());
  }

  // Everything up to the end; the error text when a read fails.
  Result<std::string> readAll(StreamBody& b) {
    return loop.run([&]() -> asio::awaitable<Result<std::string>> {
      std::string got;
      for (;;) {
        auto piece = co_await b.Read();
        if (!piece) co_return std::unexpected(piece.error());
        if (piece->empty()) co_return got;
        got += *piece;
      }
    }());
  }

  FakeUpstream up;
  Loop loop;
  std::unique_ptr<Client> client = std::make_unique<Client>(loop.ioc);
};

TEST_F(UpstreamClient, SendsTheRequestAsBuilt) {
  struct Case {
    std::string base, path, requestID, target, body;
  };
  const std::vector<Case> cases = {
      {up.baseURL() + "///", "chat/completions", "req_42", "/v1/chat/completions",
       R"({"model":"m","messages":[]})"},
      {up.baseURL(), "/embeddings", "", "/v1/embeddings", R"({"model":"m","input":"hi"})"},
      // Large enough that a client would normally ask for "100 Continue" first.
      {up.baseURL(), "/chat/completions", "r", "/v1/chat/completions",
       R"({"model":"m","input":")" + std::string(3 << 20, 'z') + R"("})"},
  };
  for (const auto& c : cases) {
    const std::string& body = c.body;
    auto r = loop.run(client->Forward(provider(c.base), "sk-test", c.path, body, c.requestID));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);

    const auto req = up.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.body, body);
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Accept"), "*/*");
    EXPECT_EQ(req.header("X-Request-ID"), c.requestID);
    std::set<std::string> names;
    for (const auto& [k, v] : req.headers) names.insert(toLowerASCII(k));
    std::set<std::string> want = {"host", "authorization", "content-type", "accept",
                                  "content-length"};
    if (!c.requestID.empty()) want.insert("x-request-id");
    EXPECT_EQ(names, want) << c.target;
  }
}

TEST_F(UpstreamClient, ForwardPassesStatusBodyAndFilteredHeaders) {
  // A chunked error answer with hop-by-hop headers and a repeated custom one.
  ScriptedAnswer chunked = sseAnswer({{R"({"error":{"message":)"}, {R"("slow down"}})"}});
  chunked.status = 429;
  chunked.headers = {{"Content-Type", "application/json"},
                     {"x-custom", "a"},
                     {"Connection", "keep-alive"},
                     {"Keep-Alive", "timeout=5"},
                     {"X-Custom", "b"}};
  up.enqueue(chunked);
  // A whole answer with Content-Length.
  up.enqueue(jsonAnswer(200, R"({"ok":true})"));

  auto r = forward();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->body, R"({"error":{"message":"slow down"}})");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : r->headers) got.emplace_back(h.name, h.value);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "application/json"}, {"X-Custom", "a"}, {"X-Custom", "b"}};
  EXPECT_EQ(got, want);

  r = forward();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(headerValue(r->headers, "Content-Type"), "application/json");
  EXPECT_EQ(headerValue(r->headers, "Content-Length"), "");
}

TEST_F(UpstreamClient, ForwardKeepsTheFirst32MiBAndDropsTheRest) {
  std::string big(kForwardBodyLimit + 1000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096)
    big[i] = static_cast<char>('a' + (i / 4096) % 26);
  up.enqueue(jsonAnswer(200, big));
  auto r = forward();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(r->body.size(), kForwardBodyLimit);
  EXPECT_TRUE(r->body == std::string_view(big).substr(0, kForwardBodyLimit));
  EXPECT_TRUE(r->truncated);

  // The cut-short transfer leaves the client usable.
  auto next = forward();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->status, 200);
  EXPECT_FALSE(next->truncated);
}

TEST_F(UpstreamClient, StreamDeliversEachEventBeforeTheNextIsSent) {
  auto g2 = std::make_shared<Gate>();
  auto g3 = std::make_shared<Gate>();
  const std::vector<SSEEvent> events = {
      {sseData(R"({"n":1})")}, {sseData(R"({"n":2})"), {}, g2}, {sseData(R"({"n":3})"), {}, g3}};
  up.enqueue(sseAnswer(events));

  auto body = openStream();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->status, 200);
  EXPECT_EQ(headerValue(body->headers, "Content-Type"), "text/event-stream");
  EXPECT_EQ(headerValue(body->headers, "Transfer-Encoding"), "");

  std::size_t sent = 0;
  const std::vector<std::shared_ptr<Gate>> next = {g2, g3, nullptr};
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The upstream is held at the next gate, so this event must arrive alone.
    EXPECT_EQ(readBytes(*body, events[i].data.size()), events[i].data) << i;
    sent += events[i].data.size();
    // (The upstream counts a write once it returned, which may be after we read it.)
    EXPECT_TRUE(up.waitUntil([&] { return up.streamedBytes() == sent; })) << i;
    if (next[i]) next[i]->open();
  }
  auto rest = readAll(*body);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(*rest, "");
}

TEST_F(UpstreamClient, SlowReaderHoldsTheUpstreamBack) {
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::size_t kCount = 768;  // 48 MiB, far beyond what socket buffers hold
  constexpr std::size_t kTotal = kPiece * kCount;
  std::vector<SSEEvent> events;
  for (std::size_t i = 0; i < kCount; ++i) {
    events.push_back({std::string(kPiece, static_cast<char>('a' + i % 26))});
  }
  up.enqueue(sseAnswer(std::move(events)));

  auto body = openStream();
  ASSERT_TRUE(body);
  std::string first = readBytes(*body, 1);
  ASSERT_FALSE(first.empty());

  // The reader pauses. A client that buffered would have drained the upstream
  // in moments; with back-pressure the upstream is stuck in its writes.
  EXPECT_FALSE(up.waitUntil([&] { return up.streamedBytes() == kTotal; }, 1500ms));
  EXPECT_LT(up.streamedBytes(), kTotal / 2);

  auto rest = readAll(*body);
  ASSERT_TRUE(rest) << rest.error().message;
  const std::string all = first + *rest;
  ASSERT_EQ(all.size(), kTotal);
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(all[i * kPiece], static_cast<char>('a' + i % 26)) << i;
    ASSERT_EQ(all[i * kPiece + kPiece - 1], static_cast<char>('a' + i % 26)) << i;
  }
  EXPECT_TRUE(up.waitUntil([&] { return up.streamsEnded() == 1; }));
}

TEST_F(UpstreamClient, ReusesConnectionsAcrossSequentialCalls) {
  for (int i = 0; i < 3; ++i) {
    auto r = forward();
    ASSERT_TRUE(r) << r.error().message;
  }
  up.enqueue(sseAnswer(zanto::testing::chatStreamEvents("m", {"a", "b"})));
  auto body = openStream();
  ASSERT_TRUE(body);
  ASSERT_TRUE(readAll(*body));
  body.reset();
  auto models = loop.run(client->ListUpstreamModels("sk", provider()));
  ASSERT_TRUE(models) << models.error().message;
  EXPECT_EQ(up.requestCount(), 5u);
  EXPECT_EQ(up.connections(), 1);
}

// One connection and one curl handle carry every call in turn: nothing of a
// call (method, body, headers) may reach the next.
TEST_F(UpstreamClient, SequentialCallsCarryNothingOver) {
  struct Case {
    std::string method, body, extra;  // extra: a header only this call sends
  };
  const std::string large = R"({"input":")" + std::string(200 << 10, 'q') + R"("})";
  const std::vector<Case> cases = {
      {"POST", large, "x-first"}, {"POST", "{}", ""}, {"GET", "", "x-never"},
      {"POST", "{\"n\":2}", ""},  {"GET", "", ""},    {"POST", large, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.method == "GET") {
      auto r = loop.run(client->ListUpstreamModels("sk", provider()));
      ASSERT_TRUE(r) << i << ": " << r.error().message;
    } else {
      Headers extra;
      if (!c.extra.empty()) extra.push_back({c.extra, "1"});
      auto r = loop.run(
          client->Forward(provider(), "sk", "/chat/completions", c.body, "", std::move(extra)));
      ASSERT_TRUE(r) << i << ": " << r.error().message;
    }
    const auto req = up.requests().back();
    EXPECT_EQ(req.method, c.method) << i;
    EXPECT_EQ(req.body, c.body) << i;
    EXPECT_EQ(req.header("Accept"), c.method == "GET" ? "application/json" : "*/*") << i;
    EXPECT_EQ(req.header("x-first"), i == 0 ? "1" : "") << i;
  }
  EXPECT_EQ(up.connections(), 1);
}

// Streamed and whole answers larger than any receive buffer, alternating on
// one client: each arrives byte for byte.
TEST_F(UpstreamClient, StreamsAndWholeAnswersAlternate) {
  for (int round = 0; round < 2; ++round) {
    std::vector<SSEEvent> events;
    std::string sent;
    for (int i = 0; i < 6; ++i) {
      events.push_back(
          {sseData(R"({"n":")" + std::string(12000, static_cast<char>('a' + i)) + R"("})")});
      sent += events.back().data;
    }
    up.enqueue(sseAnswer(events));
    auto body = openStream();
    ASSERT_TRUE(body);
    auto got = readAll(*body);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, sent) << round;
    body.reset();

    std::string whole = R"({"x":")" + std::string(200000, static_cast<char>('k' + round)) + R"("})";
    up.enqueue(jsonAnswer(200, whole));
    auto r = forward();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, whole) << round;
  }
}

TEST_F(UpstreamClient, UpstreamDroppingMidStreamIsAReadError) {
  ScriptedAnswer a = sseAnswer({{sseData(R"({"n":1})")}});
  a.dropAfterEvents = true;
  up.enqueue(a);
  auto body = openStream();
  ASSERT_TRUE(body);
  EXPECT_EQ(readBytes(*body, sseData(R"({"n":1})").size()), sseData(R"({"n":1})"));
  auto rest = readAll(*body);
  ASSERT_FALSE(rest);
  EXPECT_TRUE(startsWith(rest.error().message, "reading upstream response: "))
      << rest.error().message;

  // Forward reports the same break as a read failure.
  up.enqueue(a);
  auto r = forward();
  ASSERT_FALSE(r);
  EXPECT_TRUE(startsWith(r.error().message, "reading upstream response: ")) << r.error().message;
}

// One event, then many held back by `g`: once the client is gone, writing them
// fails at the upstream (the first write after a close may still succeed).
ScriptedAnswer heldBackStream(const std::shared_ptr<Gate>& g) {
  std::vector<SSEEvent> events = {{sseData(R"({"n":1})")}};
  for (int i = 0; i < 200; ++i)
    events.push_back({sseData(R"({"n":"more"})"), 5ms, i == 0 ? g : nullptr});
  return sseAnswer(std::move(events));
}

TEST_F(UpstreamClient, DestroyingAStreamBodyAbortsTheTransfer) {
  auto g = std::make_shared<Gate>();
  up.enqueue(heldBackStream(g));

  auto body = openStream();
  ASSERT_TRUE(body);
  EXPECT_FALSE(readBytes(*body, 1).empty());
  body.reset();
  g->open();
  // The upstream sees its client go away.
  EXPECT_TRUE(up.waitUntil([&] { return up.streamsBroken() == 1; }));
  EXPECT_EQ(up.streamsEnded(), 0);

  auto r = forward();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
}

TEST_F(UpstreamClient, CancellingAForwardAbortsIt) {
  auto g = std::make_shared<Gate>();
  ScriptedAnswer slow = jsonAnswer(200, "{}");
  slow.headerGate = g;
  up.enqueue(slow);

  auto strand = asio::make_strand(loop.ioc);
  asio::cancellation_signal sig;
  auto fut = asio::co_spawn(strand, client->Forward(provider(), "k", "/chat/completions", "{}", ""),
                            asio::bind_cancellation_slot(sig.slot(), asio::use_future));
  ASSERT_TRUE(up.waitUntil([&] { return up.requestCount() == 1; }));
  asio::post(strand, [&] { sig.emit(asio::cancellation_type::terminal); });
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "upstream request failed: Post \"" + up.baseURL() +
                                   "/chat/completions\": context canceled");
  g->open();

  auto next = forward();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->status, 200);
}

TEST_F(UpstreamClient, CancellingAReadAbortsTheStream) {
  auto g = std::make_shared<Gate>();
  up.enqueue(heldBackStream(g));
  auto body = openStream();
  ASSERT_TRUE(body);
  EXPECT_FALSE(readBytes(*body, 1).empty());

  auto strand = asio::make_strand(loop.ioc);
  asio::cancellation_signal sig;
  auto fut = asio::co_spawn(strand, body->Read(),
                            asio::bind_cancellation_slot(sig.slot(), asio::use_future));
  asio::post(strand, [&] { sig.emit(asio::cancellation_type::terminal); });
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "reading upstream response: context canceled");
  g->open();
  EXPECT_TRUE(up.waitUntil([&] { return up.streamsBroken() == 1; }));
}

TEST_F(UpstreamClient, ConnectionRefusedIsARequestFailure) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closedPort()) + "/v1";
  const std::string prefix = "upstream request failed: Post \"" + base + "/chat/completions\": ";
  auto f = loop.run(client->Forward(provider(base), "k", "/chat/completions", "{}", ""));
  ASSERT_FALSE(f);
  EXPECT_TRUE(startsWith(f.error().message, prefix)) << f.error().message;
  auto s = loop.run(client->Stream(provider(base), "k", "/chat/completions", "{}", ""));
  ASSERT_FALSE(s);
  EXPECT_TRUE(startsWith(s.error().message, prefix)) << s.error().message;
}

TEST_F(UpstreamClient, RejectsRequestsThatCannotBeSent) {
  struct Case {
    std::string base, key, error;
  };
  const std::vector<Case> cases = {
      {"ftp://files.test/v1", "k",
       "upstream request failed: Post \"ftp://files.test/v1/chat/completions\": unsupported "
       "protocol scheme \"ftp\""},
      {up.baseURL(), "k\r\nX-Injected: 1",
       "upstream request failed: Post \"" + up.baseURL() +
           "/chat/completions\": invalid header field value for \"Authorization\""},
      {"not a url", "k", "building upstream request: "},
  };
  for (const auto& c : cases) {
    auto r = loop.run(client->Forward(provider(c.base), c.key, "/chat/completions", "{}", ""));
    ASSERT_FALSE(r) << c.base;
    EXPECT_TRUE(startsWith(r.error().message, c.error)) << r.error().message;
  }
  EXPECT_EQ(up.requestCount(), 0u);
}

TEST_F(UpstreamClient, ResponseHeadersHaveATimeLimitButStreamsDoNot) {
  ClientOptions opts;
  opts.responseHeaderTimeout = 300ms;
  Client quick(loop.ioc, opts);

  auto g = std::make_shared<Gate>();
  ScriptedAnswer stuck = jsonAnswer(200, "{}");
  stuck.headerGate = g;
  up.enqueue(stuck);
  auto r = loop.run(quick.Forward(provider(), "k", "/chat/completions", "{}", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "upstream request failed: Post \"" + up.baseURL() +
                                   "/chat/completions\": timeout awaiting response headers");
  // The same limit for the model list, which sends no body.
  auto g2 = std::make_shared<Gate>();
  ScriptedAnswer stuckModels = jsonAnswer(200, "{}", "/models");
  stuckModels.headerGate = g2;
  up.enqueue(stuckModels);
  const std::string modelsURL = up.baseURL() + "/models";
  auto m = loop.run(quick.ListUpstreamModels("k", provider()));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "request to " + modelsURL + " failed: Get \"" + modelsURL +
                                   "\": timeout awaiting response headers");
  g->open();
  g2->open();

  // Once the headers are in, a long silence between events is fine.
  up.enqueue(sseAnswer({{sseData("1")}, {sseData("2"), 800ms}}));
  auto s = loop.run(quick.Stream(provider(), "k", "/chat/completions", "{}", ""));
  ASSERT_TRUE(s) << s.error().message;
  auto all = loop.run([&]() -> asio::awaitable<Result<std::string>> {
    std::string got;
    for (;;) {
      auto piece = co_await (*s)->Read();
      if (!piece) co_return std::unexpected(piece.error());
      if (piece->empty()) co_return got;
      got += *piece;
    }
  }());
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(*all, sseData("1") + sseData("2"));
}

TEST_F(UpstreamClient, SilenceBetweenBodyPiecesHasATimeLimit) {
  ClientOptions opts;
  opts.bodyIdleTimeout = 400ms;
  Client quick(loop.ioc, opts);
  auto readAll = [&](StreamBody& b, std::chrono::milliseconds pause) {
    return loop.run([&b, pause]() -> asio::awaitable<Result<std::string>> {
      std::string got;
      for (;;) {
        if (pause.count() > 0) {
          asio::steady_timer t(co_await asio::this_coro::executor, pause);
          co_await t.async_wait(asio::use_awaitable);
        }
        auto piece = co_await b.Read();
        if (!piece) co_return std::unexpected(piece.error());
        if (piece->empty()) co_return got;
        got += *piece;
      }
    }());
  };
  // An upstream that goes silent after its headers and a first event.
  auto g = std::make_shared<Gate>();
  up.enqueue(sseAnswer({{sseData("1")}, {sseData("2"), {}, g}}));
  auto s = loop.run(quick.Stream(provider(), "k", "/chat/completions", "{}", ""));
  ASSERT_TRUE(s) << s.error().message;
  auto cut = readAll(**s, 0ms);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "reading upstream response: upstream idle timeout");
  g->open();

  // A reader slower than the limit is not the upstream's silence.
  up.enqueue(sseAnswer({{sseData("1")}, {sseData("2")}, {sseData("3")}}));
  auto slow = loop.run(quick.Stream(provider(), "k", "/chat/completions", "{}", ""));
  ASSERT_TRUE(slow) << slow.error().message;
  auto all = readAll(**slow, 600ms);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(*all, sseData("1") + sseData("2") + sseData("3"));

  // The same bound holds for a whole body that stalls.
  auto g2 = std::make_shared<Gate>();
  up.enqueue(sseAnswer({{"{\"a\":"}, {"1}", {}, g2}}));
  auto f = loop.run(quick.Forward(provider(), "k", "/chat/completions", "{}", ""));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "reading upstream response: upstream idle timeout");
  g2->open();
}

TEST_F(UpstreamClient, TLSHandshakeHasATimeLimit) {
  ClientOptions opts;
  opts.tlsHandshakeTimeout = 300ms;
  Client quick(loop.ioc, opts);
  // The kernel completes the TCP handshake for a listener that never accepts,
  // so the TLS hello goes unanswered.
  asio::io_context silent;
  asio::ip::tcp::acceptor listener(silent, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string base =
      "https://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/v1";
  auto r = loop.run(quick.Forward(provider(base), "k", "/chat/completions", "{}", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "upstream request failed: Post \"" + base +
                                   "/chat/completions\": TLS handshake timeout");
}

TEST_F(UpstreamClient, SkipsInformationalAnswers) {
  for (bool stream : {false, true}) {
    ScriptedAnswer a = jsonAnswer(201, R"({"ok":1})");
    a.interim = {100, 103};
    up.enqueue(a);
    int status = 0;
    Headers headers;
    std::string body;
    if (stream) {
      auto b = openStream();
      ASSERT_TRUE(b);
      status = b->status;
      headers = b->headers;
      auto all = readAll(*b);
      ASSERT_TRUE(all) << all.error().message;
      body = *all;
    } else {
      auto r = forward();
      ASSERT_TRUE(r) << r.error().message;
      status = r->status;
      headers = r->headers;
      body = r->body;
    }
    EXPECT_EQ(status, 201) << stream;
    EXPECT_EQ(body, R"({"ok":1})") << stream;
    EXPECT_EQ(headerValue(headers, "Content-Type"), "application/json") << stream;
    EXPECT_EQ(headerValue(headers, "X-Interim"), "") << stream;
  }
}

TEST_F(UpstreamClient, ClosingTheClientEndsOpenStreams) {
  auto g = std::make_shared<Gate>();
  up.enqueue(sseAnswer({{sseData("1")}, {sseData("2"), {}, g}}));
  auto body = openStream();
  ASSERT_TRUE(body);
  EXPECT_FALSE(readBytes(*body, 1).empty());
  client.reset();
  auto rest = readAll(*body);
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().message, "reading upstream response: upstream client closed");
}

TEST_F(UpstreamClient, ReleasesEverythingWhenTheLoopStopsFirst) {
  // The order a server shutting down may take: the loop stops with a stream
  // open, then the client, the stream and the loop go without running again.
  auto g = std::make_shared<Gate>();
  up.enqueue(heldBackStream(g));
  auto ioc = std::make_unique<asio::io_context>();
  auto work = asio::make_work_guard(*ioc);
  std::thread runner([&] { ioc->run(); });
  auto own = std::make_unique<Client>(*ioc);
  auto s = asio::co_spawn(*ioc, own->Stream(provider(), "k", "/chat/completions", "{}", ""),
                          asio::use_future)
               .get();
  ASSERT_TRUE(s) << s.error().message;
  auto piece = asio::co_spawn(*ioc, (*s)->Read(), asio::use_future).get();
  ASSERT_TRUE(piece && !piece->empty());
  // A read left waiting when the loop stops.
  auto pending = asio::co_spawn(*ioc, (*s)->Read(), asio::use_future);
  ioc->stop();
  runner.join();
  work.reset();
  own.reset();
  s->reset();
  ioc.reset();
  EXPECT_THROW(pending.get(), std::future_error);  // abandoned, not resumed
  g->open();
}

TEST_F(UpstreamClient, ManyConcurrentCalls) {
  ClientOptions opts;
  opts.strands = 3;
  client = std::make_unique<Client>(loop.ioc, opts);
  std::vector<std::future<Result<ForwardResult>>> forwards;
  std::vector<std::future<Result<std::string>>> streams;
  for (int i = 0; i < 30; ++i) {
    forwards.push_back(asio::co_spawn(
        loop.ioc,
        client->Forward(provider(), "k", "/chat/completions", "{}", "r" + std::to_string(i)),
        asio::use_future));
  }
  for (int i = 0; i < 10; ++i) {
    streams.push_back(asio::co_spawn(
        loop.ioc,
        [&]() -> asio::awaitable<Result<std::string>> {
          auto s = co_await client->Stream(provider(), "k", "/chat/completions",
                                           R"({"stream":true})", "");
          if (!s) co_return std::unexpected(s.error());
          std::string got;
          for (;;) {
            auto piece = co_await (*s)->Read();
            if (!piece) co_return std::unexpected(piece.error());
            if (piece->empty()) co_return got;
            got += *piece;
          }
        },
        asio::use_future));
  }
  for (auto& f : forwards) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("chat.completion"), std::string::npos);
  }
  for (auto& f : streams) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(hasSuffix(*r, "data: [DONE]\n\n")) << *r;
  }
}

// More streams open at once than one curl handle is given: every one goes
// through, and a call made while they are all open is answered beside them.
TEST_F(UpstreamClient, HundredsOfOpenStreamsAndACallBesideThem) {
  constexpr int kStreams = 300;
  auto g = std::make_shared<Gate>();
  for (int i = 0; i < kStreams; ++i)
    up.enqueue(sseAnswer({{sseData(R"({"n":1})")}, {sseData(R"({"n":2})"), 0ms, g}}));
  std::vector<std::unique_ptr<StreamBody>> bodies;
  for (int i = 0; i < kStreams; ++i) {
    bodies.push_back(openStream());
    ASSERT_TRUE(bodies.back());
    ASSERT_EQ(readBytes(*bodies.back(), 1), sseData(R"({"n":1})")) << i;
  }
  auto r = forward();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  g->open();
  for (auto& b : bodies) {
    auto rest = readAll(*b);
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_EQ(*rest, sseData(R"({"n":2})"));
  }
  EXPECT_EQ(up.requestCount(), kStreams + 1u);
}

TEST_F(UpstreamClient, ListsUpstreamModels) {
  auto r = loop.run(client->ListUpstreamModels("  sk-trim \n", provider()));
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> ids;
  for (const auto& m : *r) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"gpt-4o", "gpt-4o-mini", "text-embedding-3-small"}));
  EXPECT_EQ((*r)[0].OwnedBy, "openai");
  const auto req = up.requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v1/models");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-trim");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST_F(UpstreamClient, ModelListingErrors) {
  const std::string url = up.baseURL() + "/models";
  up.enqueue(jsonAnswer(
      401, R"({"error":{"message":"Incorrect API key","code":"invalid_api_key"}})", "/models"));
  Target noBase = provider();
  noBase.Kind = "anthropic";
  noBase.BaseURL = "";
  const std::string refusedURL = "http://127.0.0.1:" + std::to_string(closedPort()) + "/v1";

  struct Case {
    std::string key;
    Target p;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"sk-bad", provider(),
       "API key rejected by " + url + " (HTTP 401): invalid_api_key: Incorrect API key"},
      {" \t ", provider(), "api key is required"},
      {"", noBase, "provider kind \"anthropic\" has no default base URL"},
      {"sk", provider(refusedURL),
       "request to " + refusedURL + "/models failed: Get \"" + refusedURL + "/models\": "},
  };
  for (const auto& c : cases) {
    auto r = loop.run(client->ListUpstreamModels(c.key, c.p));
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(startsWith(r.error().message, c.error)) << r.error().message;
  }
  EXPECT_EQ(up.requestCount(), 1u);
}

TEST_F(UpstreamClient, HonoursTheProxyEnvironment) {
  ::setenv("HTTP_PROXY", up.url().c_str(), 1);
  Client proxied(loop.ioc);
  ::unsetenv("HTTP_PROXY");
  auto r = loop.run(
      proxied.Forward(provider("http://upstream.invalid/v1"), "k", "/chat/completions", "{}", ""));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(up.requests().back().target, "http://upstream.invalid/v1/chat/completions");
}

}  // namespace
}  // namespace zanto::upstream
