#pragma once
// The HTTP/1.1 listener: one coroutine per connection on the shared
// io_context, keep-alive, request bodies up to 32 MiB.
//
// Every phase of a connection has a deadline (ServerLimits): request headers,
// the request body (no progress, and in total), each write of the answer (no
// progress; a streamed answer's chunks included) and the idle keep-alive wait.
// Open connections are capped; beyond the cap a new connection is closed at
// once. Nothing a client sends, and no exception of a handler, reaches the
// io_context: faults are answered or end that connection only, and are logged.
//
// Shutdown stops accepting, closes idle connections and waits for active
// requests up to a grace period.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "http/exchange.hpp"

namespace zanto::http {

struct ServerLimits {
  using duration = std::chrono::steady_clock::duration;
  duration headerTimeout = std::chrono::seconds(10);
  duration idleTimeout = std::chrono::seconds(120);
  // A request body that makes no progress for bodyIdleTimeout, or is not
  // complete after bodyTimeout, ends the connection.
  duration bodyIdleTimeout = std::chrono::seconds(30);
  duration bodyTimeout = std::chrono::minutes(10);
  // A write of the answer that makes no progress for this long fails; a
  // streaming handler sees writeChunk return false.
  duration writeTimeout = std::chrono::seconds(60);
  size_t maxHeaderBytes = 1 << 20;
  // Longer request targets are answered 414: a target must fit into a
  // redirect's Location field even when every byte is percent-encoded.
  size_t maxTargetBytes = 16 << 10;
  // Open client connections; new ones beyond this are closed unanswered.
  size_t maxConnections = 10000;
  // After an answer that leaves request bytes unread (a body over the limit,
  // a refused 100-continue, a malformed request), input is read and dropped
  // for up to this long / this much before the close, so that the client
  // gets to read the answer instead of a connection reset.
  duration drainTimeout = std::chrono::seconds(5);
  size_t drainBytes = 64 << 20;
  // Request bodies being read hold at most bodyBudget bytes together and
  // bodyBudgetPerOwner for one caller (RequestContext::bodyOwner), so one
  // key cannot take it all. A body past either is refused with 503 and
  // Retry-After (seconds) instead of the process running out of memory.
  size_t bodyBudget = 256 << 20;
  size_t bodyBudgetPerOwner = 64 << 20;
  unsigned bodyRetryAfter = 1;
};

// Answers a body refused for the budget: called with the headers only and
// Retry-After set; `ownerFull` tells the caller's share from the whole.
using BodyRefusal = std::function<boost::asio::awaitable<void>(Exchange&, bool ownerFull)>;

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& ioc, Handler handler, ServerLimits limits = {});
  ~HttpServer();

  // Called with the headers only (empty body) for every request whose body
  // is still to be read, before any of it is read and before a
  // "100 Continue". If it answers, the body is not read and the connection
  // closes after the answer; otherwise the request goes on to the handler
  // with the context the check filled in (bodyOwner picks the budget share).
  // Set before start().
  void setBodyCheck(Handler check);
  // Answers bodies refused for the budget (default: plain-text 503). Set
  // before start().
  void setBodyRefusal(BodyRefusal refuse);
  // Called once when the accept loop fails for good (after logging): the
  // server no longer accepts, so the owner should end the process. Set before
  // start().
  void setFatalHandler(std::function<void(const std::string&)> onFatal);

  // Binds ":port" (all interfaces), "host:port" or "[v6]:port"; errors read
  // like "listen tcp :8088: bind: address already in use".
  Status listen(const std::string& addr);
  unsigned short port() const;
  // Spreads accepted connections over these contexts in turn (each then
  // lives on its context alone); by default all live on the listener's.
  // Set before start().
  void setWorkers(std::vector<boost::asio::io_context*> workers);
  // Starts accepting on the io_context.
  void start();
  // Stops accepting, closes idle connections, lets active requests finish
  // for at most `grace`; completes when every connection is gone or the
  // grace period ended.
  boost::asio::awaitable<void> shutdown(std::chrono::steady_clock::duration grace);
  size_t openConnections() const;
  // Streamed answers whose head went out and whose end did not yet.
  size_t openStreams() const;
  // Connections closed unanswered because the cap was reached.
  size_t refusedConnections() const;
  // Bytes of the body budget held by bodies being read.
  size_t bodyBytesHeld() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Percent-decodes a URL path; false on a malformed escape.
bool unescapePath(std::string_view raw, std::string& out);
// The canonical path: "." and ".." resolved, duplicate slashes removed, a
// trailing slash kept.
std::string cleanPath(std::string_view p);
// Whether an escaped path is in canonical form: it starts with "/" and no
// segment is empty (a doubled slash) or decodes to "." or "..". Segments are
// split on the path's own slashes: an escaped "/" ("%2F") belongs to its
// segment, so an ID holding "/" is addressed as "%2F".
bool isCanonicalPath(std::string_view rawPath);
// The target of a redirect to the canonical form of a request's path: each
// segment of the escaped path is decoded, dot segments and empty ones are
// resolved as cleanPath does, and each segment is percent-encoded again
// (everything but unreserved characters, sub-delims, ':' and '@'), then "?"
// and the query are appended when there is one. The result always
// starts with a single "/" followed by no "/" or "\", so a redirect never
// leaves the origin, and it holds no control bytes or spaces.
std::string canonicalRedirectTarget(std::string_view rawPath, std::string_view rawQuery);

}  // namespace zanto::http
