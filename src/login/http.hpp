#pragma once
// The command line's HTTP requests (httpclient) with their failures worded
// as the login's messages read: "Get \"<url>\": <cause>". Loopback addresses
// never go through a proxy; no timeout of its own beyond the caller's deadline.

#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "httpclient/httpclient.hpp"
#include "login/login.hpp"

namespace zanto::login {

using HttpReply = httpclient::Reply;

// A transport failure is an error; any HTTP status is a reply.
Result<HttpReply> httpRequest(const std::string& method, const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body, Deadline deadline);

}  // namespace zanto::login
