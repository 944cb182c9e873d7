#pragma once
// The server's log: one line per event on standard error, in the text form of
// the "listening" line: local time, level, message, then key=value pairs.
// Values with spaces, quotes, '=' or control bytes are quoted so a line stays
// one line whatever a peer sent. Safe to call from any thread.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace zanto::log {

using Field = std::pair<std::string_view, std::string_view>;

enum class Level { Info, Warn, Error };

void write(Level level, std::string_view msg, std::initializer_list<Field> fields = {});
inline void info(std::string_view msg, std::initializer_list<Field> fields = {}) {
  write(Level::Info, msg, fields);
}
inline void warn(std::string_view msg, std::initializer_list<Field> fields = {}) {
  write(Level::Warn, msg, fields);
}
inline void error(std::string_view msg, std::initializer_list<Field> fields = {}) {
  write(Level::Error, msg, fields);
}

// The line as write() prints it, without the time stamp and the newline
// ("INFO zanto-ai listening addr=:8088").
std::string format(Level level, std::string_view msg, std::initializer_list<Field> fields);

}  // namespace zanto::log
