/*
 * Builds the canned answers of the fake upstream and serves them. handle records each request,
 * then takes the first queued answer whose path suffix fits, or has answerDefault build one from
 * the method, path and JSON body; play sends it, honouring the header delay or gate, interim
 * answers, a pause before each event and deliberate drops. The queue, the gate list, the recorded
 * requests and the stream counters all sit under mu_, and each change is followed by
 * cv_.notify_all() so waitUntil and delayed pauses wake. stop sets stopping_, opens every gate
 * recorded by enqueue and then stops the server, so a paused handler drops its connection instead
 * of waiting on.
 */
#include "support/fake_upstream.hpp"

#include <boost/json.hpp>
#include <optional>

namespace zanto::testing {

namespace bj = boost::json;

namespace {

// Fixed "created" value in every generated body, so the same inputs always serialise to the same
// text.
constexpr long long kCreated = 1700000000;

// Used both for scripted answer paths and for the default routes: "/v1/chat/completions" matches
// "/chat/completions" whatever prefix the base URL adds, and an empty suffix matches any path.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A body that fails to parse, or parses to something other than an object (an empty body, "[1]"),
// yields an empty object, so the default routes fall back to their defaults instead of failing.
bj::object parseObject(const std::string& body) {
  bj::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec || !v.is_object()) return {};
  return v.get_object();
}

// Falls back when the key is missing or not a string: {"model":5} gives the fallback.
std::string textField(const bj::object& o, const char* key, const char* fallback) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->get_string());
  return fallback;
}

// Only a JSON true counts; the string "true" or the number 1 is false.
bool truthy(const bj::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// The total is the sum; with the default counts 12 and 7 it is 19.
bj::object usageObject(int prompt, int completion) {
  return {{"prompt_tokens", prompt},
          {"completion_tokens", completion},
          {"total_tokens", prompt + completion}};
}

// One streaming chunk with a single choice at index 0; delta and finish are values, so a caller
// can pass nullptr to write JSON null for either.
bj::object chunkObject(const std::string& model, bj::value delta, bj::value finish) {
  bj::object choice{
      {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", kCreated},
          {"model", model},
          {"choices", bj::array{std::move(choice)}}};
}

}  // namespace

// ---------------------------------------------------------------- Gate

void Gate::open() {
  {
    // The flag is set under the lock before notifying, so a waiter that checks its predicate
    // cannot miss the change.
    std::lock_guard lk(mu_);
    open_ = true;
  }
  // All waiters wake, since several events or answers may share one gate.
  cv_.notify_all();
}

bool Gate::isOpen() const {
  std::lock_guard lk(mu_);
  return open_;
}

// With a predicate, wait_for returns at once when the gate is already open and returns the
// predicate's value after `limit`, so false means still closed.
bool Gate::wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return open_; });
}

// ---------------------------------------------------------------- helpers

std::string sseData(const std::string& json) {
  return "data: " + json + "\n\n";
}

