// Path cleaning and routing. cleanPath must give a canonical path (rooted, no
// empty, "." or ".." segments) and be idempotent; the pattern set must answer
// every method and path, and refuse malformed patterns with an exception only.

#include <stdexcept>
#include <string>

#include "http/router.hpp"
#include "http/server.hpp"
#include "support/fuzz.hpp"

namespace http = zanto::http;
using zanto::fuzz::Input;

namespace {

void checkClean(std::string_view raw) {
  const std::string c = http::cleanPath(raw);
  ZANTO_FUZZ_CHECK(!c.empty() && c[0] == '/', c);
  ZANTO_FUZZ_CHECK(c.find("//") == std::string::npos, c);
  ZANTO_FUZZ_CHECK(c.find("/./") == std::string::npos && c.find("/../") == std::string::npos, c);
  ZANTO_FUZZ_CHECK(!c.ends_with("/.") && !c.ends_with("/.."), c);
  ZANTO_FUZZ_CHECK(http::cleanPath(c) == c, c);
}

// The kind of table the gateway serves.
const http::PatternSet& routes() {
  static const http::PatternSet set = [] {
    http::PatternSet s;
    for (const char* p : {"GET /healthz", "POST /v1/chat/completions", "POST /v1/embeddings",
                          "GET /v1/models", "POST /v1/messages", "GET /admin/v1/providers",
                          "POST /admin/v1/providers", "GET /admin/v1/providers/{id}",
                          "DELETE /admin/v1/providers/{id}",
                          "POST /admin/v1/providers/{id}/credentials", "/admin/v1/",
                          "GET /portal/", "/"}) {
      s.add(p);
    }
    return s;
  }();
  return set;
}

void checkFind(const http::PatternSet& set, size_t count, std::string_view method,
               std::string_view path) {
  auto r = set.find(method, path);
  if (r.match) {
    ZANTO_FUZZ_CHECK(r.match->index < count, path);
    ZANTO_FUZZ_CHECK(r.allowed.empty(), path);
  }
  for (size_t i = 1; i < r.allowed.size(); ++i)
    ZANTO_FUZZ_CHECK(r.allowed[i - 1] < r.allowed[i], path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  (void)in.byte();
  const std::string_view method = in.part();
  const std::string_view rawPath = in.part();

  checkClean(rawPath);
  std::string decoded;
  if (http::unescapePath(rawPath, decoded)) checkClean(decoded);
  checkFind(routes(), 13, method, rawPath);
  checkFind(routes(), 13, method, http::cleanPath(decoded));

  // The remaining parts are patterns of a table of their own.
  http::PatternSet own;
  size_t count = 0;
  while (!in.rest().empty()) {
    const std::string_view pattern = in.part();
    try {
      own.add(pattern);
      ++count;
    } catch (const std::invalid_argument&) {
    }
  }
  checkFind(own, count, method, rawPath);
  return 0;
}
