/*
 * Parses a command's arguments into flags defined beforehand. String and Bool put each value on
 * the heap and return a pointer to it, and Parse writes through that same allocation, so callers
 * define first, then parse, then read.
 */
#include "cmd/brivel-proxy/flags.hpp"

#include <optional>

#include "base/strings.hpp"

namespace brivel::cmd {

const std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag f{std::move(usage), def, std::make_unique<std::string>(def), nullptr};
  // Moving the Flag into the map moves only the owning pointer, so this address holds. Defining
  // the name again would free the value behind it.
  const std::string* p = f.value.get();
  flags_[name] = std::move(f);
  return p;
}

const bool* FlagSet::Bool(const std::string& name, std::string usage) {
  Flag f{std::move(usage), "", std::make_unique<std::string>(), std::make_unique<bool>(false)};
  const bool* p = f.on.get();
  flags_[name] = std::move(f);
  return p;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name + (f.on ? "\n    \t" : " string\n    \t");
    for (char c : f.usage) out += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!f.def.empty()) out += " (default " + Quote(f.def) + ")";
    out += '\n';
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  auto fail = [&](const std::string& msg) {
    err << msg << '\n' << Usage();
    return Outcome::kError;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or an empty argument ends the flags and stays in the rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    std::optional<std::string> value;
    // Splits at the first '=': "-config=a=b" gives "a=b", and "-config=" an empty value that does
    // not consume the next argument.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for undefined names, so a set may define its own "h".
      if (name == "help" || name == "h") {
        err << Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (it->second.on) {
      if (value && *value != "true" && *value != "false") {
        return fail("invalid boolean value " + Quote(*value) + " for -" + name);
      }
      *it->second.on = !value || *value == "true";
      continue;
    }
    if (!value) {
      // The next argument is taken even if it starts with a dash: "-config -x" sets "-x".
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    *it->second.value = *value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

}  // namespace brivel::cmd
