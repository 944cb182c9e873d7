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
  std::string cwd;                                      // empty: current directory
  std::map<std::string, std::string> env;               // added or replaced
  std::vector<std::string> unsetEnv;                    // removed
  int timeoutSeconds = 120;
};

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// The built zanto-ai with the given arguments.
ProcessResult runZanto(const std::vector<std::string>& args, const ProcessOptions& opts = {});

}  // namespace zanto::testing
