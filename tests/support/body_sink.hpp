#pragma once
// An upstream that reads a request's head and then takes its body only as a
// test says: never (the body stays stuck in the socket buffers, which are kept
// small), slowly, or at once. A body read to its end is answered with a chat
// completion. For the upload side of a request, which the scripted fake
// upstream cannot hold back: it reads every body before answering.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zanto::testing {

struct BodyPace {
  bool never = false;                 // stall: the body is not read at all
  std::size_t chunk = 1 << 20;        // bytes taken at a time
  std::chrono::milliseconds pause{};  // between two chunks
};

class BodySink {
 public:
  // `pace` sees the request head (request line and headers as sent).
  explicit BodySink(std::function<BodyPace(const std::string& head)> pace);
  ~BodySink();
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int stalled() const { return stalled_.load(); }    // requests whose body was never read
  int answered() const { return answered_.load(); }  // bodies read whole and answered
  void stop();

 private:
  void acceptLoop();
  void serve(int fd);

  std::function<BodyPace(const std::string&)> pace_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> stalled_{0};
  std::atomic<int> answered_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zanto::testing
