#pragma once
// libcurl's multi_socket interface driven by Asio. Internal to the upstream
// client.
//
// Threading: a Multi and everything it owns (the CURLM, easy handles, sockets,
// timers, and the curl-facing state of each Transfer) is touched only on its
// strand. Callers reach it through Transfer::wait and Transfer::cancel, which post
// to the strand; waits complete on the caller's executor. Completions are always
// posted, never run inside a curl callback, so a resumed caller never re-enters curl.
//
// Ownership: the Client owns its Multis; a Multi owns the transfers attached to
// it; a Transfer only points back weakly, so one that outlives its Multi (an open
// StreamBody after the Client went) just reports "upstream client closed".

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/intrusive/set.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "upstream/client.hpp"
#include "upstream/providers.hpp"
#include "upstream/proxy_env.hpp"

namespace zanto::upstream::detail {

namespace asio = boost::asio;

// Request bodies up to this size are handed to curl whole and leave with the
// headers; larger ones are read out piece by piece.
inline constexpr size_t kInlineBody = 64 << 10;
// curl's receive buffer for a streamed answer. Its events are small and come
// apart; each open stream holds one such buffer, so thousands of held streams
// cost 8 KiB less each than with curl's 16 KiB. Whole answers keep the default.
inline constexpr long kStreamBuffer = 8 << 10;
using Strand = asio::strand<asio::io_context::executor_type>;

// What a waiting caller gets back.
struct Outcome {
  bool ok = true;
  bool afterHeaders = false;  // a failure that came after the final headers
  bool capped = false;        // the whole body passed its limit and was cut
  std::string cause;
  int status = 0;
  Headers headers;   // raw, as received
  std::string data;  // the whole body, or one piece (empty at the end)
};

enum class Want { Headers, Piece, Done };

struct RequestSpec {
  bool post = true;  // else GET
  std::string url;
  std::vector<std::string> headerLines;
  std::string body;
  bool stream = false;    // pieces handed out one at a time
  std::size_t limit = 0;  // whole-body cap when not streaming
  std::string proxy;      // empty: direct
};

class Multi;
class Transfer;

// An easy handle with the options that never change set once, kept across
// transfers; curl's callbacks reach the transfer running on it through here.
struct Easy {
  Easy() = default;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    if (handle) curl_easy_cleanup(handle);
  }
  CURL* handle = nullptr;
  Transfer* transfer = nullptr;  // set while curl runs it
  bool get = false;              // the method last set
  bool stream = false;           // made for streamed answers (its receive buffer)
  std::string proxy;             // the proxy last set
  char errbuf[CURL_ERROR_SIZE] = {};
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(const std::shared_ptr<Multi>& multi, RequestSpec spec);
  ~Transfer();

  // Any thread: waits until `want` holds, starting the transfer first if needed.
  asio::awaitable<Outcome> wait(Want want);
  // Any thread: aborts the transfer (no-op once it ended).
  void cancel(std::string cause);

 private:
  friend class Multi;
  using Handler = asio::any_completion_handler<void(Outcome)>;
  using Clock = std::chrono::steady_clock;
  struct Waiter {
    Want want;
    Handler handler;
    asio::any_io_executor executor;  // the caller's, tracking work while we wait
  };

  // Before the final headers, the step whose deadline runs. Start has none of
  // its own: curl's connect timeout covers name resolution.
  enum class Step { Start, Dial, TLS, Upload, AwaitHeaders };
  // The final answer as far as it came.
  struct Answer {
    int status = 0;
    Headers headers;                   // raw; moved out when handed over
    std::string body;                  // whole answers
    std::optional<std::string> piece;  // streamed answers: the one the reader has yet to take
    bool capped = false;               // the whole body passed its limit and was cut
  };
  // Not started until the first wait.
  struct Queued {};
  struct Opening {
    Step step = Step::Start;
    Headers block;                 // the header block being read (an interim answer's is dropped)
    Clock::time_point lastSent{};  // Upload: the upstream last took bytes of the body
  };
  struct Receiving {
    Answer answer;
    bool paused = false;  // curl holds data back until the reader took `piece`
    Clock::time_point lastPiece{};
  };
  // Settled either way; a failure after the headers keeps the answer, so a
  // piece already in hand is still handed over before it.
  struct Ended {
    std::optional<Answer> answer;
    std::optional<std::string> failure;
  };
  using State = std::variant<Queued, Opening, Receiving, Ended>;

