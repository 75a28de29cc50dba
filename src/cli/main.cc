// onguard-bridge: the OnGuard to Zenthra bridge daemon and its installer
// commands.
#include <iostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "cli/run.h"

int main(int argc, char** argv) {
  base::MainLogger();  // the `main` logger exists before anything runs
  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::Run(args, std::cin, std::cout, std::cerr);
}
