#pragma once
// The identity provider's signing keys in hand, and their refresh. Internal to
// authn.
//
// A token naming a key we do not hold asks for a refresh. At most one fetch of
// the key set runs at a time; every token that needs keys meanwhile waits for
// that same fetch, each no longer than its own limit. Fetches start no more
// often than the refresh interval, failed ones included, so a broken or
// hostile provider is not hammered by forged tokens.
//
// Threading: every member may be called from any thread. A refresh runs its
// fetch on the executor of the caller that started it and resumes each waiter
// on its own executor. The cache must be held by a shared_ptr: a running fetch
// keeps it alive.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "authn/authn.hpp"
#include "authn/jws.hpp"

namespace zanto::authn {

using KeySet = std::vector<jws::PublicKey>;
using KeySetPtr = std::shared_ptr<const KeySet>;

// Larger than any real discovery document or key set.
inline constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;

// Reads a fetched key set; errors read "fetching signing keys from <uri>: …".
Result<KeySetPtr> decodeKeySet(const std::string& uri, std::string_view body);

class KeySetCache : public std::enable_shared_from_this<KeySetCache> {
 public:
  // initial: the set fetched at start; its fetch opens the refresh window.
  KeySetCache(std::string uri, KeySetPtr initial, OIDCOptions options);

  KeySetPtr current() const;

  // The set to use once `seen` turned out not to hold a token's key: a newer
  // set when one arrived since `seen` was taken; else the outcome of the
  // running fetch or of a new one; `seen` itself inside the refresh window.
  // A failed or timed-out fetch is an error; the keys in hand stay.
  boost::asio::awaitable<Result<KeySetPtr>> refresh(KeySetPtr seen);

 private:
  class Pending;
  static boost::asio::awaitable<void> runFetch(std::shared_ptr<KeySetCache> self,
                                               std::shared_ptr<Pending> pending);
  Time clock() const;

  const std::string uri_;
  const OIDCOptions opts_;

  mutable std::mutex mu_;  // guards the members below
  KeySetPtr keys_;
  Time lastFetch_;
  std::shared_ptr<Pending> inflight_;
};

}  // namespace zanto::authn