ScriptedAnswer jsonAnswer(int status, std::string body, std::string path) {
  ScriptedAnswer a;
  a.path = std::move(path);
  a.status = status;
  // Sets the whole header list; a caller wanting more headers adds them to the returned answer.
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

ScriptedAnswer sseAnswer(std::vector<SSEEvent> events, std::string path) {
  ScriptedAnswer a;
  a.path = std::move(path);
  // streamed makes play write the events as chunks and ignore `body`; the status stays at its
  // default of 200.
  a.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  a.streamed = true;
  a.events = std::move(events);
  return a;
}

std::string chatCompletionJSON(const std::string& model, const std::string& content,
                               int promptTokens, int completionTokens) {
  bj::object message{{"role", "assistant"}, {"content", content}};
  bj::object choice{{"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}};
  bj::object o{{"id", "chatcmpl-fake"},
               {"object", "chat.completion"},
               {"created", kCreated},
               {"model", model},
               {"choices", bj::array{std::move(choice)}},
               {"usage", usageObject(promptTokens, completionTokens)}};
  return bj::serialize(o);
}

std::vector<SSEEvent> chatStreamEvents(const std::string& model,
                                       const std::vector<std::string>& pieces, bool usage,
                                       int promptTokens, int completionTokens) {
  std::vector<SSEEvent> out;
  auto add = [&](const bj::object& o) { out.emplace_back(sseData(bj::serialize(o))); };
  // The first chunk carries the role and an empty content; with two pieces and usage the result
  // holds six events: role, two pieces, finish, usage and [DONE].
  add(chunkObject(model, bj::object{{"role", "assistant"}, {"content", ""}}, nullptr));
  for (const auto& p : pieces) add(chunkObject(model, bj::object{{"content", p}}, nullptr));
  add(chunkObject(model, bj::object{}, "stop"));
  if (usage) {
    bj::object u = chunkObject(model, nullptr, nullptr);
    // The choice built by chunkObject is discarded: the usage chunk carries an empty choices array
    // next to "usage".
    u["choices"] = bj::array{};
    u["usage"] = usageObject(promptTokens, completionTokens);
    add(u);
  }
  // Written as a literal because [DONE] is not JSON and so cannot go through serialize.
  out.emplace_back("data: [DONE]\n\n");
  return out;
}

std::string toolCallJSON(const std::string& model, const std::string& callID,
                         const std::string& name, const std::string& arguments,
                         const std::string& text) {
  bj::object fn{{"name", name}, {"arguments", arguments}};
  bj::object call{{"id", callID}, {"type", "function"}, {"function", std::move(fn)}};
  // An empty text becomes JSON null content rather than "".
  bj::object message{{"role", "assistant"},
                     {"content", text.empty() ? bj::value(nullptr) : bj::value(text)},
                     {"tool_calls", bj::array{std::move(call)}}};
  bj::object choice{{"index", 0}, {"message", std::move(message)}, {"finish_reason", "tool_calls"}};
  bj::object o{{"id", "chatcmpl-tool"},
               {"object", "chat.completion"},
               {"created", kCreated},
               {"model", model},
               {"choices", bj::array{std::move(choice)}},
               {"usage", usageObject(kFakePromptTokens, kFakeCompletionTokens)}};
  return bj::serialize(o);
}

std::vector<SSEEvent> toolCallStreamEvents(const std::string& model, const std::string& text,
                                           const std::string& callID, const std::string& name,
                                           const std::vector<std::string>& fragments,
                                           int promptTokens, int completionTokens) {
  std::vector<SSEEvent> out;
  auto add = [&](const bj::object& o) { out.emplace_back(sseData(bj::serialize(o))); };
  // The text chunk is sent even when text is empty.
  add(chunkObject(model, bj::object{{"role", "assistant"}, {"content", text}}, nullptr));
  // Only the first tool-call delta carries id, type and name, with empty arguments; later deltas
  // carry index 0 and one arguments fragment, which a client joins, e.g. "{\"a\"" and ":1}" give
  // {"a":1}.
  bj::object first{{"index", 0}, {"id", callID}, {"type", "function"},
                   {"function", bj::object{{"name", name}, {"arguments", ""}}}};
  add(chunkObject(model, bj::object{{"tool_calls", bj::array{first}}}, nullptr));
  for (const auto& f : fragments) {
    bj::object piece{{"index", 0}, {"function", bj::object{{"arguments", f}}}};
    add(chunkObject(model, bj::object{{"tool_calls", bj::array{piece}}}, nullptr));
  }
  add(chunkObject(model, bj::object{}, "tool_calls"));
  // Unlike chatStreamEvents, the usage chunk is always included.
  bj::object u = chunkObject(model, nullptr, nullptr);
  u["choices"] = bj::array{};
  u["usage"] = usageObject(promptTokens, completionTokens);
  add(u);
  out.emplace_back("data: [DONE]\n\n");
  return out;
}

// ---------------------------------------------------------------- FakeUpstream

FakeUpstream::FakeUpstream() {
  server_ = std::make_unique<TestHttpServer>(
      [this](const TestRequest& req, TestResponse& res) { handle(req, res); });
}

FakeUpstream::~FakeUpstream() {
  // Opens gates and wakes delayed handlers first, so no handler is left blocked when the members
  // go.
  stop();
}

void FakeUpstream::stop() {
  // Gates are copied under mu_ and opened after it is released, so mu_ and a gate's own mutex are
  // never held together here.
  std::vector<std::shared_ptr<Gate>> gates;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    gates = gates_;
  }
  // Wakes delayed pauses, whose predicate now sees stopping_.
  cv_.notify_all();
  for (auto& g : gates) g->open();
  server_->stop();
}

void FakeUpstream::enqueue(ScriptedAnswer answer) {
  std::lock_guard lk(mu_);
  // Only gates of enqueued answers are recorded, and stop opens exactly these.
  if (answer.headerGate) gates_.push_back(answer.headerGate);
  for (const auto& ev : answer.events)
    if (ev.gate) gates_.push_back(ev.gate);
  queue_.push_back(std::move(answer));
}

std::vector<TestRequest> FakeUpstream::requests() const {
  std::lock_guard lk(mu_);
  // Returns a copy, so the caller reads it without holding the lock.
  return requests_;
}

std::size_t FakeUpstream::requestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

std::size_t FakeUpstream::streamedBytes() const {
  std::lock_guard lk(mu_);
  return streamedBytes_;
}

int FakeUpstream::streamsEnded() const {
  std::lock_guard lk(mu_);
  return streamsEnded_;
}

int FakeUpstream::streamsBroken() const {
  std::lock_guard lk(mu_);
  return streamsBroken_;
}

bool FakeUpstream::waitUntil(const std::function<bool()>& pred,
                             std::chrono::milliseconds limit) const {
  // Checks pred, then sleeps at most 20 ms or until a notification; with the default 10 s limit
  // and no traffic that is about 500 checks.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // pred may read our counters, so it runs unlocked; the short wait covers a
    // notification that came in between.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

void FakeUpstream::handle(const TestRequest& req, TestResponse& res) {
  std::optional<ScriptedAnswer> scripted;
  {
    std::lock_guard lk(mu_);
    // Recorded before matching, so a request whose answer is later dropped still counts.
    requests_.push_back(req);
    const std::string path = req.path();
    // First queued answer in order whose path fits; an answer for another path stays queued, e.g.
    // with [/embeddings, any] a chat request takes the second.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->path.empty() || endsWith(path, it->path)) {
        scripted = std::move(*it);
        queue_.erase(it);
        break;
      }
    }
  }
  // Notified after unlocking so waitUntil sees the new request count.
  cv_.notify_all();
  // Played outside the lock, so a slow or gated answer does not hold up other requests or the
  // counters.
  if (scripted)
    play(*scripted, res);
  else
    answerDefault(req, res);
}

// Sleeps or waits for the gate; false when the upstream is stopping.
bool FakeUpstream::pause(const SSEEvent& ev) {
  // The result of wait is ignored: a gate still closed after its 30-second default lets the event
  // go anyway.
  if (ev.gate) ev.gate->wait();
  if (ev.delay.count() > 0) {
    std::unique_lock lk(mu_);
    // The delay is cut short as soon as stop sets stopping_.
    cv_.wait_for(lk, ev.delay, [&] { return stopping_; });
  }
  // Checked last, so an event released by stop opening its gate is dropped rather than sent.
  std::lock_guard lk(mu_);
  return !stopping_;
}

void FakeUpstream::play(const ScriptedAnswer& a, TestResponse& res) {
  // The header phase reuses pause with an event of empty data carrying headerDelay and headerGate.
  if (!pause(SSEEvent({}, a.headerDelay, a.headerGate))) return res.drop();
  if (a.dropBeforeAnswer) return res.drop();
  for (int code : a.interim) res.interim(code, {{"X-Interim", "yes"}});
  // A whole answer is sent in one piece; dropAfterEvents does not apply to it.
  if (!a.streamed) return res.send(a.status, a.headers, a.body);

  res.begin(a.status, a.headers);
  for (const auto& ev : a.events) {
    if (!pause(ev)) return res.drop();
    // Bytes count only for successful writes; a failed write counts one broken stream and drops
    // the connection.
    const bool ok = res.write(ev.data);
    {
      std::lock_guard lk(mu_);
      if (ok)
        streamedBytes_ += ev.data.size();
      else
        ++streamsBroken_;
    }
    cv_.notify_all();
    if (!ok) return res.drop();
  }
  // A cut after all events counts neither as ended nor as broken.
  if (a.dropAfterEvents) {
    res.drop();
  } else {
    res.end();
    std::lock_guard lk(mu_);
    ++streamsEnded_;
  }
  cv_.notify_all();
}

void FakeUpstream::answerDefault(const TestRequest& req, TestResponse& res) {
  const std::string path = req.path();
  const bj::object body = parseObject(req.body);
  if (req.method == "POST" && endsWith(path, "/chat/completions")) {
    const std::string model = textField(body, "model", "gpt-4o-mini");
    if (truthy(body, "stream")) {
      bool usage = false;
      // Usage comes only when stream_options.include_usage is true; the non-streamed answer always
      // carries it.
      if (auto* so = body.if_contains("stream_options"); so && so->is_object()) {
        usage = truthy(so->get_object(), "include_usage");
      }
      return play(
          sseAnswer(chatStreamEvents(model, {"Hello", " from", " the fake upstream."}, usage)),
          res);
    }
    return play(jsonAnswer(200, chatCompletionJSON(model, "Hello from the fake upstream.")), res);
  }
  if (req.method == "POST" && endsWith(path, "/embeddings")) {
    const std::string model = textField(body, "model", "text-embedding-3-small");
    // A string or missing input counts as one; an array of 3 gives 3 embeddings and 12 tokens, at
    // 4 tokens per input.
    std::size_t inputs = 1;
    if (auto* in = body.if_contains("input"); in && in->is_array()) inputs = in->get_array().size();
    bj::array data;
    for (std::size_t i = 0; i < inputs; ++i) {
      data.push_back(bj::object{{"object", "embedding"},
                                {"index", i},
                                {"embedding", bj::array{0.0123, -0.0456, 0.0789}}});
    }
    const int tokens = static_cast<int>(inputs) * 4;
    bj::object o{{"object", "list"},
                 {"data", std::move(data)},
                 {"model", model},
                 {"usage", bj::object{{"prompt_tokens", tokens}, {"total_tokens", tokens}}}};
    return play(jsonAnswer(200, bj::serialize(o)), res);
  }
  if (req.method == "GET" && endsWith(path, "/models")) {
    bj::array data;
    for (const char* id : {"gpt-4o-mini", "gpt-4o", "text-embedding-3-small"}) {
      data.push_back(bj::object{
          {"id", id}, {"object", "model"}, {"created", kCreated}, {"owned_by", "openai"}});
    }
    return play(jsonAnswer(200, bj::serialize(bj::object{{"object", "list"}, {"data", data}})),
                res);
  }
  // Anything else gets 404 with an error naming method and path, e.g. "Unknown request URL: GET
  // /v1/foo".
  bj::object err{{"message", "Unknown request URL: " + req.method + " " + path},
                 {"type", "invalid_request_error"},
                 {"code", "unknown_url"}};
  play(jsonAnswer(404, bj::serialize(bj::object{{"error", err}})), res);
}

}  // namespace zanto::testing
