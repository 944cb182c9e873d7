/*
 * Turns fetched JWKS bodies into shared, immutable key sets and runs KeySetCache's refresh.
 * refresh decides under the cache mutex whether to return a newer set, join the fetch in flight,
 * or start a new one; it then waits on a Pending object. runFetch performs the configured fetch,
 * stores a successful set in keys_, clears inflight_ only if it still names this Pending, and then
 * settles it. Pending keeps the outcome and its waiters. Each waiter is resumed by a post to its
 * own executor: with the settled result, when its own timer fires, or when it is cancelled,
 * whichever happens first.
 */
#include "authn/key_set.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <optional>

#include "common/log.hpp"

namespace zanto::authn {

namespace asio = boost::asio;

Result<KeySetPtr> decodeKeySet(const std::string& uri, std::string_view body) {
  auto keys = jws::parseJWKS(body);
  if (!keys) return wrap("fetching signing keys from " + uri, keys.error());
  // The set is const behind a shared pointer, so a caller still holding one from current() keeps a
  // stable snapshot while keys_ is replaced.
  return std::make_shared<const KeySet>(std::move(*keys));
}

// One fetch and the tokens waiting for it. Each waiter has its own deadline
// timer; the timers are touched only under mu, so waiting, settling and
// cancelling may race from any threads.
class KeySetCache::Pending : public std::enable_shared_from_this<Pending> {
 public:
  using Handler = asio::any_completion_handler<void(Result<KeySetPtr>)>;

  // Not a coroutine itself: the initiation is handed to async_initiate outside
  // one, which g++ 12 needs to destroy the lambda only once.
  asio::awaitable<Result<KeySetPtr>> wait(std::chrono::nanoseconds limit) {
    // The captured self keeps this Pending alive until the initiation has run join.
    auto self = shared_from_this();
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<KeySetPtr>)>(
        [self, limit](auto handler) {
          // A handler with no associated executor is resumed on the system executor.
          asio::any_io_executor ex = asio::get_associated_executor(
              handler, asio::any_io_executor(asio::system_executor()));
          self->join(Handler(std::move(handler)), std::move(ex), limit);
        },
        asio::use_awaitable);
  }

  void settle(Result<KeySetPtr> r) {
    std::vector<Waiter> ws;
    {
      std::lock_guard lk(mu_);
      // result_ is kept so that a wait joining after settlement completes at once instead of
      // hanging. The timers are cancelled under mu, so their handlers see an error code and return
      // without dropping anything.
      result_ = r;
      ws.swap(waiters_);
      for (auto& w : ws) w.timer->cancel();
    }
    // Delivery happens after the lock is released, so a waiter that joins during delivery sees
    // result_ already set.
    for (auto& w : ws) deliver(std::move(w), r);
  }

 private:
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    asio::any_io_executor executor;
    std::shared_ptr<asio::steady_timer> timer;
  };

  // Installed in the awaiting coroutine's cancellation slot while it waits.
  struct OnCancel {
    std::weak_ptr<Pending> pending;
    std::uint64_t id;
    void operator()(asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto p = pending.lock()) p->drop(id, "context canceled");
    }
  };

  void join(Handler handler, asio::any_io_executor ex, std::chrono::nanoseconds limit) {
    std::unique_lock lk(mu_);
    if (result_) {
      Result<KeySetPtr> r = *result_;
      lk.unlock();
      // Id 0 and a null timer are safe here because this waiter is never put in waiters_; ids from
      // next_ start at 1, so drop cannot match it.
      deliver(Waiter{0, std::move(handler), ex, nullptr}, std::move(r));
      return;
    }
    const std::uint64_t id = next_++;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(limit));
    timer->async_wait([w = weak_from_this(), id, limit](boost::system::error_code ec) {
      // A set error code means settle or drop cancelled the timer, and that path already handled
      // the waiter.
      if (ec) return;
      auto p = w.lock();
      if (!p) return;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
      p->drop(id, "timed out after " + std::to_string(ms) + "ms waiting for signing keys");
    });
    auto slot = asio::get_associated_cancellation_slot(handler);
    // OnCancel holds only a weak pointer, so the handler's slot does not keep a finished Pending
    // alive.
    if (slot.is_connected()) slot.template emplace<OnCancel>(OnCancel{weak_from_this(), id});
    waiters_.push_back(Waiter{id, std::move(handler), std::move(ex), std::move(timer)});
  }

  // Ends one wait early; a no-op when the fetch settled it already.
  void drop(std::uint64_t id, std::string cause) {
    std::optional<Waiter> w;
    {
      std::lock_guard lk(mu_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id != id) continue;
        w.emplace(std::move(*it));
        waiters_.erase(it);
        w->timer->cancel();
        break;
      }
    }
    // The waiter is found at most once, so a timeout racing a cancellation or settle delivers
    // exactly one result.
    if (w) deliver(std::move(*w), fail(std::move(cause)));
  }

  // Always posted: a waiter never resumes inside the fetch or under a lock.
  static void deliver(Waiter w, Result<KeySetPtr> r) {
    asio::post(w.executor, [h = std::move(w.handler), r = std::move(r)]() mutable {
      // Clearing the slot detaches OnCancel before resumption, so a later cancellation of the
      // coroutine no longer reaches this Pending.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(r));
    });
  }

  std::mutex mu_;
  std::optional<Result<KeySetPtr>> result_;
  std::vector<Waiter> waiters_;
  std::uint64_t next_ = 1;
};

