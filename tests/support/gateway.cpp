/*
 * Runs the gateway binary as a child process and talks to it over HTTP for tests. httpDo wraps one
 * libcurl easy request and keeps the body and the headers of the final response; rawExchange and
 * RawClient send raw bytes over loopback TCP for requests libcurl would not form, or for reading a
 * stream step by step. Gateway::Start gets a config from CliBackend, then launch picks a port,
 * writes it into the config, forks and execs "serve", and polls /healthz until it answers 200. cli
 * runs the same binary with the same config and environment, and kill or stop reap the child so
 * pid_ is -1 afterwards.
 */
#include "support/gateway.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/files.hpp"
#include "support/process.hpp"

namespace zanto::testing {
namespace {

// ASCII case-insensitive comparison for header names; strings of different lengths never match.
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Appends every byte received; returning n*m tells libcurl all was taken, any other value aborts
// the transfer.
size_t onBody(char* p, size_t n, size_t m, void* ud) {
  static_cast<std::string*>(ud)->append(p, n * m);
  return n * m;
}

size_t onHeader(char* p, size_t n, size_t m, void* ud) {
  auto* r = static_cast<HttpResult*>(ud);
  std::string line(p, n * m);
  // A status line starts a new response, so only the final one's headers remain: after "100
  // Continue" then 200, just the 200's are kept.
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();  // a new response (after 1xx or a redirect)
    return n * m;
  }
  // Lines without a colon, such as the blank line ending the headers, are skipped; the value loses
  // leading spaces and tabs and trailing CR, LF and spaces, while the name is kept as sent.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
    r->headers.emplace_back(line.substr(0, colon), v);
  }
  return n * m;
}

}  // namespace

// First match wins; an absent header and one with an empty value both give "", which hasHeader
// tells apart.
std::string HttpResult::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

bool HttpResult::hasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

