#pragma once
// Pieces of the single sign-on login shared by its files and open to tests:
// provider discovery, the PKCE secrets, the loopback callback server and the
// flow with an injectable wait. Not for other folders.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/query.hpp"
#include "login/login.hpp"

namespace zanto::login {

struct ProviderEndpoints {
  std::string authorization;
  std::string token;
};

// GET <issuer without trailing "/">/.well-known/openid-configuration.
Result<ProviderEndpoints> discover(const std::string& issuer, Deadline deadline);

std::string base64URL(std::string_view bytes);
// n random bytes in base64url without padding.
Result<std::string> randomURLString(size_t n);
struct PKCEPair {
  std::string verifier;
  std::string challenge;  // S256 of the verifier
};
Result<PKCEPair> pkce();

// Percent-encoding as forms and query strings use it (space as "+").
std::string formEscape(std::string_view s);
// The first value of key in a query string ("" when absent).
using ::zanto::queryValue;

// Text from the network made safe to print on a terminal: control
// characters (C0, DEL, C1) and invalid bytes as \n, \r, \t, \x.. or \u....;
// everything else unchanged.
std::string terminalSafe(std::string_view s);

// The loopback HTTP server that receives the provider's redirect. It listens
// on 127.0.0.1 with a port the system picks and answers each request with
// what the handler returns, on a thread of its own. Every connection is
// closed after one answer; one that sends no complete request within 10 s is
// dropped.
struct CallbackReply {
  int status = 200;
  std::string contentType;
  std::string body;
};
using CallbackHandler =
    std::function<CallbackReply(const std::string& path, const std::string& query)>;

class CallbackServer {
 public:
  // Binds the listener; the handler runs once start() is called.
  static Result<std::unique_ptr<CallbackServer>> listen();
  virtual ~CallbackServer() = default;
  virtual int port() const = 0;
  virtual void start(CallbackHandler handler) = 0;
  // Stops accepting, lets requests in progress finish within grace, then
  // closes everything. Safe to call twice; the destructor calls it.
  virtual void shutdown(std::chrono::milliseconds grace) = 0;
};

struct SSOWait {
  // How long the login waits for the browser's callback.
  std::chrono::milliseconds callbackWait = std::chrono::seconds(300);
};

// Login with its wait made explicit (tests shorten it).
Result<LoginResult> loginWith(const SSOOptions& o, Deadline deadline, const SSOWait& wait);

// The context error a passed deadline reports.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace zanto::login
