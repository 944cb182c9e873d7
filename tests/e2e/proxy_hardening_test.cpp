// What a proxied answer must never be: cut and passed as whole, carrying
// headers that belong to the gateway, redirecting the client elsewhere, or
// ending a broken stream as if it were complete.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

const std::string kChat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
const std::string kCacheYaml =
    "cache:\n  exact: {enabled: true, default_ttl: 1h, embeddings_ttl: 1h}\n";

std::string chunkJSON(const std::string& content) {
  return R"({"choices":[{"index":0,"delta":{"content":")" + content + R"("}}]})";
}

int countHeader(const HttpResult& r, const std::string& name) {
  return static_cast<int>(std::count_if(r.headers.begin(), r.headers.end(), [&](const auto& h) {
    return strcasecmp(h.first.c_str(), name.c_str()) == 0;
  }));
}

TEST(ProxyHardening, OversizedUpstreamAnswerIsAnErrorAndNeverCached) {
  ProxyFixture f(ProxySetup{.extraYaml = kCacheYaml});
  std::string huge = R"({"pad":")" + std::string(33 * 1024 * 1024, 'x') + R"("})";
  f.upstream.enqueue(jsonAnswer(200, huge));
  f.upstream.enqueue(jsonAnswer(200, huge, "/embeddings"));
  const std::string chat =
      R"({"model":"m","temperature":0,"messages":[{"role":"user","content":"big"}]})";
  const std::string emb = R"({"model":"m","input":"big"})";
  auto r = f.chat(chat);
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("upstream response too large"), std::string::npos) << r.body.substr(0, 200);
  auto e = httpPost(f.url("/v1/embeddings"), emb, f.auth());
  EXPECT_EQ(e.status, 502);
  auto ev = f.eventsInOrder(2);
  ASSERT_EQ(ev.size(), 2u);
  for (const auto& x : ev) {
    EXPECT_EQ(x.Verdict, "error");
    EXPECT_EQ(x.BlockedReason, "upstream response too large");
  }
  // Nothing was cached: the same requests reach the upstream again.
  auto again = f.chat(chat);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.header("X-Zanto-Cache"), "MISS");
  EXPECT_EQ(httpPost(f.url("/v1/embeddings"), emb, f.auth()).header("X-Zanto-Cache"), "MISS");
  EXPECT_EQ(f.upstream.requestCount(), 4u);
}

TEST(ProxyHardening, ALifetimeReachingPastTheLastTimeKeepsTheEntry) {
  // now + 2190000h lies past what 64-bit nanoseconds hold: the expiry is held
  // at the last time instead of wrapping into the past.
  ProxyFixture f(ProxySetup{
      .extraYaml =
          "cache:\n  exact: {enabled: true, default_ttl: 2190000h, embeddings_ttl: 2190000h}\n"});
  const std::string chat =
      R"({"model":"m","temperature":0,"messages":[{"role":"user","content":"keep"}]})";
  EXPECT_EQ(f.chat(chat).header("X-Zanto-Cache"), "MISS");
  f.waitEvents(1);
  EXPECT_EQ(f.chat(chat).header("X-Zanto-Cache"), "HIT");
}

TEST(ProxyHardening, HeadersOfTheGatewaysOriginAreNotRelayed) {
  ProxyFixture f;
  ScriptedAnswer a = jsonAnswer(200, R"({"choices":[]})");
  a.headers = {{"Access-Control-Allow-Origin", "https://evil.example"},
               {"Access-Control-Allow-Credentials", "true"},
               {"Set-Cookie", "session=upstream"},
               {"X-Zanto-Cache", "HIT"},
               {"X-Upstream", "kept"}};
  f.upstream.enqueue(a);
  ScriptedAnswer s = sseAnswer({SSEEvent("data: [DONE]\n\n")});
  s.headers = a.headers;
  f.upstream.enqueue(s);
  for (const std::string& body :
       {kChat, std::string(R"({"model":"m","stream":true,"messages":[]})")}) {
    auto r = f.chat(body, {"Origin: https://portal.example"});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(countHeader(r, "Access-Control-Allow-Origin"), 1);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://portal.example");
    EXPECT_EQ(countHeader(r, "Set-Cookie"), 0);
    EXPECT_EQ(countHeader(r, "X-Zanto-Cache"), 1);
    EXPECT_NE(r.header("X-Zanto-Cache"), "HIT");
    EXPECT_EQ(r.header("X-Upstream"), "kept");
  }
}