  // Strand only.
  void arm(Multi& m, Want want, Handler handler, asio::any_io_executor executor);
  void notify();
  bool satisfied(Want want) const;
  Outcome take(Want want);
  void complete(Waiter w, Outcome o);
  void enterStep(Step s);
  void enterBody(Answer answer);
  // The one way a transfer ends: detached from curl, the failure (if any)
  // kept, and the waiter told (or dropped when the loop itself is going
  // away). A no-op once ended.
  void settle(Multi& m, std::optional<std::string> failure, bool tellWaiter = true);
  // Upload and body: the upstream may stay silent for bodyIdleTimeout (taking
  // no bytes, or sending none); time spent waiting for our own reader does
  // not count.
  void watchIdle(Clock::duration after);
  void expireAfter(std::chrono::milliseconds limit, const char* cause);
  // The Multi's clock reached due_.
  void onDeadline(Multi& m, Clock::time_point now);
  bool capped() const;
  bool answered() const;

  static size_t onHeader(char* p, size_t size, size_t n, void* self);
  static size_t onWrite(char* p, size_t size, size_t n, void* self);
  static size_t onRead(char* p, size_t size, size_t n, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);
  static int onPrereq(void* self, char*, char*, int, int);
  static CURLcode onSslCtx(CURL*, void*, void* self);

  std::weak_ptr<Multi> multi_;
  std::shared_ptr<std::atomic<int>> load_;  // the Multi's count of its transfers
  Strand strand_;
  ClientOptions limits_;
  RequestSpec spec_;
  std::unique_ptr<Easy> easy_;  // set while curl runs it
  Multi* owner_ = nullptr;      // likewise
  curl_slist* headerList_ = nullptr;
  std::size_t sent_ = 0;
  // The one deadline running, filed in the Multi's set by due_ (strand only):
  // moving it between phases costs no timer operation.
  enum class Deadline { None, Expire, Idle };
  Deadline deadline_ = Deadline::None;
  const char* cause_ = nullptr;  // Expire: the failure it reports
  Clock::time_point due_{};
  boost::intrusive::set_member_hook<> dueHook_;
  State state_;
  std::optional<Waiter> waiter_;
};

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  Multi(asio::io_context& ioc, const ClientOptions& options, ProxyConfig proxy);
  ~Multi();

  Strand& strand() { return strand_; }
  // Any thread: transfers made on this handle and not yet destroyed.
  int load() const { return load_->load(std::memory_order_relaxed); }
  const ProxyConfig& proxy() const { return proxy_; }
  // Any thread: aborts every transfer and closes every connection.
  void shutdown();

 private:
  friend class Transfer;
  struct Sock;
  using SockPtr = std::shared_ptr<Sock>;

  using Clock = std::chrono::steady_clock;
  struct ByDue {
    bool operator()(const Transfer& a, const Transfer& b) const { return a.due_ < b.due_; }
  };
  using Deadlines = boost::intrusive::multiset<
      Transfer,
      boost::intrusive::member_hook<Transfer, boost::intrusive::set_member_hook<>,
                                    &Transfer::dueHook_>,
      boost::intrusive::compare<ByDue>>;

  // Strand only.
  void start(const std::shared_ptr<Transfer>& t);
  std::unique_ptr<Easy> newEasy(bool stream);
  void configure(Transfer& t);
  void setDeadline(Transfer& t, Clock::time_point due);
  void clearDeadline(Transfer& t);
  // Arms the one timer for the earliest of curl's timeout and the transfers'
  // deadlines, unless a wait already pending fires no later than that.
  void schedule();
  void onWake();
  void finish(Transfer& t, CURLcode rc);
  void detach(Transfer& t);
  void action(curl_socket_t fd, int events);
  void checkDone();
  void watch(const SockPtr& s);
  void waitOn(const SockPtr& s, bool read);
  void closeSock(const SockPtr& s);
  void teardown(bool notify);

  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int onTimer(CURLM*, long ms, void* self);
  static curl_socket_t onOpenSocket(void* transfer, curlsocktype, curl_sockaddr* addr);
  static int onCloseSocket(void* self, curl_socket_t fd);

  Strand strand_;
  std::shared_ptr<std::atomic<int>> load_ = std::make_shared<std::atomic<int>>(0);
  ClientOptions options_;
  ProxyConfig proxy_;
  CURLM* multi_ = nullptr;
  // One timer for curl's timeout and every transfer's deadline. A wait that
  // fires before anything is due re-arms for what is.
  asio::steady_timer timer_;
  unsigned timerGen_ = 0;
  bool timerPending_ = false;
  Clock::time_point armedAt_{};
  std::optional<Clock::time_point> curlDue_;
  // curl asked for its timeout at once: run from the strand's queue, no timer.
  bool kickWanted_ = false;
  bool kickPosted_ = false;
  Deadlines deadlines_;
  bool closed_ = false;
  std::unordered_map<curl_socket_t, SockPtr> socks_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  // Easy handles kept for reuse, for whole answers and for streams: curl sizes
  // a handle's receive buffer once, so the two never trade handles.
  std::vector<std::unique_ptr<Easy>> idle_[2];
};

}  // namespace zanto::upstream::detail
