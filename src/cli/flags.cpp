#include "cli/flags.hpp"

#include <cstdlib>
#include <iostream>

#include "common/strings.hpp"

namespace zanto::cli {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& usage) {
  auto& v = strings_.emplace_back(def);
  flags_[name] = Flag{Kind::String, usage, def, &v, nullptr, nullptr};
  return &v;
}

long long* FlagSet::Int(const std::string& name, long long def, const std::string& usage,
                        long long min, long long max) {
  auto& v = ints_.emplace_back(def);
  Flag f{Kind::Int, usage, std::to_string(def), nullptr, &v, nullptr};
  f.min = min;
  f.max = max;
  flags_[name] = f;
  return &v;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  auto& v = bools_.emplace_back(def);
  flags_[name] = Flag{Kind::Bool, usage, def ? "true" : "false", nullptr, nullptr, &v};
  return &v;
}

bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  if (name_.empty()) {
    out << "Usage:\n";
  } else {
    out << "Usage of " << name_ << ":\n";
  }
  PrintDefaults(out);
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string usage = f.usage;
    std::string typeName;
    // A `quoted` word in the help text names the value.
    auto open = usage.find('`');
    auto close = open == std::string::npos ? open : usage.find('`', open + 1);
    if (close != std::string::npos) {
      typeName = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + typeName + usage.substr(close + 1);
    } else if (f.kind == Kind::String) {
      typeName = "string";
    } else if (f.kind == Kind::Int) {
      typeName = "int";
    }
    if (!typeName.empty()) line += " " + typeName;
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    bool zero = (f.kind == Kind::String && f.defText.empty()) ||
                (f.kind == Kind::Int && f.defText == "0") ||
                (f.kind == Kind::Bool && f.defText == "false");
    if (!zero) {
      line += " (default " + (f.kind == Kind::String ? quote(f.defText) : f.defText) + ")";
    }
    out << line << "\n";
  }
}

FlagSet::Outcome FlagSet::failf(std::ostream& err, const std::string& msg) {
  err << msg << "\n";
  PrintUsage(err);
  return Outcome::Error;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      rest_.assign(args.begin() + static_cast<long>(i), args.end());
      return failf(err, "bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        PrintUsage(err);
        return Outcome::Help;
      }
      return failf(err, "flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::Bool) {
      std::string v = hasValue ? value : "true";
      if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
        *f.b = true;
      } else if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
        *f.b = false;
      } else {
        return failf(err, "invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      }
    } else {
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return failf(err, "flag needs an argument: -" + name);
      if (f.kind == Kind::String) {
        *f.s = value;
      } else {
        long long n;
        std::string why;
        if (!parseInt64(value, 0, n, &why)) {
          const char* reason = why.find("out of range") != std::string::npos ? "value out of range"
                                                                             : "parse error";
          return failf(err, "invalid value " + quote(value) + " for flag -" + name + ": " + reason);
        }
        if (n < f.min || n > f.max)
          return failf(err, "invalid value " + quote(value) + " for flag -" + name +
                                ": value out of range");
        *f.i = n;
      }
    }
    f.set = true;
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::Ok;
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  switch (Parse(args, std::cerr)) {
    case Outcome::Ok: return;
    case Outcome::Help: std::cerr.flush(); std::exit(0);
    case Outcome::Error: std::cerr.flush(); std::exit(2);
  }
}

}  // namespace zanto::cli
