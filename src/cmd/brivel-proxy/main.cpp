#include <iostream>
#include <string>
#include <vector>

#include "cmd/brivel-proxy/cli.hpp"
#include "metrics/metrics.hpp"

int main(int argc, char** argv) {
  // Every metric exists from the start, whichever command runs.
  (void)brivel::metrics::M();
  std::vector<std::string> args(argv, argv + argc);
  const int status = brivel::cmd::Main(args);
  std::cout.flush();
  return status;
}
