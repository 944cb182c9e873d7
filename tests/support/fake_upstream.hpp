#pragma once
// A scriptable OpenAI-compatible upstream for tests, over real sockets.
//
// Each test queues the answers it wants (status, headers, body; or a stream of
// server-sent events with a pause or a gate before each; a connection cut
// mid-stream; a slow start before the headers). A request that finds no queued
// answer for its path gets a realistic default: a chat completion with usage
// (or its event stream when the body asks for "stream": true) for
// POST …/chat/completions, embeddings for POST …/embeddings, and a model list
// for GET …/models. Every request is recorded for assertions.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_http_server.hpp"

namespace zanto::testing {

// A one-shot latch a test opens to let a scripted answer go on. Stopping the
// upstream opens every gate, so no handler outlives the test.
class Gate {
 public:
  void open();
  bool isOpen() const;
  // False when still closed after `limit`.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct SSEEvent {
  SSEEvent(std::string data, std::chrono::milliseconds delay = {},
           std::shared_ptr<Gate> gate = nullptr)
      : data(std::move(data)), delay(delay), gate(std::move(gate)) {}
  std::string data;                 // sent as one chunk, e.g. "data: {…}\n\n"
  std::chrono::milliseconds delay;  // pause before it
  std::shared_ptr<Gate> gate;       // when set, wait for it before sending
};

struct ScriptedAnswer {
  std::string path;  // only for requests whose path ends with this; empty: any
  int status = 200;
  HeaderList headers;
  std::string body;  // a whole answer, with Content-Length
  // A chunked answer, one chunk per event, instead of `body`.
  bool streamed = false;
  std::vector<SSEEvent> events;
  bool dropAfterEvents = false;   // cut the connection instead of ending the stream
  bool dropBeforeAnswer = false;  // close without answering at all
  // Informational answers (100, 103, …) sent ahead, each with "X-Interim: yes".
  std::vector<int> interim;
  // Slow start: held back before the status line.
  std::chrono::milliseconds headerDelay{0};
  std::shared_ptr<Gate> headerGate;
};

// Token counts the default answers report.
inline constexpr int kFakePromptTokens = 12;
inline constexpr int kFakeCompletionTokens = 7;

// "data: <json>\n\n"
std::string sseData(const std::string& json);
// A whole JSON answer.
ScriptedAnswer jsonAnswer(int status, std::string body, std::string path = {});
// A text/event-stream answer of the given events.
ScriptedAnswer sseAnswer(std::vector<SSEEvent> events, std::string path = {});
// A chat completion (with usage) as the default answer writes it.
std::string chatCompletionJSON(const std::string& model, const std::string& content,
                               int promptTokens = kFakePromptTokens,
                               int completionTokens = kFakeCompletionTokens);
// The events of a streamed chat completion: a role chunk, one chunk per piece, a
// finish chunk, a usage chunk when `usage` is set, then [DONE].
std::vector<SSEEvent> chatStreamEvents(const std::string& model,
                                       const std::vector<std::string>& pieces, bool usage = true,
                                       int promptTokens = kFakePromptTokens,
                                       int completionTokens = kFakeCompletionTokens);

// A chat completion whose message calls one tool (finish reason "tool_calls"),
// with `text` before it when not empty.
std::string toolCallJSON(const std::string& model, const std::string& callID,
                         const std::string& name, const std::string& arguments,
                         const std::string& text = {});
// A streamed reply: `text` (may be empty), then one tool call whose
// arguments arrive in the given fragments, the finish, usage and [DONE].
std::vector<SSEEvent> toolCallStreamEvents(const std::string& model, const std::string& text,
                                           const std::string& callID, const std::string& name,
                                           const std::vector<std::string>& fragments,
                                           int promptTokens = kFakePromptTokens,
                                           int completionTokens = kFakeCompletionTokens);

class FakeUpstream {
 public:
  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  int port() const { return server_->port(); }
  std::string url() const { return server_->baseURL(); }  // http://127.0.0.1:<port>
  std::string baseURL() const { return url() + "/v1"; }   // the OpenAI-compatible root

  // Answers are taken in order, each by the first request whose path fits.
  void enqueue(ScriptedAnswer answer);

  std::vector<TestRequest> requests() const;
  std::size_t requestCount() const;
  int connections() const { return server_->connections(); }

  // Progress of streamed answers: bytes written to the socket, streams sent to
  // the end, streams whose client went away (a write failed).
  std::size_t streamedBytes() const;
  int streamsEnded() const;
  int streamsBroken() const;

  // Waits until `pred` holds (checked whenever a request or a chunk went by).
  bool waitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Opens every gate and stops serving; called by the destructor.
  void stop();

 private:
  void handle(const TestRequest& req, TestResponse& res);
  bool pause(const SSEEvent& ev);
  void play(const ScriptedAnswer& a, TestResponse& res);
  void answerDefault(const TestRequest& req, TestResponse& res);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<ScriptedAnswer> queue_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::vector<TestRequest> requests_;
  std::size_t streamedBytes_ = 0;
  int streamsEnded_ = 0;
  int streamsBroken_ = 0;
  bool stopping_ = false;
  std::unique_ptr<TestHttpServer> server_;
};

}  // namespace zanto::testing
