#pragma once
// Runs the built `zanto-ai serve` on a free port with a temp config and
// database, and talks HTTP to it.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/cli_backend.hpp"
#include "support/process.hpp"

namespace zanto::testing {

inline const std::string kTestMasterKey =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct HttpResult {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // transport failure
  std::string header(const std::string& name) const;  // first value, case-insensitive
  bool hasHeader(const std::string& name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool hasBody = false;
  long timeoutMs = 30000;
};

HttpResult httpDo(const HttpCall& call);
HttpResult httpGet(const std::string& url, const std::vector<std::string>& headers = {});
HttpResult httpPost(const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers = {});

// Sends raw bytes on a fresh connection and returns everything read until the
// server closes or `timeoutMs` passes without data.
std::string rawExchange(int port, const std::string& bytes, int timeoutMs = 2000);

int freePort();

// A client connection read piece by piece, for streamed answers.
class RawClient {
 public:
  RawClient(int port, const std::string& request);
  ~RawClient();
  // Reads until `needle` has arrived; false on timeout or close.
  bool readUntil(const std::string& needle, int timeoutMs = 10000);
  // Reads until the server closes or the answer ends with a last chunk.
  void readToEnd(int timeoutMs = 10000);
  void close();
  const std::string& received() const { return data_; }

 private:
  int fd_ = -1;
  std::string data_;
};

// "POST <path>" with a JSON body and headers, ready for RawClient.
std::string rawPost(const std::string& path, const std::string& body,
                    const std::vector<std::string>& headers);

class Gateway {
 public:
  // Writes a config (port, store of the backend, extra YAML appended) and
  // starts serve; waits until /healthz answers.
  static std::unique_ptr<Gateway> Start(const std::string& driver, const std::string& extraYaml = "",
                                        const std::map<std::string, std::string>& env = {});
  ~Gateway();
  // Another serve process on the same store, with its own port.
  std::unique_ptr<Gateway> twin() const;

  std::string url(const std::string& path = "") const;
  int port() const { return port_; }
  const CliBackend& backend() const { return *backend_; }
  // Runs a CLI command against the same config.
  ProcessResult cli(std::vector<std::string> args) const;
  // A fresh consumer with a key; returns the key.
  std::string createConsumerKey(const std::string& consumerID) const;
  // Waits until a change another process made to the catalogue (the CLI, a
  // second store handle) has reached the running gateway.
  void settle() const;
  std::string createAdminKey() const;
  // Sends SIGTERM and waits; returns the exit status.
  int stop(int timeoutSeconds = 20);
  void kill();
  // What the process wrote to stderr so far (after stop: everything).
  std::string stderrText() const;
  pid_t pid() const { return pid_; }

 private:
  Gateway() = default;
  // Starts serve on a free port written into the config; throws when it
  // does not come up.
  void launch();

  TempDir dir_;
  std::unique_ptr<CliBackend> backend_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string errPath_;
};

}  // namespace zanto::testing
