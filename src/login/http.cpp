#include "login/http.hpp"

#include "common/strings.hpp"

namespace zanto::login {

Result<HttpReply> httpRequest(const std::string& method, const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body, Deadline deadline) {
  httpclient::Request rq{.method = method,
                         .url = url,
                         .headers = headers,
                         .body = body,
                         .deadline = deadline,
                         .loopbackDirect = true};
  auto reply = httpclient::perform(rq);
  if (reply) return std::move(*reply);
  // Go's spelling of the method ("Get", "Post").
  std::string word = toLowerASCII(method);
  if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  const std::string prefix = word + " " + quote(url) + ": ";
  if (reply.error().kind == httpclient::Fault::Kind::Scheme)
    return fail(prefix + "unsupported protocol scheme");
  return fail(prefix + reply.error().message);
}

}  // namespace zanto::login
