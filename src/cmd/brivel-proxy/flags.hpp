// Command-line flags: "-name value", "-name=value", one or two dashes;
// parsing stops at the first argument that is not a flag ("--" ends the
// flags and is consumed). -h and -help print the flag list.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace brivel::cmd {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a text flag; the returned pointer stays valid for the set's life.
  const std::string* String(const std::string& name, std::string def, std::string usage);
  // Defines a switch, off by default: "-name" turns it on, "-name=false"
  // off (a switch never takes the next argument as its value).
  const bool* Bool(const std::string& name, std::string usage);

  // On kHelp the usage, and on kError the parser's message and the usage, are
  // written to err.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  // "Usage of <name>:" followed by each flag, sorted by name, with its help
  // text and a non-empty default.
  std::string Usage() const;
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string usage;
    std::string def;
    std::unique_ptr<std::string> value;
    std::unique_ptr<bool> on;  // switches only
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace brivel::cmd
