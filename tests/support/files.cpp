/*
 * Reads files back for assertions: readFile returns the whole content or empty, fileMode the
 * permission bits or 0 when stat fails.
 */
#include "support/files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace zanto::testing {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace zanto::testing
