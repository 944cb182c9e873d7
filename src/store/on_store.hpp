#pragma once
// Runs a blocking call on the store executor and resumes the calling
// coroutine on its own executor afterwards.

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace zanto::store {

// The call is taken by reference: pass a named lambda
// (auto f = [&] {...}; co_await onStore(pool, f);). GCC 12 destroys a
// lambda-expression or a braced aggregate written directly as an argument of
// a coroutine call twice; everywhere in this program such arguments are
// named locals first.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> onStore(boost::asio::thread_pool& pool, F&& f) {
  namespace asio = boost::asio;
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(pool.get_executor(), asio::use_awaitable));
  std::optional<std::invoke_result_t<F&>> result;
  std::exception_ptr fault;
  try {
    result.emplace(f());
  } catch (...) {
    fault = std::current_exception();
  }
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  if (fault) std::rethrow_exception(fault);
  co_return std::move(*result);
}

}  // namespace zanto::store