TEST(ProxyHardening, EveryEndpointRelaysTheSameHeadersAndNoneAboutTheUpstreamSoftware) {
  ProxyFixture f;
  const HeaderList upstreamHeaders = {{"Server", "nginx/1.25.3"},
                                      {"X-Powered-By", "Express"},
                                      {"Via", "1.1 edge-proxy"},
                                      {"X-Accel-Buffering", "yes"},
                                      {"X-Envoy-Upstream-Service-Time", "12"},
                                      {"Openai-Processing-Ms", "42"}};
  struct Case {
    std::string path, body;
    bool stream;
  } cases[] = {
      {"/v1/chat/completions", kChat, false},
      {"/v1/chat/completions",
       R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})", true},
      {"/v1/responses", R"({"model":"m","input":"hi"})", false},
      {"/v1/responses", R"({"model":"m","input":"hi","stream":true})", true},
      {"/v1/messages",
       R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})", false},
      {"/v1/messages",
       R"({"model":"m","max_tokens":8,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
       true},
  };
  for (const auto& c : cases) {
    ScriptedAnswer a = c.stream ? sseAnswer(chatStreamEvents("up", {"he", "llo"}))
                                : jsonAnswer(200, chatCompletionJSON("up", "hello"));
    a.headers = upstreamHeaders;
    f.upstream.enqueue(a);
    auto r = httpPost(f.url(c.path), c.body, f.auth());
    std::string what = c.path + (c.stream ? " stream" : "");
    ASSERT_EQ(r.status, 200) << what << r.body;
    for (const char* gone : {"Server", "X-Powered-By", "Via", "X-Envoy-Upstream-Service-Time"})
      EXPECT_FALSE(r.hasHeader(gone)) << what << " " << gone;
    EXPECT_EQ(r.header("Openai-Processing-Ms"), "42") << what;
    // The gateway's own instruction to proxies in front of it, on streams only.
    EXPECT_EQ(countHeader(r, "X-Accel-Buffering"), c.stream ? 1 : 0) << what;
    if (c.stream) EXPECT_EQ(r.header("X-Accel-Buffering"), "no") << what;
  }
}

// The faults every proxied endpoint meets, each row on its own gateway.
enum class Dialect { Chat, Messages, Responses };
enum class Fault {
  StreamCut,             // the upstream closes in the middle of a stream
  ClientLeavesStream,    // the client goes while the upstream keeps sending
  ClientLeavesSilence,   // the client goes while the upstream says nothing
  EveryCredentialFails,  // no credential gets an answer: audited once more
  RetryableAnswerKept,   // the first credential's 503 is what the client gets
  RedirectRefused,       // a 3xx would send the client and its key elsewhere
};

struct FaultRow {
  Dialect dialect;
  bool stream;
  Fault fault;
};

std::string pathOf(Dialect d) {
  switch (d) {
    case Dialect::Chat:
      return "/v1/chat/completions";
    case Dialect::Messages:
      return "/v1/messages";
    case Dialect::Responses:
      return "/v1/responses";
  }
  return {};
}

std::string bodyOf(Dialect d, bool stream) {
  const std::string s = stream ? R"("stream":true,)" : "";
  switch (d) {
    case Dialect::Chat:
      return R"({"model":"m",)" + s + R"("messages":[{"role":"user","content":"hi"}]})";
    case Dialect::Messages:
      return R"({"model":"m",)" + s + R"("messages":[]})";
    case Dialect::Responses:
      return R"({"model":"m",)" + s + R"("input":"hi"})";
  }
  return {};
}

// What the client receives of a stream the upstream cut.
struct CutEnding {
  std::vector<std::string> has, lacks;
  bool lastChunk;
};

CutEnding cutEnding(Dialect d) {
  switch (d) {
    case Dialect::Chat:
      return {{"partial"}, {}, false};
    case Dialect::Messages:
      return {{"\"text\":\"partial\"", "event: error\ndata: {\"error\":{\"message\":",
               "\"type\":\"api_error\"},\"type\":\"error\"}\n\n"},
              {"message_stop"},
              true};
    case Dialect::Responses:
      return {{"\"delta\":\"partial\"", "event: response.failed\ndata: ", "\"status\":\"failed\""},
              {"response.completed"},
              true};
  }
  return {};
}

std::string rowName(const FaultRow& r) {
  static const char* dialects[] = {"Chat", "Messages", "Responses"};
  static const char* faults[] = {"StreamCut",           "ClientLeavesStream",
                                 "ClientLeavesSilence", "EveryCredentialFails",
                                 "RetryableAnswerKept", "RedirectRefused"};
  return std::string(dialects[static_cast<int>(r.dialect)]) + (r.stream ? "Stream" : "Whole") +
         "_" + faults[static_cast<int>(r.fault)];
}

void PrintTo(const FaultRow& r, std::ostream* os) {
  *os << rowName(r);
}

// Upstreams that close without answering. The upstream client retries once
// on a fresh connection when a reused one closes, so a row queues spare
// closings.
void enqueueDrops(ProxyFixture& f, int n) {
  ScriptedAnswer drop;
  drop.dropBeforeAnswer = true;
  for (int i = 0; i < n; ++i) f.upstream.enqueue(drop);
}

