#include "authn/http_get.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "common/strings.hpp"

namespace zanto::authn {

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

}  // namespace

Result<std::string> httpGet(const std::string& url, std::size_t maxBody) {
  const std::string lower = toLowerASCII(url);
  if (!hasPrefix(lower, "http://") && !hasPrefix(lower, "https://"))
    return fail("GET " + quote(url) + ": only http and https URLs are supported");
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return fail("GET " + quote(url) + ": cannot start an HTTP transfer");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Accept: application/json"), curl_slist_free_all);

  Sink sink;
  sink.max = maxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // many threads may fetch at once
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zanto-ai");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(c);
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    return fail("GET " + url + ": response body exceeds " + std::to_string(maxBody) + " bytes");
  if (rc != CURLE_OK)
    return fail("GET " + url + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    std::string snippet(trimSpace(std::string_view(sink.body).substr(0, 200)));
    std::string m = "GET " + url + ": HTTP " + std::to_string(status);
    if (!snippet.empty()) m += ": " + quote(snippet);
    return fail(std::move(m));
  }
  return std::move(sink.body);
}

}  // namespace zanto::authn
