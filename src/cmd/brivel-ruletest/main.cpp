/*
 * Hands the arguments after the program name to the tester and exits with its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cmd/brivel-ruletest/ruletest.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = brivel::ruletest::Main(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
