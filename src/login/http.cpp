#include "login/http.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/strings.hpp"

namespace zanto::login {

namespace {

// A gateway or identity provider answering without end must not exhaust memory.
constexpr std::size_t kMaxBody = 64u << 20;

struct Sink {
  std::string body;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body.size() + n > kMaxBody) {
    sink->tooLarge = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loopback addresses never go through a proxy, whatever NO_PROXY says: the
// login talks to a gateway on this machine and to its own callback listener.
std::string noProxyList() {
  std::string list;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list = v;
      break;
    }
  }
  if (trimSpace(list) == "*") return "*";
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

bool cleanHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Go's spelling of the method in transport errors ("Get", "Post").
std::string methodWord(const std::string& method) {
  std::string w = toLowerASCII(method);
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

}  // namespace

Result<HttpReply> httpRequest(const std::string& method, const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body, Deadline deadline) {
  const std::string prefix = methodWord(method) + " " + quote(url) + ": ";
  const std::string lower = toLowerASCII(url);
  if (!hasPrefix(lower, "http://") && !hasPrefix(lower, "https://"))
    return fail(prefix + "unsupported protocol scheme");

  long timeoutMs = 0;  // 0: no limit of our own (no deadline given)
  if (deadline != Deadline::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(prefix + "context deadline exceeded");
    timeoutMs = left.count() > 0x7fffffffL ? 0x7fffffffL : static_cast<long>(left.count());
  }

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : headers) {
    if (name.empty() || !cleanHeaderText(name) || name.find(':') != std::string::npos)
      return fail(prefix + "invalid header field name " + quote(name));
    if (!cleanHeaderText(value))
      return fail(prefix + "invalid header field value for " + quote(name));
    curl_slist* next = curl_slist_append(list.get(), (name + ": " + value).c_str());
    if (!next) return fail(prefix + "out of memory");
    list.release();
    list.reset(next);
  }
  // curl adds "Expect: 100-continue" to larger bodies; peers need not know it.
  if (curl_slist* next = curl_slist_append(list.get(), "Expect:")) {
    list.release();
    list.reset(next);
  }

  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return fail(prefix + "cannot start an HTTP transfer");
  CURL* c = h.get();
  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string noProxy = noProxyList();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // the SSO callback server runs threads
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zanto-ai");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const std::string upper = toUpperASCII(method);
  if (upper == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (upper == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (upper == "POST")
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    else
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, upper.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  const CURLcode rc = curl_easy_perform(c);
  if (sink.tooLarge)
    return fail(prefix + "response body exceeds " + std::to_string(kMaxBody) + " bytes");
  if (rc == CURLE_OPERATION_TIMEDOUT && deadline != Deadline::max() &&
      std::chrono::steady_clock::now() + std::chrono::milliseconds(50) >= deadline)
    return fail(prefix + "context deadline exceeded");
  if (rc != CURLE_OK) return fail(prefix + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  HttpReply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace zanto::login
