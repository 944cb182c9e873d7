#pragma once
// A fake OpenID Connect identity provider over real sockets: a discovery
// document, a JWKS with RSA and EC keys made with OpenSSL at start, key
// rotation, fetch counters, a slow key-set endpoint on demand and a token
// minter (honest and forged tokens).
// Further endpoints (authorisation, token) are added with route().
//
// Thread-safe: tests change keys while the server threads answer.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/test_http_server.hpp"

namespace zanto::testing {

enum class IdPKeyType { RSA2048, P256, P384 };

struct MintOptions {
  // The "kid" written into the header; the signing key's own kid when unset.
  std::optional<std::string> kid;
  bool omitKid = false;
  // Further header members (they win over "alg", "kid" and "typ").
  boost::json::object header;
};

class FakeIdP {
 public:
  // Keys present from the start, all published: an RSA key usable for RS*/PS*
  // and one EC key per curve.
  static constexpr const char* kRSAKey = "rsa-1";
  static constexpr const char* kP256Key = "ec-p256";
  static constexpr const char* kP384Key = "ec-p384";

  // issuerPath: a path under the server's address ("/realms/test"); the issuer
  // is the base URL followed by it.
  explicit FakeIdP(std::string issuerPath = "");
  ~FakeIdP();
  FakeIdP(const FakeIdP&) = delete;
  FakeIdP& operator=(const FakeIdP&) = delete;

  std::string issuer() const;
  std::string baseURL() const { return server_->baseURL(); }
  std::string jwksURL() const { return issuer() + "/jwks"; }
  void stop() { server_->stop(); }

  // Keys. A new key is generated; publish decides whether the JWKS shows it.
  // jwkAlg, when set, is written as the JWK's "alg".
  void addKey(const std::string& kid, IdPKeyType type, bool publish = true,
              const std::string& jwkAlg = "");
  void publish(const std::string& kid, bool published);
  void removeKey(const std::string& kid);  // gone from the JWKS and from signing
  // A raw JWKS body in place of the published keys; nullopt restores them.
  void setJWKSBody(std::optional<std::string> body);
  std::string publicKeyPEM(const std::string& kid) const;

  // Discovery. Members set here override the generated ones ("issuer" too).
  void setDiscoveryMember(const std::string& key, boost::json::value v);
  void setDiscoveryStatus(int status);  // 200 by default

  int discoveryFetches() const;
  int jwksFetches() const;   // requests received
  int jwksAnswered() const;  // answers sent

  // A slow provider: key-set answers from now on wait `upTo` before they go,
  // or until releaseJWKS(), which also ends the hold.
  void holdJWKS(std::chrono::milliseconds upTo);
  void releaseJWKS();

  // Answers path (no query) with handler, ahead of the built-in endpoints.
  void route(const std::string& path, TestHandler handler);

  // A browser page at `origin` may call the provider (discovery, token
  // exchange): every answer then allows that origin and preflights are
  // answered. Off by default; "" turns it off again.
  void allowOrigin(const std::string& origin);

  // The authorisation-code flow with PKCE. <issuer>/authorize redirects (302)
  // to the request's redirect_uri with a fresh code and the state, or with
  // the error set by failAuthorize(). <issuer>/token accepts each code once,
  // for the client ID, redirect URI and S256 verifier it was issued for, and
  // answers the members set by setTokenResponse() (by default an opaque
  // access token for an hour); anything else gets 400
  // {"error":"invalid_grant",...}.
  struct AuthorizeRequest {
    std::string clientID, redirectURI, scope, state, challenge, challengeMethod, responseType;
    std::string query;  // as received
  };
  void failAuthorize(const std::string& error, const std::string& description);  // "" clears
  void setTokenResponse(boost::json::object members);
  std::optional<AuthorizeRequest> lastAuthorize() const;
  int tokenRequests() const;
  // Why the last refused token request was refused ("" when none was).
  std::string lastTokenRefusal() const;

  // Claims of a valid ID token: iss, aud, sub, iat, exp (now + ttl), and
  // preferred_username when given.
  boost::json::object claims(const std::string& audience, const std::string& sub,
                             const std::string& preferredUsername = "",
                             long ttlSeconds = 3600) const;

  // A token signed with key kid using alg (any of RS/PS 256/384/512, ES256, ES384).
  std::string mint(const std::string& kid, const std::string& alg,
                   const boost::json::object& claims, const MintOptions& opts = {}) const;
  // Forgeries: alg "none" with an empty signature; HS256 keyed with the PEM of a
  // published public key; a valid token whose payload was swapped afterwards.
  std::string mintNone(const boost::json::object& claims) const;
  std::string mintHS256WithPublicKey(const std::string& kid,
                                     const boost::json::object& claims) const;
  static std::string tamper(const std::string& token, const boost::json::object& claims);

  static std::string base64URL(std::string_view bytes);

 private:
  struct Key;
  void handle(const TestRequest& req, TestResponse& res);
  void serve(const TestRequest& req, TestResponse& res);
  void authorize(const TestRequest& req, TestResponse& res);
  void token(const TestRequest& req, TestResponse& res);
  std::string jwksBody() const;
  std::string discoveryBody() const;
  std::shared_ptr<const Key> key(const std::string& kid) const;

  std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Key>> keys_;
  std::vector<std::string> order_;  // JWKS order = insertion order
  std::map<std::string, bool> published_;
  std::optional<std::string> jwksBody_;
  boost::json::object discoveryExtra_;
  int discoveryStatus_ = 200;
  int discoveryFetches_ = 0;
  int jwksFetches_ = 0;
  int jwksAnswered_ = 0;
  std::chrono::milliseconds jwksHold_{0};
  std::condition_variable jwksReleased_;
  std::map<std::string, TestHandler> routes_;
  std::string corsOrigin_;
  struct IssuedCode {
    std::string clientID, redirectURI, challenge;
  };
  std::map<std::string, IssuedCode> codes_;
  int codeCounter_ = 0;
  std::string authError_, authErrorDescription_;
  std::optional<AuthorizeRequest> lastAuthorize_;
  boost::json::object tokenResponse_;
  int tokenRequests_ = 0;
  std::string lastTokenRefusal_;
  std::unique_ptr<TestHttpServer> server_;  // last: stops before the state above goes
};

}  // namespace zanto::testing
