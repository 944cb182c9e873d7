#pragma once
// Runs a program to completion and captures what it wrote, for tests that
// drive the built binary.

#include <map>
#include <string>
#include <vector>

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

// A fresh directory under the system's temp dir, removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace zanto::testing
