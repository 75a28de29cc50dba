// onguard-bridge: the OnGuard to Zenthra bridge daemon and its installer
// commands.
#include <iostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/malloc_arenas.h"
#include "base/openssl_init.h"
#include "cli/run.h"
#include "cli/stop_signals.h"

int main(int argc, char** argv) {
  // Before any thread starts: a thread keeps the arena it was given.
  base::LimitMallocArenas();
  // Before anything uses OpenSSL: its exit-time cleanup would run while
  // threads of the pools, which nothing joins, may still be inside it.
  base::InitOpenSslWithoutExitCleanup();
  // Before any thread starts, so that all of them inherit the mask: the
  // daemon command takes SIGTERM and SIGINT in one place (cli::Run gives
  // them back to every other command).
  cli::BlockStopSignals();
  base::MainLogger();  // the `main` logger exists before anything runs
  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::Run(args, std::cin, std::cout, std::cerr);
}
