// The serve command: runs the gateway until the first SIGINT or SIGTERM,
// then shuts it down gracefully and closes the store.

#include <boost/asio.hpp>

#include <csignal>
#include <ctime>
#include <iostream>
#include <pthread.h>

#include <thread>

#include "cli/flags.hpp"
#include "common/log.hpp"
#include "cli/runtime.hpp"
#include "http/server.hpp"
#include "server/server.hpp"

namespace zanto::server {

namespace asio = boost::asio;

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);

void logListening(const std::string& addr) { log::info("zanto-ai listening", {{"addr", addr}}); }

[[noreturn]] void serverError(const Error& e) {
  std::cerr << "server error: " << e.message << "\n";
  std::cerr.flush();
  std::exit(1);
}

}  // namespace

int runServe(const std::vector<std::string>& args) {
  cli::FlagSet fs("serve");
  auto cfgPath = fs.String("config", cli::kDefaultConfigPath, "path to config file");
  fs.ParseOrExit(args);
  auto rt = cli::openRuntime(*cfgPath, true);
  // A peer that closed its socket must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context ioc;
  // Registered until the end, so signals during the shutdown are absorbed.
  asio::signal_set signals(ioc, SIGINT, SIGTERM);

  auto srv = Server::New(ioc, *rt.store, *rt.vault, rt.cfg);
  if (!srv) serverError(srv.error());
  http::HttpServer httpServer(ioc, (*srv)->Handler());
  if (auto st = httpServer.listen(rt.cfg.Addr()); !st) serverError(st.error());
  logListening(rt.cfg.Addr());
  httpServer.start();

  std::function<void(const boost::system::error_code&, int)> onSignal;
  bool shuttingDown = false;
  onSignal = [&](const boost::system::error_code& ec, int) {
    if (ec) return;
    signals.async_wait(onSignal);
    if (shuttingDown) return;
    shuttingDown = true;
    asio::co_spawn(ioc, httpServer.shutdown(kShutdownGrace), [&](std::exception_ptr) {
      signals.cancel();
      ioc.stop();
    });
  };
  signals.async_wait(onSignal);

  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) {
    threads.emplace_back([&] {
      pthread_setname_np(pthread_self(), "zanto-io");
      ioc.run();
    });
  }
  ioc.run();
  for (auto& t : threads) t.join();

  // Blocking work already queued (accounting) finishes before the store closes.
  (*srv)->stop();
  srv->reset();
  rt.close();
  return 0;
}

}  // namespace zanto::server
