// The serve command: runs the gateway until the first SIGINT or SIGTERM,
// then shuts it down gracefully and closes the store.

#include <boost/asio.hpp>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <iostream>
#include <optional>
#include <pthread.h>

#include <thread>

#include "cli/flags.hpp"
#include "cli/runtime.hpp"
#include "common/log.hpp"
#include "http/server.hpp"
#include "server/server.hpp"

namespace zanto::cli {

namespace asio = boost::asio;

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);

void logListening(const std::string& addr) { log::info("zanto-ai listening", {{"addr", addr}}); }

[[noreturn]] void serverError(const Error& e) {
  std::cerr << "server error: " << e.message << "\n";
  std::cerr.flush();
  std::exit(1);
}

// Every connection is a descriptor: the soft limit goes up to the hard one,
// and the connection cap stays well under it, leaving room for each
// client's upstream connection, the store and the process's own files.
http::ServerLimits serveLimits() {
  http::ServerLimits limits;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return limits;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY) return limits;
  size_t fds = static_cast<size_t>(rl.rlim_cur);
  size_t room = fds > 256 ? (fds - 256) / 2 : 16;
  limits.maxConnections = std::max<size_t>(16, std::min(limits.maxConnections, room));
  return limits;
}

// ":port" for all interfaces, else "host:port" (an IPv6 host in brackets).
std::string listenAddr(const config::Config& cfg) {
  const std::string& host = cfg.Server.Host;
  if (host.empty()) return cfg.Addr();
  std::string port = std::to_string(cfg.Server.Port);
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

int runServe(const std::vector<std::string>& args) {
  cli::FlagSet fs("serve");
  auto cfgPath = fs.String("config", cli::kDefaultConfigPath, "path to config file");
  fs.ParseOrExit(args);
  auto rt = cli::openRuntime(*cfgPath, true);
  // A peer that closed its socket must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // One I/O context per thread, each run by its thread alone: a connection
  // and everything its requests do (the upstream call included) stay on one
  // thread, with no hand-over between threads.
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> extra;
  std::vector<asio::io_context*> contexts;
  asio::io_context ioc(1);
  contexts.push_back(&ioc);
  for (unsigned i = 1; i < n; ++i) {
    extra.push_back(std::make_unique<asio::io_context>(1));
    contexts.push_back(extra.back().get());
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (auto& c : extra) keepRunning.push_back(asio::make_work_guard(*c));
  // Registered until the end, so signals during the shutdown are absorbed.
  asio::signal_set signals(ioc, SIGINT, SIGTERM);

  auto srv = server::Server::New(ioc, *rt.store, *rt.vault, rt.cfg, contexts);
  if (!srv) serverError(srv.error());
  http::HttpServer httpServer(ioc, (*srv)->Handler(), serveLimits());
  httpServer.setWorkers(contexts);
  const server::Server* gateway = srv->get();
  httpServer.setBodyCheck([gateway](http::Exchange& ex) { return gateway->checkBeforeBody(ex); });
  httpServer.setBodyRefusal(
      [gateway](http::Exchange& ex, bool ownerFull) { return gateway->refuseBody(ex, ownerFull); });
  // A server that no longer accepts must not live on looking healthy: stop,
  // close the store and exit with status 1.
  std::atomic<bool> acceptFailed{false};
  auto stopAll = [&] {
    keepRunning.clear();
    for (auto* c : contexts) c->stop();
  };
  httpServer.setFatalHandler([&](const std::string&) {
    acceptFailed = true;
    stopAll();
  });
  (*srv)->metrics().gauge("zanto_open_connections", "Open client connections.", [&httpServer] {
    return static_cast<double>(httpServer.openConnections());
  });
  (*srv)->metrics().gauge("zanto_open_streams", "Streamed answers being written.",
                          [&httpServer] { return static_cast<double>(httpServer.openStreams()); });
  // The scraper's address answers GET /metrics without a credential: keep it
  // on loopback or a private network.
  std::optional<http::HttpServer> metricsServer;
  if (!rt.cfg.Metrics.Listen.empty()) metricsServer.emplace(ioc, (*srv)->MetricsHandler());
  std::string addr = listenAddr(rt.cfg);
  Status listening = httpServer.listen(addr);
  if (listening && metricsServer) {
    listening = metricsServer->listen(rt.cfg.Metrics.Listen);
    if (!listening) listening = wrap("metrics.listen", listening.error());
  }
  if (!listening) {
    // The server's own threads (the catalogue refresh) end before the exit.
    srv->reset();
    serverError(listening.error());
  }
  logListening(addr);
  httpServer.start();
  if (metricsServer) {
    log::info("metrics listening", {{"addr", rt.cfg.Metrics.Listen}});
    metricsServer->start();
  }

  std::function<void(const boost::system::error_code&, int)> onSignal;
  bool shuttingDown = false;
  onSignal = [&](const boost::system::error_code& ec, int) {
    if (ec) return;
    signals.async_wait(onSignal);
    if (shuttingDown) return;
    shuttingDown = true;
    if (metricsServer) asio::co_spawn(ioc, metricsServer->shutdown(kShutdownGrace), asio::detached);
    asio::co_spawn(ioc, httpServer.shutdown(kShutdownGrace), [&](std::exception_ptr) {
      signals.cancel();
      stopAll();
    });
  };
  signals.async_wait(onSignal);

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) {
    threads.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "zanto-io");
      upstream::Client::bindThread(static_cast<int>(i));
      contexts[i]->run();
    });
  }
  upstream::Client::bindThread(0);
  ioc.run();
  for (auto& t : threads) t.join();

  // Blocking work already queued (accounting) finishes before the store closes.
  (*srv)->stop();
  srv->reset();
  rt.close();
  return acceptFailed ? 1 : 0;
}

}  // namespace zanto::cli
