/*
 * Runs the zanto binary for client-command tests with the fixture's temporary directory as working
 * directory and HOME, outside config and key variables removed, and a 60-second timeout.
 */
#include "support/cli_home.hpp"

#include "support/files.hpp"

namespace zanto::testing {

ProcessOptions CliHomeTest::opts() const {
  ProcessOptions o;
  o.cwd = home_.path();
  o.env["HOME"] = home_.path();
  o.unsetEnv = {"XDG_CONFIG_HOME", "APPDATA", "ZANTO_AI_KEY", "ZANTO_AI_MASTER_KEY"};
  o.timeoutSeconds = 60;
  return o;
}

ProcessResult CliHomeTest::run(const std::vector<std::string>& args) const {
  return runZanto(args, opts());
}

ProcessResult CliHomeTest::runWithInput(const std::string& input,
                                        const std::vector<std::string>& args) const {
  return runWithInput(input, args, opts());
}

ProcessResult CliHomeTest::runWithInput(const std::string& input,
                                        const std::vector<std::string>& args,
                                        const ProcessOptions& o) const {
  // bash gets the binary as $0 and the input as $1; printf '%s' pipes the input unchanged with no
  // added newline, and "${@:2}" passes the remaining arguments to the binary.
  std::vector<std::string> argv = {"/bin/bash", "-c", "printf '%s' \"$1\" | \"$0\" \"${@:2}\"",
                                   ZANTO_BINARY, input};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, o);
}

std::string CliHomeTest::read(const std::string& path) const {
  return readFile(path);
}

}  // namespace zanto::testing
