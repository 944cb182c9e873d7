#pragma once
// A temporary HOME for the life of the object: HOME points at a fresh
// directory and XDG_CONFIG_HOME and APPDATA are unset, so nothing a test runs
// reaches the real user's files; the old values come back afterwards.

#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zanto::testing {

class TempHome : public TempDir {
 public:
  // HOME is the directory itself, or `sub` below it (created), which leaves
  // room beside HOME for what must lie outside it.
  explicit TempHome(const std::string& sub = {});
  const std::string& home() const { return home_; }

 private:
  ScopedEnv homeEnv_{"HOME"}, xdgEnv_{"XDG_CONFIG_HOME"}, appdataEnv_{"APPDATA"};
  std::string home_;
};

}  // namespace zanto::testing
