#pragma once
// Runs a program to completion and captures what it wrote, for tests that
// drive the built binary.

#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zanto::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string cwd;                         // empty: current directory
  std::map<std::string, std::string> env;  // added or replaced
  std::vector<std::string> unsetEnv;       // removed
  int timeoutSeconds = 120;
};

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// This process's environment with `env` added or replaced and `unset`
// removed, as NAME=value texts; built before a fork, because the child of a
// threaded process may not allocate before it execs.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& env,
                                          const std::vector<std::string>& unset = {});

// The built zanto-ai with the given arguments.
ProcessResult runZanto(const std::vector<std::string>& args, const ProcessOptions& opts = {});

}  // namespace zanto::testing
