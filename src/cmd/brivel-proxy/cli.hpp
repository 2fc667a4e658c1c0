// The brivel-proxy command line: dispatch, usage, the logger and the commands.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"

namespace brivel::cmd {

void printUsage(std::ostream& out);

// "debug", "warn" and "error" (after lower-casing) pick that level; anything
// else, "warning" and the empty text included, gives info.
log::Level levelFromText(std::string_view text);
std::unique_ptr<log::Logger> newLogger(std::string_view level);

// Each returns the process exit status. `args` are the arguments after the
// command name.
int serveCmd(const std::vector<std::string>& args);
int validateCmd(const std::vector<std::string>& args);

// Dispatches on the first argument after the program name.
int Main(const std::vector<std::string>& argv);

}  // namespace brivel::cmd