KeySetCache::KeySetCache(std::string uri, KeySetPtr initial, OIDCOptions options)
    : uri_(std::move(uri)), opts_(std::move(options)), keys_(std::move(initial)) {
  // The initial set counts as a fetch, so the first refresh can start only after refreshInterval
  // has passed since construction.
  lastFetch_ = clock();
}

Time KeySetCache::clock() const {
  return opts_.clock ? opts_.clock() : now();
}

KeySetPtr KeySetCache::current() const {
  std::lock_guard lk(mu_);
  return keys_;
}

asio::awaitable<Result<KeySetPtr>> KeySetCache::refresh(KeySetPtr seen) {
  std::shared_ptr<Pending> pending;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    // Pointer identity: any set installed after the caller read `seen` differs from it, even if
    // its keys are equal.
    if (keys_ != seen) {
      seen = keys_;  // another token's refresh brought a newer set
    } else if (inflight_) {
      pending = inflight_;
    } else if (const Time t = clock(); t - lastFetch_ >= opts_.refreshInterval) {
      lastFetch_ = t;  // failed fetches count too
      pending = inflight_ = std::make_shared<Pending>();
      start = true;
    }
  }
  // Both the newer-set case and the inside-the-window case end here without waiting.
  if (!pending) co_return seen;
  if (start) {
    if (!opts_.fetch) {
      // settle stores the error, so the wait below completes with it at once.
      pending->settle(fail("fetching signing keys: no key-set fetcher configured"));
    } else {
      auto ex = co_await asio::this_coro::executor;
      // The copy of shared_from_this keeps the cache alive for the detached fetch even if every
      // owner lets go.
      auto fetching = runFetch(shared_from_this(), pending);
      asio::co_spawn(ex, std::move(fetching), asio::detached);
    }
  }
  // The starter waits like any other token, with its own keyWait limit; a fetch that settles first
  // still delivers through result_.
  auto waiting = pending->wait(opts_.keyWait);
  co_return co_await std::move(waiting);
}

asio::awaitable<void> KeySetCache::runFetch(std::shared_ptr<KeySetCache> self,
                                            std::shared_ptr<Pending> pending) {
  Result<KeySetPtr> got = fail("fetching signing keys: no answer");
  try {
    auto fetching = self->opts_.fetch(self->uri_, kMaxDocumentBytes);
    auto body = co_await std::move(fetching);
    got = body ? decodeKeySet(self->uri_, *body) : wrap("fetching signing keys", body.error());
  } catch (const std::exception& e) {
    got = fail(std::string("fetching signing keys: ") + e.what());
  }
  // Waiters may all have given up by now; the operator still learns why keys
  // did not refresh.
  if (!got) log::warn("signing key refresh failed", {{"error", got.error().message}});
  {
    std::lock_guard lk(self->mu_);
    // A failed fetch leaves the keys in hand untouched.
    if (got) self->keys_ = *got;
    // inflight_ is cleared only if it still names this fetch, so a later refresh can start the
    // next one.
    if (self->inflight_ == pending) self->inflight_.reset();
  }
  // Settling after releasing the cache lock keeps the cache mutex and Pending's mutex from being
  // held together here.
  pending->settle(std::move(got));
}

}  // namespace zanto::authn
