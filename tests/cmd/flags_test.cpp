/*
 * Checks the flag parser in-process, without starting the binary: which spellings set a value,
 * where parsing stops, and what is printed on failure. A flag is declared first, which yields a
 * pointer to its value; Parse then runs, and only afterwards are the pointers and the leftover
 * arguments read. The string flags go through a helper that builds a fresh FlagSet for each case,
 * so no value carries over to the next. Switches get their own table and their own sets.
 */
#include "cmd/brivel-proxy/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace brivel::cmd {
namespace {

const char* const kServeUsage =
    "Usage of serve:\n"
    "  -config string\n"
    "    \tPath to Brivel configuration file (default \"./config.yaml\")\n"
    "  -log-level string\n"
    "    \tLog level: debug, info, warn, error (default \"info\")\n";

struct Parsed {
  FlagSet::Outcome outcome;
  std::string config, level, err;
  std::vector<std::string> rest;
};

// Declares two flags as serve has them, parses, and copies the results out while the FlagSet is
// still alive, because the values are reached through pointers it gave out.
Parsed parse(std::vector<std::string> args) {
  FlagSet fs("serve");
  const std::string* config = fs.String("config", "./config.yaml", "Path to Brivel configuration file");
  const std::string* level = fs.String("log-level", "info", "Log level: debug, info, warn, error");
  std::ostringstream err;
  const auto outcome = fs.Parse(args, err);
  return {outcome, *config, *level, err.str(), fs.Args()};
}

TEST(FlagSet, Forms) {
  // Parsing ends at the first argument that is not a flag, so "stray" leaves config at its default
  // and all three arguments in rest. A lone "-" does the same, while "--" ends the flags and is
  // itself dropped. Only the first "=" splits, so "-config=x=y" yields "x=y".
  const struct {
    std::vector<std::string> args;
    std::string config, level;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "./config.yaml", "info", {}},
      {{"-config", "a.yaml"}, "a.yaml", "info", {}},
      {{"--config", "a.yaml"}, "a.yaml", "info", {}},
      {{"-config=a.yaml", "--log-level=debug"}, "a.yaml", "debug", {}},
      {{"-config="}, "", "info", {}},
      {{"-config", "-log-level"}, "-log-level", "info", {}},  // the value is taken as it is
      {{"-config", "a", "-config", "b"}, "b", "info", {}},
      {{"stray", "-config", "a"}, "./config.yaml", "info", {"stray", "-config", "a"}},
      {{"-config", "a", "--", "-log-level", "x"}, "a", "info", {"-log-level", "x"}},
      {{"-", "-config", "a"}, "./config.yaml", "info", {"-", "-config", "a"}},
      {{"-config=x=y"}, "x=y", "info", {}},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kOk);
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.level, c.level);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.err, "");
  }
}

TEST(FlagSet, ErrorsAndHelp) {
  const struct {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-bogus"}, FlagSet::Outcome::kError, "flag provided but not defined: -bogus\n"},
      {{"--bogus=1"}, FlagSet::Outcome::kError, "flag provided but not defined: -bogus\n"},
      {{"-config"}, FlagSet::Outcome::kError, "flag needs an argument: -config\n"},
      {{"---config"}, FlagSet::Outcome::kError, "bad flag syntax: ---config\n"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    // The usage follows each message, and stands alone for help. An undefined flag is reported
    // with one dash and without its value, so "--bogus=1" becomes "-bogus"; a syntax error shows
    // the argument as typed.
    EXPECT_EQ(p.err, c.message + kServeUsage) << c.args[0];
  }
}

// A switch is on when named, never eats the next argument, and takes only
// "true" or "false" after "=".
TEST(FlagSet, Switches) {
  const struct {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    bool on;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, FlagSet::Outcome::kOk, false, {}},
      {{"-json"}, FlagSet::Outcome::kOk, true, {}},
      {{"--json", "file"}, FlagSet::Outcome::kOk, true, {"file"}},
      {{"-json=false", "file"}, FlagSet::Outcome::kOk, false, {"file"}},
      {{"-json=true"}, FlagSet::Outcome::kOk, true, {}},
      {{"-json=yes"}, FlagSet::Outcome::kError, false, {}},
  };
  for (const auto& c : cases) {
    FlagSet fs("t");
    const bool* json = fs.Bool("json", "one JSON object per line");
    std::ostringstream err;
    EXPECT_EQ(fs.Parse(c.args, err), c.outcome) << err.str();
    // The value is not checked after an error. The table has one failing case, which is why the
    // expected text can name "yes" directly.
    if (c.outcome != FlagSet::Outcome::kOk) {
      EXPECT_NE(err.str().find("invalid boolean value \"yes\" for -json"), std::string::npos) << err.str();
      continue;
    }
    EXPECT_EQ(*json, c.on);
    EXPECT_EQ(fs.Args(), c.rest);
  }
  FlagSet fs("t");
  (void)fs.Bool("json", "one JSON object per line");
  // Unlike a string flag, a switch is listed without a type word and without a default.
  EXPECT_EQ(fs.Usage(), "Usage of t:\n  -json\n    \tone JSON object per line\n");
}

}  // namespace
}  // namespace brivel::cmd
