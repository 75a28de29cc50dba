// A site for running the onguard-bridge program as a subprocess: the
// simulated OnGuard (user "bridge", empty password) and Zenthra of this
// process, mapping files that bridge device 001/002/000 (camera "cam-1") and
// event type 004/012, and the configuration naming them. For suites that
// link the simulators.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/run_binary.h"
#include "common/temp_dir.h"
#include "onguard/onguard_sim.h"
#include "zenthra/zenthra_sim.h"

namespace test_support {

struct SimSite {
  TempDir dir;
  sim::OnGuardSim onguard;
  sim::ZenthraSim zenthra;
  // The environment that moves the program's helper address to the
  // simulated helper (a free port); add to it before starting the program.
  RunOptions run;
  std::string conf_path;  // the configuration file

  // Starts the peers and writes the files; the configuration goes to
  // `conf_name` in the directory (folders made as needed) and publishes to
  // the simulated gateway when `grpc`, otherwise to ELog.
  testing::AssertionResult Start(bool grpc = false, const std::string& conf_name = "site.json") {
    if (!onguard.Start()) return testing::AssertionFailure() << "the OnGuard simulator";
    onguard.AddUser("bridge", "", "");
    auto ports = zenthra.Start();
    if (!ports) return testing::AssertionFailure() << ports.error().message();
    run.env["ONGUARD_BRIDGE_HELPER_ADDRESS"] = "127.0.0.1:" + std::to_string(ports->helper);
    const std::string devices =
        dir.Write("devices.tsv", "ID\tNAME\tZENTHRA\n001/002/000\tFront door\tcam-1\n");
    const std::string events = dir.Write("events.tsv", "ID\tNAME\tLEVEL\n004/012\tGranted\tINFO\n");
    const nlohmann::json conf = {
        {"Credentials", {{"Name", "bridge"}, {"Password", ""}, {"Directory_id", ""}}},
        {"Version", "1.0"},
        {"LnlUrl", onguard.BaseUrl()},
        {"LnlInsecure", true},
        {"ApplicationId", "app-1"},
        {"ZenthraUrl", grpc ? zenthra.GatewayUrl() : zenthra.ElogUrl()},
        {"DevicesUrl", "file:" + devices},
        {"AlarmsUrl", "file:" + events},
        {"StateUrl", "file:" + dir.path() + "/state"},
        {"AckAddress", "127.0.0.1:0"},
    };
    std::filesystem::create_directories(
        std::filesystem::path(dir.path() + "/" + conf_name).parent_path());
    conf_path = dir.Write(conf_name, conf.dump());
    return testing::AssertionSuccess();
  }

  // `-cmd daemon -conf file:<the configuration>`.
  std::vector<std::string> DaemonArgs() const {
    return {"-cmd", "daemon", "-conf", "file:" + conf_path};
  }
};

}  // namespace test_support
