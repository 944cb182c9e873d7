#pragma once
// A small blocking HTTP client for the command line (libcurl's easy
// interface): proxy settings from the environment, redirects followed, no
// timeout of its own beyond the caller's deadline.

#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "login/login.hpp"

namespace zanto::login {

struct HttpReply {
  long status = 0;
  std::string body;
};

// A transport failure is an error (curl's message); any HTTP status is a reply.
Result<HttpReply> httpRequest(const std::string& method, const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body, Deadline deadline);

}  // namespace zanto::login
