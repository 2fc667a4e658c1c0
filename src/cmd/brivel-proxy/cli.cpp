/*
 * Turns the argument list into one command run and its exit status, and builds a logger from a
 * level name. Main picks the command and passes on only the arguments that follow its name.
 */
#include "cmd/brivel-proxy/cli.hpp"

#include <iostream>

#include "base/strings.hpp"
#include "cmd/brivel-proxy/build_info.hpp"

namespace brivel::cmd {

void printUsage(std::ostream& out) {
  out << "Usage: brivel-proxy <command> [flags]\n"
         "\n"
         "Commands:\n"
         "  serve      Start the WAF reverse proxy server\n"
         "  validate   Parse and validate the configuration file\n"
         "  version    Display version and build information\n";
}

log::Level levelFromText(std::string_view text) {
  const std::string l = ToLowerASCII(text);
  if (l == "debug") return log::Level::kDebug;
  if (l == "warn") return log::Level::kWarn;
  if (l == "error") return log::Level::kError;
  return log::Level::kInfo;
}

std::unique_ptr<log::Logger> newLogger(std::string_view level) {
  return std::make_unique<log::Logger>(levelFromText(level));
}

int Main(const std::vector<std::string>& argv) {
  // Must come first: argv[1] and begin() + 2 below need two elements. With exactly two, rest is
  // empty.
  if (argv.size() < 2) {
    printUsage(std::cout);
    return 1;
  }
  const std::string& command = argv[1];
  const std::vector<std::string> rest(argv.begin() + 2, argv.end());
  if (command == "version") {
    std::cout << "Brivel WAF Data Plane Version: " << kVersion << '\n';
    return 0;
  }
  if (command == "validate") return validateCmd(rest);
  if (command == "serve") return serveCmd(rest);
  // An unknown command, "--help" included, prints the usage to standard output and still gives
  // status 1.
  printUsage(std::cout);
  return 1;
}

}  // namespace brivel::cmd
