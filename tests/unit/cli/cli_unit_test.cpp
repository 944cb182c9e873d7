#include <gtest/gtest.h>

#include <sstream>

#include "cli/flags.hpp"
#include "cli/runtime.hpp"

namespace zanto::cli {
namespace {

TEST(SlugID, KeepsOnlyLowerAlnumAndHyphen) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My Provider", "my-provider"}, {"  OpenAI  EU ", "openai--eu"}, {"a\tb", "ab"},
      {"\xc3\x9c" "ber AI", "ber-ai"}, {"!!!", "provider"},           {"", "provider"},
      {"-x-", "-x-"},                  {"GPT 4.1", "gpt-41"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugID(c.in), c.want) << c.in;
}

TEST(FirstNonEmpty, ReturnsFirstTrimmedText) {
  EXPECT_EQ(firstNonEmpty({"  ", " x ", "y"}), "x");
  EXPECT_EQ(firstNonEmpty({" ", "\t"}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

struct Parsed {
  FlagSet::Outcome outcome;
  std::string err;
  std::string name;
  long long n;
  bool b;
  std::vector<std::string> rest;
};

Parsed parse(const std::vector<std::string>& args) {
  FlagSet fs("model enable");
  auto name = fs.String("name", "", "the name");
  auto n = fs.Int("n", 3, "a number");
  auto b = fs.Bool("v", false, "verbose");
  std::ostringstream err;
  auto o = fs.Parse(args, err);
  return {o, err.str(), *name, *n, *b, fs.Args()};
}

TEST(FlagSet, AcceptsBothDashFormsAndStopsAtFirstNonFlag) {
  auto p = parse({"--name", "a", "-n=7", "-v", "pos", "--name", "b"});
  EXPECT_EQ(p.outcome, FlagSet::Outcome::Ok);
  EXPECT_EQ(p.name, "a");
  EXPECT_EQ(p.n, 7);
  EXPECT_TRUE(p.b);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"pos", "--name", "b"}));

  auto q = parse({"-name=x=y", "--", "-n", "5"});
  EXPECT_EQ(q.name, "x=y");
  EXPECT_EQ(q.n, 3);
  EXPECT_EQ(q.rest, (std::vector<std::string>{"-n", "5"}));

  auto neg = parse({"-n", "-4", "--v=false"});
  EXPECT_EQ(neg.n, -4);
  EXPECT_FALSE(neg.b);
}

TEST(FlagSet, ErrorsPrintMessageAndUsage) {
  const std::string usage =
      "Usage of model enable:\n"
      "  -n int\n    \ta number (default 3)\n"
      "  -name string\n    \tthe name\n"
      "  -v\tverbose\n";
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string err;
  } cases[] = {
      {{"--bogus"}, FlagSet::Outcome::Error, "flag provided but not defined: -bogus\n" + usage},
      {{"-n", "x"}, FlagSet::Outcome::Error,
       "invalid value \"x\" for flag -n: parse error\n" + usage},
      {{"-n", "99999999999999999999"}, FlagSet::Outcome::Error,
       "invalid value \"99999999999999999999\" for flag -n: value out of range\n" + usage},
      {{"-v=maybe"}, FlagSet::Outcome::Error,
       "invalid boolean value \"maybe\" for -v: parse error\n" + usage},
      {{"--name"}, FlagSet::Outcome::Error, "flag needs an argument: -name\n" + usage},
      {{"---x"}, FlagSet::Outcome::Error, "bad flag syntax: ---x\n" + usage},
      {{"-h"}, FlagSet::Outcome::Help, usage},
      {{"--help"}, FlagSet::Outcome::Help, usage},
      {{"-help"}, FlagSet::Outcome::Help, usage},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.err, c.err) << c.args[0];
  }
}

}  // namespace
}  // namespace zanto::cli
