#pragma once
// Reading back what a test or the program under test wrote.

#include <string>

namespace zanto::testing {

// The whole file, byte for byte; empty when it cannot be read.
std::string readFile(const std::string& path);
// The permission bits (0777 mask); 0 when the file does not exist.
unsigned fileMode(const std::string& path);

}  // namespace zanto::testing
