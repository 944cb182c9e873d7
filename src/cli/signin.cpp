// `zanto-ai login`, `logout` and `whoami`: the workstation's sign-in to a
// gateway and the one credentials file it keeps. Opens no store.

#include "login/login.hpp"

#include <chrono>
#include <iostream>

#include "cli/flags.hpp"
#include "cli/runtime.hpp"
#include "common/strings.hpp"
#include "common/time.hpp"

namespace zanto::cli {

namespace {

// Bounds the whole login, the browser wait of single sign-on included.
constexpr auto kLoginDeadline = std::chrono::seconds(360);

// The first n bytes of s and "…" when s is longer.
std::string cut(const std::string& s, size_t n) {
  return s.size() > n ? s.substr(0, n) + "\u2026" : s;
}

}  // namespace

int runLogin(const std::vector<std::string>& args) {
  FlagSet fs("login");
  auto url = fs.String("url", "", "gateway base URL (e.g. http://localhost:8088)");
  auto method = fs.String("method", "", "login method: sso | key (default: ask / auto)");
  auto sso = fs.Bool("sso", false, "force IdP redirect (SSO)");
  auto key = fs.String("key", "", "consumer API key zt_ai_\u2026 (not zt_admin_)");
  auto noKey = fs.Bool("no-key", false, "SSO only: store IdP tokens without minting zt_ai_");
  auto noBrowser =
      fs.Bool("no-browser", false, "print the authorize URL without opening a browser");
  fs.ParseOrExit(args);

  const std::string gateway(trimSpace(*url));
  if (gateway.empty())
    usageExit("usage: zanto-ai login --url http://localhost:8088 [--sso|--key zt_ai_...]\n");
  std::string word;
  if (!trimSpace(*key).empty())
    word = "key";
  else if (*sso)
    word = "sso";
  else
    word = std::string(trimSpace(*method));

  const auto deadline = std::chrono::steady_clock::now() + kLoginDeadline;
  auto res = login::LoginFromURL(gateway, word, *key, !*noBrowser, !*noKey, deadline);
  if (!res) die(res.error());

  std::cout << "logged in to " << firstNonEmpty({res->Creds.GatewayURL, *url}) << "\n"
            << "method: " << firstNonEmpty({res->Creds.Method, word}) << "\n"
            << "credentials: ~/.config/zanto/ai/credentials.json\n";
  if (!res->ConsumerKey.empty())
    std::cout << "consumer key ready (" << cut(res->ConsumerKey, 16)
              << ") \u2014 use with plugin install / OpenAI-compatible clients\n";
  return 0;
}

// Other arguments are ignored, but a help word never logs anyone out.
int runLogout(const std::vector<std::string>& args) {
  if (anyHelpArg(args)) helpExit("logout");
  if (auto st = login::Clear(); !st) die(st.error());
  std::cout << "logged out (credentials cleared)\n";
  return 0;
}

int runWhoami(const std::vector<std::string>& args) {
  if (anyHelpArg(args)) helpExit("whoami");
  auto c = login::Load();
  if (!c) die("not logged in (" + c.error().message + ")");
  if (!c->GatewayURL.empty()) std::cout << "gateway:    " << c->GatewayURL << "\n";
  if (!c->V1BaseURL.empty()) std::cout << "v1:         " << c->V1BaseURL << "\n";
  std::cout << "method:     " << (trimSpace(c->Method).empty() ? "unknown" : c->Method) << "\n";
  if (!c->Issuer.empty()) std::cout << "issuer:     " << c->Issuer << "\n";
  if (!c->ClientID.empty()) std::cout << "client_id:  " << c->ClientID << "\n";
  if (!isZero(c->ExpiresAt)) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(c->ExpiresAt);
    std::cout << "expires:    " << formatRFC3339Nano(secs) << "\n";
  }
  const std::string& k = c->ConsumerKey;
  if (k.empty())
    std::cout << "consumer:   (none \u2014 SSO without minted key, or re-login)\n";
  else if (k.size() < 17)
    std::cout << "consumer:   " << k << "\n";
  else
    std::cout << "consumer:   " << k.substr(0, 12) << "\u2026" << k.substr(k.size() - 4) << "\n";
  return 0;
}

}  // namespace zanto::cli
