#pragma once
// A small HTTP/1.1 server for tests: one thread per connection, a handler that
// can answer whole, stream chunk by chunk with pauses, or drop the connection.
// It stands in for upstream providers and identity providers.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zanto::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TestRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;
  std::string body;
  // First value of a header, matched without regard to case; empty when absent.
  std::string header(const std::string& name) const;
  std::string path() const;  // target without the query
};

class TestResponse {
 public:
  virtual ~TestResponse() = default;
  // A complete answer with Content-Length.
  virtual void send(int status, const HeaderList& headers, const std::string& body) = 0;
  // Starts a chunked answer; write() sends and flushes one chunk.
  virtual void begin(int status, const HeaderList& headers) = 0;
  virtual bool write(const std::string& chunk) = 0;
  virtual void end() = 0;
  // Closes the connection at once (mid-answer when begun).
  virtual void drop() = 0;
  // An informational (1xx) answer ahead of the real one.
  virtual void interim(int status, const HeaderList& headers) = 0;
};

using TestHandler = std::function<void(const TestRequest&, TestResponse&)>;

class TestHttpServer {
 public:
  explicit TestHttpServer(TestHandler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far (to check that clients reuse them).
  int connections() const { return connections_.load(); }
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> connections_{0};
};

}  // namespace zanto::testing
