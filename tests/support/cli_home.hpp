#pragma once
// A fixture for tests of the built binary's client commands (login, plugin,
// help): every run works in a temporary HOME, with no XDG_CONFIG_HOME,
// APPDATA or zanto-ai key from the outside.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zanto::testing {

class CliHomeTest : public ::testing::Test {
 protected:
  // The options of every run: working directory and HOME in home_.
  ProcessOptions opts() const;
  ProcessResult run(const std::vector<std::string>& args) const;
  // The binary with `input` on its standard input.
  ProcessResult runWithInput(const std::string& input, const std::vector<std::string>& args) const;
  ProcessResult runWithInput(const std::string& input, const std::vector<std::string>& args,
                             const ProcessOptions& o) const;
  std::string read(const std::string& path) const;

  TempDir home_;
};

}  // namespace zanto::testing