HttpResult httpDo(const HttpCall& call) {
  HttpResult r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // HEAD also needs NOBODY, or libcurl would wait for a body the server never sends.
  if (call.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // Timeouts without signals, as needed in a multi-threaded test process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Proxies are bypassed for every host, so proxy variables in the environment cannot reroute
  // loopback calls.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, call.timeoutMs);
  // Dot segments and doubled slashes are sent unnormalised, so tests can send such paths as
  // written.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_slist* hs = nullptr;
  for (const auto& h : call.headers) hs = curl_slist_append(hs, h.c_str());
  // An empty "Expect:" removes libcurl's Expect: 100-continue, so the body goes without waiting
  // for an interim answer.
  hs = curl_slist_append(hs, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  // Set when hasBody even for an empty body, so an empty POST still carries Content-Length: 0; the
  // explicit size lets the body hold NUL bytes.
  if (call.hasBody || !call.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  CURLcode rc = curl_easy_perform(c);
  // On failure error holds libcurl's text; status is still read and stays 0 when no response
  // arrived.
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return r;
}

HttpResult httpGet(const std::string& url, const std::vector<std::string>& headers) {
  HttpCall c;
  c.url = url;
  c.headers = headers;
  return httpDo(c);
}

HttpResult httpPost(const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers) {
  HttpCall c;
  c.method = "POST";
  c.url = url;
  c.body = body;
  c.hasBody = true;
  c.headers = headers;
  return httpDo(c);
}

// Returns "" when the connection fails; a failed send stops sending but still reads. Reading ends
// on close or when one poll waits timeoutMs with no data, so the total time can exceed timeoutMs.
std::string rawExchange(int port, const std::string& bytes, int timeoutMs) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Throws when connect or send fails; partial sends continue until the whole request is written.
RawClient::RawClient(int port, const std::string& request) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect");
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    off += static_cast<size_t>(n);
  }
}

RawClient::~RawClient() {
  close();
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// data_ accumulates across calls, so a needle already received returns true at once; false on
// deadline, closed socket or end of stream.
bool RawClient::readUntil(const std::string& needle, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  while (data_.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void RawClient::readToEnd(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  // Stops at the chunked-encoding terminator "\r\n0\r\n\r\n", at end of stream or at the deadline,
  // without reporting which.
  while (fd_ >= 0 && data_.find("\r\n0\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return;
    data_.append(buf, static_cast<size_t>(n));
  }
}

// Only builds the bytes; Content-Length is the body's size and extra headers go in as given, each
// followed by CRLF.
std::string rawPost(const std::string& path, const std::string& body,
                    const std::vector<std::string>& headers) {
  std::string req =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return req;
}

// Binding port 0 lets the kernel pick; the socket is closed before returning, so another process
// may take the port, which launch retries for.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Returns nullptr when no backend can be made for driver; launch throws when serve does not start.
std::unique_ptr<Gateway> Gateway::Start(const std::string& driver, const std::string& extraYaml,
                                        const std::map<std::string, std::string>& env) {
  auto g = std::unique_ptr<Gateway>(new Gateway());
  g->backend_ = CliBackend::Make(driver, g->dir_, extraYaml);
  if (!g->backend_) return nullptr;
  g->env_ = env;
  g->launch();
  return g;
}

// Copies the config text into the twin's own directory and keeps driver, path and DSN, so both
// servers use the same storage; launch then rewrites only the copy's port.
std::unique_ptr<Gateway> Gateway::twin() const {
  auto g = std::unique_ptr<Gateway>(new Gateway());
  g->backend_ = std::make_unique<CliBackend>();
  g->backend_->driver = backend_->driver;
  g->backend_->path = backend_->path;
  g->backend_->dsn = backend_->dsn;
  g->backend_->configPath = g->dir_.write("config.yaml", readFile(backend_->configPath));
  g->env_ = env_;
  g->launch();
  return g;
}

void Gateway::launch() {
  Gateway* g = this;
  // The default master key is used unless env supplies one.
  if (!g->env_.count("ZANTO_AI_MASTER_KEY")) g->env_["ZANTO_AI_MASTER_KEY"] = kTestMasterKey;
  g->errPath_ = g->dir_.file("serve.err");
  // The port is chosen now and written into the config; another process could
  // take it in between, so starting is retried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    g->port_ = freePort();
    std::string cfg = readFile(g->backend_->configPath);
    // Replaces from the first "port: " to the end of that line, e.g. "port: 8080" becomes "port:
    // 41235"; the rest of the file is kept.
    auto pos = cfg.find("port: ");
    auto eol = cfg.find('\n', pos);
    cfg = cfg.substr(0, pos) + "port: " + std::to_string(g->port_) + cfg.substr(eol);
    std::ofstream(g->backend_->configPath) << cfg;

    // Built before the fork: the child of a threaded process may not allocate.
    std::vector<std::string> envText = childEnvironment(g->env_);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = ZANTO_BINARY, serve = "serve", configFlag = "--config";
    char* args[] = {bin.data(), serve.data(), configFlag.data(), g->backend_->configPath.data(),
                    nullptr};
    pid_t pid = fork();
    // Child: stdin and stdout go to /dev/null, stderr to serve.err (truncated each attempt), then
    // a new process group and exec; 127 when exec fails.
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      int err = open(g->errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      setpgid(0, 0);
      execve(args[0], args, envp.data());
      _exit(127);
    }
    g->pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // A child that already exited ends polling; pid_ becomes -1 so it is not killed.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        g->pid_ = -1;
        break;
      }
      HttpCall c;
      c.url = g->url("/healthz");
      c.timeoutMs = 1000;
      // Any 200 from /healthz counts as started; each probe may take 1 s, then 20 ms pass, all
      // within 30 s.
      if (httpDo(c).status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (g->pid_ > 0) g->kill();
    // Retried only when stderr reports the address already in use; any other failure goes straight
    // to the throw.
    if (g->stderrText().find("address already in use") == std::string::npos) break;
  }
  // Reached after five attempts or a failure other than the port; the message carries the child's
  // stderr.
  throw std::runtime_error("zanto-ai serve did not start: " + g->stderrText());
}

Gateway::~Gateway() {
  // The destructor only kills, without SIGTERM first, so a graceful shutdown needs stop().
  if (pid_ > 0) kill();
}

std::string Gateway::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

ProcessResult Gateway::cli(std::vector<std::string> args) const {
  // Each CLI call gets the server's config and environment, master key included.
  args.push_back("--config");
  args.push_back(backend_->configPath);
  ProcessOptions o;
  o.env = env_;
  return runZanto(args, o);
}

std::string Gateway::createConsumerKey(const std::string& consumerID) const {
  auto r = cli({"consumer", "create", "--id", consumerID, "--name", consumerID});
  // A failed create is tolerated when its error mentions UNIQUE or duplicate, so a second call for
  // the same ID reuses the consumer.
  if (r.status != 0 && r.err.find("UNIQUE") == std::string::npos &&
      r.err.find("duplicate") == std::string::npos)
    throw std::runtime_error("consumer create: " + r.err);
  r = cli({"consumer", "key", "create", "--id", consumerID});
  auto pos = r.out.find("zt_ai_");
  if (pos == std::string::npos) throw std::runtime_error("consumer key create: " + r.err);
  // The key is the 70 characters starting at its prefix in the command's output.
  std::string key = r.out.substr(pos, 70);
  // The running gateway learns of changes made by another process within
  // its refresh interval; the key is returned once it is accepted.
  if (pid_ > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Polls with the new key until the answer is not 401, at most 10 s; the key is returned even
      // when that time runs out.
      if (httpGet(url("/v1/models"), {"Authorization: Bearer " + key}).status != 401) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return key;
}

void Gateway::settle() const {
  // Two refresh intervals and some slack: a change committed before this
  // call is in the gateway's memory afterwards.
  if (pid_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(700));
}

std::string Gateway::createAdminKey() const {
  auto r = cli({"admin", "key", "create"});
  auto pos = r.out.find("zt_admin_");
  if (pos == std::string::npos) throw std::runtime_error("admin key create: " + r.err);
  // The key is the 73 characters starting at its prefix.
  return r.out.substr(pos, 73);
}

// SIGTERM, then checks every 10 ms: the exit code, or 128 plus the signal when killed by one
// (SIGTERM gives 143); -1 when not running or after a forced kill at the timeout.
int Gateway::stop(int timeoutSeconds) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill();
  return -1;
}

// SIGKILL followed by a blocking waitpid, so no zombie is left; does nothing when not running.
void Gateway::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// The current serve.err content; empty when the server never wrote or started.
std::string Gateway::stderrText() const {
  return readFile(errPath_);
}

}  // namespace zanto::testing