class ProxyHardeningFaults : public ::testing::TestWithParam<FaultRow> {};

TEST_P(ProxyHardeningFaults, EndsAsTheClientCanTell) {
  const auto [dialect, stream, fault] = GetParam();
  const std::string path = pathOf(dialect), body = bodyOf(dialect, stream);
  const bool failover = fault == Fault::EveryCredentialFails || fault == Fault::RetryableAnswerKept;
  // Three credentials (the provider's own and two more) where failover is the point.
  ProxyFixture f(ProxySetup{.credentials = failover ? 2 : 1});

  switch (fault) {
    case Fault::StreamCut: {
      ScriptedAnswer cut = sseAnswer({SSEEvent(sseData(chunkJSON("partial")))});
      cut.dropAfterEvents = true;
      f.upstream.enqueue(cut);
      RawClient c(f.gw->port(), rawPost(path, body, f.auth()));
      c.readToEnd();
      const std::string& got = c.received();
      const CutEnding want = cutEnding(dialect);
      for (const auto& text : want.has)
        EXPECT_NE(got.find(text), std::string::npos) << text << "\n" << got;
      for (const auto& text : want.lacks)
        EXPECT_EQ(got.find(text), std::string::npos) << text << "\n" << got;
      // A chat stream has no terminating chunk, so the client can tell the
      // body is incomplete; the others say so in an event and end cleanly.
      EXPECT_EQ(got.find("\r\n0\r\n\r\n") != std::string::npos, want.lastChunk) << got;
      auto ev = f.waitEvents(1);
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].Verdict, "error");
      break;
    }
    case Fault::ClientLeavesStream: {
      std::vector<SSEEvent> events;
      for (int i = 0; i < 2000; ++i)
        events.emplace_back(sseData(chunkJSON("tick" + std::to_string(i))),
                            std::chrono::milliseconds(5));
      f.upstream.enqueue(sseAnswer(events));
      {
        RawClient c(f.gw->port(), rawPost(path, body, f.auth()));
        ASSERT_TRUE(c.readUntil("tick3"));
      }
      EXPECT_TRUE(f.upstream.waitUntil([&] { return f.upstream.streamsBroken() == 1; }));
      auto ev = f.waitEvents(1);
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].Verdict, "error");
      break;
    }
    case Fault::ClientLeavesSilence: {
      // Before the upstream's headers, and (for the stream) between events:
      // noticed at once, not when the upstream speaks again.
      auto gate = std::make_shared<Gate>();
      ScriptedAnswer silent = stream ? sseAnswer({SSEEvent(sseData(chunkJSON("one"))),
                                                  SSEEvent(sseData(chunkJSON("two")), {}, gate)})
                                     : jsonAnswer(200, "{}");
      if (!stream) silent.headerGate = gate;
      f.upstream.enqueue(silent);
      {
        RawClient c(f.gw->port(), rawPost(path, body, f.auth()));
        if (stream)
          ASSERT_TRUE(c.readUntil("one"));
        else
          ASSERT_TRUE(f.upstream.waitUntil([&] { return f.upstream.requestCount() >= 1; }));
      }  // the client goes away; the gate stays shut
      auto ev = f.waitEvents(1, 10);
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].Verdict, "error");
      EXPECT_NE(ev[0].BlockedReason.find("client disconnected"), std::string::npos)
          << ev[0].BlockedReason;
      EXPECT_FALSE(gate->isOpen());
      gate->open();
      break;
    }
    case Fault::EveryCredentialFails: {
      enqueueDrops(f, 6);
      auto r = httpPost(f.url(path), body, f.auth());
      EXPECT_EQ(r.status, 502) << r.body;
      // One event per credential, then the request's own.
      auto ev = f.eventsInOrder(4);
      ASSERT_EQ(ev.size(), 4u);
      EXPECT_EQ(ev[3].BlockedReason, "all provider credentials failed");
      EXPECT_EQ(ev[3].Verdict, "error");
      break;
    }
    case Fault::RetryableAnswerKept: {
      const std::string overloaded = R"({"error":{"message":"overloaded"}})";
      f.upstream.enqueue(jsonAnswer(503, overloaded));
      enqueueDrops(f, 6);
      auto k = httpPost(f.url(path), body, f.auth());
      EXPECT_EQ(k.status, 503);
      // The upstream's reason, in the shape the endpoint's clients read.
      EXPECT_EQ(
          k.body,
          dialect == Dialect::Messages
              ? R"({"error":{"message":"overloaded","type":"overloaded_error"},"type":"error"})"
              : overloaded);
      EXPECT_EQ(k.header("Content-Type"), "application/json");
      auto ev = f.eventsInOrder(4);
      ASSERT_EQ(ev.size(), 4u);
      EXPECT_EQ(ev[3].BlockedReason, "upstream status 503");
      break;
    }
    case Fault::RedirectRefused: {
      ScriptedAnswer a = jsonAnswer(302, "");
      a.headers = {{"Location", "http://10.0.0.1/internal"}};
      f.upstream.enqueue(a);
      auto r = httpPost(f.url(path), body, f.auth());
      EXPECT_EQ(r.status, 502);
      EXPECT_NE(r.body.find("upstream answered with a redirect"), std::string::npos) << r.body;
      EXPECT_FALSE(r.hasHeader("Location"));
      auto ev = f.waitEvents(1);
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].Verdict, "error");
      break;
    }
  }
}

