#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/strings.hpp"
#include "httpclient/httpclient.hpp"

namespace zanto::httpclient {

namespace {

struct Sink {
  std::string body;
  std::size_t max = 0;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body.size() + n > sink->max) {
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

// The environment's NO_PROXY with the loopback addresses added: a login talks
// to a gateway on this machine and to its own callback listener.
std::string noProxyWithLoopback() {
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

using SList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool append(SList& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  list.release();
  list.reset(next);
  return true;
}

std::unexpected<Fault> fault(Fault::Kind kind, std::string message) {
  return std::unexpected(Fault{kind, std::move(message)});
}

}  // namespace

std::expected<Reply, Fault> perform(const Request& rq) {
  using Kind = Fault::Kind;
  const std::string lower = toLowerASCII(rq.url);
  if (!hasPrefix(lower, "http://") && !hasPrefix(lower, "https://"))
    return fault(Kind::Scheme, "only http and https URLs are supported");

  long timeoutMs = static_cast<long>(rq.timeout.count());  // 0: no limit
  if (rq.deadline != Deadline::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        rq.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fault(Kind::Deadline, "context deadline exceeded");
    const long capped = left.count() > 0x7fffffffL ? 0x7fffffffL : static_cast<long>(left.count());
    if (timeoutMs == 0 || capped < timeoutMs) timeoutMs = capped;
  }

  SList list(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : rq.headers) {
    if (name.empty() || !cleanHeaderText(name) || name.find(':') != std::string::npos)
      return fault(Kind::Header, "invalid header field name " + quote(name));
    if (!cleanHeaderText(value))
      return fault(Kind::Header, "invalid header field value for " + quote(name));
    if (!append(list, name + ": " + value)) return fault(Kind::Transport, "out of memory");
  }
  // curl adds "Expect: 100-continue" to larger bodies; peers need not know it.
  (void)append(list, "Expect:");

  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return fault(Kind::Transport, "cannot start an HTTP transfer");
  CURL* c = h.get();
  Sink sink;
  sink.max = rq.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string noProxy = rq.loopbackDirect ? noProxyWithLoopback() : std::string();
  curl_easy_setopt(c, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // callers run threads
  if (rq.loopbackDirect) curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(rq.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(rq.maxBody));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zanto-ai");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const std::string method = toUpperASCII(rq.method);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST")
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    else
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, rq.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body.size()));
  }

  const CURLcode rc = curl_easy_perform(c);
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    return fault(Kind::TooLarge, "response body exceeds " + std::to_string(rq.maxBody) + " bytes");
  if (rc == CURLE_OPERATION_TIMEDOUT && rq.deadline != Deadline::max() &&
      std::chrono::steady_clock::now() + std::chrono::milliseconds(50) >= rq.deadline)
    return fault(Kind::Deadline, "context deadline exceeded");
  if (rc != CURLE_OK) return fault(Kind::Transport, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  Reply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace zanto::httpclient
