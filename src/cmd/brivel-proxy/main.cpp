#include <iostream>
#include <string>
#include <vector>

#include "cmd/brivel-proxy/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const int status = brivel::cmd::Main(args);
  std::cout.flush();
  return status;
}