std::vector<FaultRow> faultRows() {
  std::vector<FaultRow> rows;
  for (Dialect d : {Dialect::Chat, Dialect::Messages, Dialect::Responses}) {
    rows.push_back({d, true, Fault::StreamCut});
    rows.push_back({d, true, Fault::ClientLeavesStream});
    for (bool stream : {false, true})
      for (Fault f : {Fault::ClientLeavesSilence, Fault::EveryCredentialFails,
                      Fault::RetryableAnswerKept, Fault::RedirectRefused})
        rows.push_back({d, stream, f});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Endpoints, ProxyHardeningFaults, ::testing::ValuesIn(faultRows()),
                         [](const auto& info) { return rowName(info.param); });

TEST(ProxyHardening, CorsReflectsOnlyARealOrigin) {
  ProxyFixture f;
  struct {
    std::string origin;
    bool reflected;
  } cases[] = {{"https://portal.example", true},  {"http://127.0.0.1:5173", true},
               {"http://[::1]:8080", true},       {"null", false},
               {"javascript:alert(1)", false},    {"https://a.example, https://b.example", false},
               {"https://a.example/path", false}, {"https://", false}};
  for (const auto& c : cases) {
    auto r = httpGet(f.url("/healthz"), {"Origin: " + c.origin});
    EXPECT_EQ(r.status, 200);
    if (c.reflected) {
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
    } else {
      EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Origin")) << c.origin;
      EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Credentials")) << c.origin;
    }
  }
  // The Bearer scheme is matched in any letter case.
  auto m = httpGet(f.url("/v1/models"), {"Authorization: bEaReR " + f.key});
  EXPECT_EQ(m.status, 200) << m.body;
}

// Whatever texts a client sends, its answered requests reach the usage log on
// every store: a request ID that is not a short printable token is replaced
// by the gateway's own, and invalid bytes or NUL are made storable.
class ProxyUsageTexts : public ::testing::TestWithParam<std::string> {};

TEST_P(ProxyUsageTexts, EveryAnsweredRequestIsInTheUsageLog) {
  if (GetParam() == "postgres" && !std::getenv("ZANTO_TEST_PG_DSN"))
    GTEST_SKIP() << "no PostgreSQL";
  ProxyFixture f(ProxySetup{.driver = GetParam()});
  struct Case {
    std::string requestID;  // the header's value; empty: none sent
    std::string body;
    long status;
    std::string wantID;  // empty: the gateway's own
    std::string wantModel;
  };
  const Case cases[] = {
      {"bad-\xff-id", kChat, 200, "", "m"},
      {std::string(129, 'a'), kChat, 200, "", "m"},
      {"two words", kChat, 200, "", "m"},
      {"ok-token_1.2", kChat, 200, "ok-token_1.2", "m"},
      {"nul-model", R"({"model":"x\u0000y","messages":[]})", 400, "nul-model", "x\xEF\xBF\xBDy"},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (!c.requestID.empty()) headers.push_back("X-Request-ID: " + c.requestID);
    auto r = f.chat(c.body, headers);
    EXPECT_EQ(r.status, c.status) << c.requestID << ": " << r.body;
    // Each event is stored before the next request, so they keep its order.
    ASSERT_EQ(f.waitEvents(++sent).size(), sent);
  }
  auto events = f.eventsInOrder(std::size(cases));
  ASSERT_EQ(events.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& e = events[i];
    if (c.wantID.empty()) {
      EXPECT_EQ(e.RequestID.rfind("req_", 0), 0u) << e.RequestID;
    } else {
      EXPECT_EQ(e.RequestID, c.wantID);
    }
    EXPECT_EQ(e.ModelID, c.wantModel);
  }
  // The upstream saw the same ID the usage log holds.
  auto reqs = f.upstream.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].header("X-Request-ID"), events[0].RequestID);
}

INSTANTIATE_TEST_SUITE_P(Drivers, ProxyUsageTexts, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace zanto::testing
