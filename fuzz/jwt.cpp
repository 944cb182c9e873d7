// JWT checking through the OpenID Connect verifier, against a loopback issuer
// served by our own HTTP server, plus the JWKS reader and base64url.
//
// Mode byte: 0 verifies the rest as a token as it stands; 1 signs "header
// \n--\n payload" with the issuer's ES256 key first, so the claim checks after
// the signature are reached (ISSUER in the payload reads as the issuer's URL);
// 2 reads the rest as a JWKS document.

#include <boost/asio.hpp>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "authn/authn.hpp"
#include "authn/jws.hpp"
#include "http/exchange.hpp"
#include "http/server.hpp"
#include "support/fuzz.hpp"

namespace asio = boost::asio;
namespace authn = zanto::authn;
namespace http = zanto::http;
using zanto::fuzz::Input;

namespace {

// A throw-away P-256 key made for this target; its public half is the JWKS below.
constexpr const char* kSigningKey =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIC2iSmQ3xx2GgAnqq7nKS+Mzvkv2yr30vjNakEEzVHbxoAoGCCqGSM49\n"
    "AwEHoUQDQgAEFA4nZpgKxkPSBtj60ovRO2voY80an1yhENEv6D7EKSzM5G5VAbgb\n"
    "gkX9h8sOgotDvi4jw5XZ2Hhe0JOEp7PLPQ==\n"
    "-----END EC PRIVATE KEY-----\n";
constexpr const char* kJWKS =
    R"({"keys":[{"kty":"EC","crv":"P-256","kid":"k1","use":"sig","alg":"ES256",)"
    R"("x":"FA4nZpgKxkPSBtj60ovRO2voY80an1yhENEv6D7EKSw",)"
    R"("y":"zORuVQG4G4JF_YfLDoKLQ74uI8OV2dh4XtCThKezyz0"}]})";
// Token times in the seeds are around this instant (2024-01-01).
constexpr int64_t kNowUnix = 1704067200;

std::string base64URL(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(abc[(n >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out.push_back(abc[(n >> 18) & 63]);
    out.push_back(abc[(n >> 12) & 63]);
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out.push_back(abc[(n >> 18) & 63]);
    out.push_back(abc[(n >> 12) & 63]);
    out.push_back(abc[(n >> 6) & 63]);
  }
  return out;
}

struct Issuer {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::unique_ptr<http::HttpServer> server;
  std::thread thread;
  std::string url;
  authn::TokenVerifier verifier;
  asio::io_context calls;
  EVP_PKEY* key = nullptr;

  Issuer() {
    server = std::make_unique<http::HttpServer>(ioc, [this](http::Exchange& ex) -> asio::awaitable<void> {
      std::string body = ex.path() == "/jwks"
                             ? std::string(kJWKS)
                             : R"({"issuer":")" + url + R"(","jwks_uri":")" + url + R"(/jwks"})";
      ex.setHeader("Content-Type", "application/json");
      co_await ex.send(200, std::move(body));
    });
    if (!server->listen("127.0.0.1:0")) zanto::fuzz::fail("issuer listen");
    url = "http://127.0.0.1:" + std::to_string(server->port());
    server->start();
    thread = std::thread([this] { ioc.run(); });

    authn::OIDCOptions opts;
    opts.clock = [] { return zanto::Time(std::chrono::seconds(kNowUnix)); };
    // Refreshes of the key set are answered at once, without the network.
    opts.fetch = [](std::string, std::size_t) -> asio::awaitable<zanto::Result<std::string>> {
      co_return std::string(kJWKS);
    };
    auto v = authn::oidcVerifier({.Issuer = url, .Audience = "zanto"}, opts);
    if (!v) zanto::fuzz::fail("oidcVerifier", v.error().message);
    verifier = std::move(*v);

    BIO* bio = BIO_new_mem_buf(kSigningKey, -1);
    key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) zanto::fuzz::fail("signing key");
  }

  // Runs the verifier's coroutine to its end on a loop of this thread.
  zanto::Result<authn::TokenInfo> verify(std::string token) {
    std::optional<zanto::Result<authn::TokenInfo>> out;
    asio::co_spawn(calls, verifier(std::move(token)),
                   [&](std::exception_ptr e, zanto::Result<authn::TokenInfo> r) {
                     if (e) zanto::fuzz::fail("verifier threw");
                     out = std::move(r);
                   });
    calls.restart();
    calls.run();
    if (!out) zanto::fuzz::fail("verifier did not finish");
    return std::move(*out);
  }

  // ES256 over input, as JWS carries it: R and S, 32 bytes each.
  std::string sign(std::string_view input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
      zanto::fuzz::fail("sign");
    std::string der(len, '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    if (EVP_DigestSign(ctx.get(), p, &len, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
      zanto::fuzz::fail("sign");
    const unsigned char* q = p;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(len));
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
  }
};

Issuer* issuer = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Kept for the life of the process: the verifier may fetch keys again.
  issuer = new Issuer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t mode = in.byte() % 3;
  if (mode == 0) {
    auto r = issuer->verify(std::string(in.rest()));
    ZANTO_FUZZ_CHECK(r || authn::IsInvalidToken(r.error()), r.error().message);
  } else if (mode == 1) {
    const std::string_view header = in.part();
    // The issuer's port changes per run: seeds write ISSUER in its place.
    std::string payload(in.part());
    for (size_t at; (at = payload.find("ISSUER")) != std::string::npos;)
      payload.replace(at, 6, issuer->url);
    const std::string input = base64URL(header) + "." + base64URL(payload);
    const std::string token = input + "." + base64URL(issuer->sign(input));
    auto r = issuer->verify(token);
    ZANTO_FUZZ_CHECK(r || authn::IsInvalidToken(r.error()), r.error().message);
  } else {
    auto keys = authn::jws::parseJWKS(in.rest());
    std::string out;
    (void)authn::jws::base64URLDecode(in.rest(), out);
    if (keys) {
      for (const auto& k : *keys)
        for (auto alg : {authn::jws::Alg::RS256, authn::jws::Alg::PS384, authn::jws::Alg::ES256,
                         authn::jws::Alg::ES384}) {
          if (authn::jws::fits(k, alg))
            (void)authn::jws::verify(k, alg, "payload", std::string(64, '\x01'));
        }
    }
  }
  return 0;
}
