#pragma once
// Command-line flag sets with the syntax and messages operators script
// against: -name or --name, "--name value" or "--name=value", parsing stops at
// the first argument that is not a flag.

#include <deque>
#include <iosfwd>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace zanto::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  // Values outside [min, max] are refused like unparsable ones ("value out of
  // range"): a narrower stored field must never receive a wrapped number.
  long long* Int(const std::string& name, long long def, const std::string& usage,
                 long long min = std::numeric_limits<long long>::min(),
                 long long max = std::numeric_limits<long long>::max());
  bool* Bool(const std::string& name, bool def, const std::string& usage);

  enum class Outcome { Ok, Help, Error };
  // Parses args; on Help or Error the message and the usage were written to err.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);
  // Parses args, or ends the process: status 0 after help, 2 after an error.
  void ParseOrExit(const std::vector<std::string>& args);

  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool IsSet(const std::string& name) const;
  const std::string& Name() const { return name_; }
  void PrintUsage(std::ostream& out) const;
  void PrintDefaults(std::ostream& out) const;

 private:
  enum class Kind { String, Int, Bool };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defText;
    std::string* s = nullptr;
    long long* i = nullptr;
    bool* b = nullptr;
    bool set = false;
    long long min = std::numeric_limits<long long>::min();
    long long max = std::numeric_limits<long long>::max();
  };
  Outcome failf(std::ostream& err, const std::string& msg);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::deque<std::string> strings_;
  std::deque<long long> ints_;
  std::deque<bool> bools_;
  std::vector<std::string> rest_;
};

}  // namespace zanto::cli
