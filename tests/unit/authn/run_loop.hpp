#pragma once
// An io_context that two threads run for a whole test, with a blocking way in
// for test code: verifiers are coroutines, and key-set fetches need the loop
// running while the test waits.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
#include <vector>

#include "authn/authn.hpp"
#include "upstream/fetch.hpp"

namespace zanto::testing {

class RunLoop {
 public:
  RunLoop() : work_(boost::asio::make_work_guard(ioc)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~RunLoop() {
    work_.reset();
    ioc.stop();
    for (auto& t : threads_) t.join();
  }

  // Starts op on the loop; the future holds its result.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(ioc, std::move(op), boost::asio::use_future);
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return start(std::move(op)).get();
  }

  boost::asio::io_context ioc;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Key-set fetches through f, as the server wires them.
inline authn::AsyncFetch fetchThrough(const upstream::Fetcher& f) {
  return [&f](std::string url, std::size_t maxBody) { return f.Get(std::move(url), maxBody); };
}

}  // namespace zanto::testing
