#include "support/temp_home.hpp"

#include <filesystem>

namespace zanto::testing {

TempHome::TempHome(const std::string& sub) : home_(sub.empty() ? path() : file(sub)) {
  std::filesystem::create_directories(home_);
  homeEnv_.set(home_);
  xdgEnv_.unset();
  appdataEnv_.unset();
}

}  // namespace zanto::testing
