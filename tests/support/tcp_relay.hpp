#pragma once
// A TCP relay in front of a local server, which a test can turn silent: the
// connections it relays are cut and new ones are taken but never answered,
// as when the server's host stops answering.

#include <mutex>
#include <thread>
#include <vector>

namespace zanto::testing {

class TcpRelay {
 public:
  explicit TcpRelay(int targetPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  // Cuts every relayed connection; later ones are held without a word.
  void goSilent();
  // New connections are relayed again.
  void resume();

 private:
  void acceptLoop();
  void pump(int client, int server);

  int targetPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  bool silent_ = false;
  bool stopping_ = false;
  std::vector<int> fds_;  // every descriptor opened, closed at the end
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zanto::testing
