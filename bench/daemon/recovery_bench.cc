// The recovery of missed events at scale: the onguard-bridge program as its
// own process (`daemon -conf`, the program's own timings) starts from a
// state that confirmed everything up to t0, while the simulated OnGuard of
// this process has logged 100,000 events after t0 (100 mapped devices, one
// event of each a second for 1,000 seconds, every id distinct). Measured:
// the time from the recovery's start (its "Getting missed Events since"
// line in the program's log) to the last publish (the simulated ELog's
// count reaching every event), goal at most 5 s; and, as the yardstick of a
// shared machine measured in the same run, a bare loop of what the
// recovery needs per event at the least, one helper call of one id and one
// confirmed submitAction against the same simulated Zenthra, with the
// recovery's rate as a ratio of it.
//
// Flags (--name=value): --events (100000; a multiple of 100), --keep (keep
// the work folder with the program's log, recovery-daemon.log).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "ELog.h"
#include "child_process.h"
#include "onguard/onguard_sim.h"
#include "state/state_db.h"
#include "types/records.h"
#include "zenthra/qorv_lenel_helper.h"
#include "zenthra/zenthra_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDevices = 100;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using bench::Child;

// Whether the file holds `text`, read from `offset` on (which moves past
// what was read, less a line's worth for a line cut in two).
bool FileHas(const std::string& path, const std::string& text, std::streamoff& offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (chunk.find(text) != std::string::npos) return true;
  if (chunk.size() > 512) offset += static_cast<std::streamoff>(chunk.size() - 512);
  return false;
}

// Per second: one helper call of one id and one confirmed submitAction, the
// least the recovery does per event, against the same simulated Zenthra.
double BareLoopRate(sim::ZenthraSim& zenthra) {
  using namespace apache::thrift;
  const std::string url = zenthra.ElogUrl();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  auto socket = std::make_shared<transport::TSocket>("127.0.0.1", port);
  auto buffered = std::make_shared<transport::TBufferedTransport>(socket);
  auto protocol = std::make_shared<protocol::TBinaryProtocol>(buffered);
  elog::ELogClient client(protocol);
  buffered->open();
  auto helper = zenthra::NewQorvLenelHelper(zenthra.HelperAddress());
  if (!helper) return 0;
  fw::Action action;
  action.name = "create";
  action.parameters = {{"source", "5"},        {"property.acg_name", "Lenel"},
                       {"objid", "camera-1"},  {"msg", "Access Granted"},
                       {"when", "1700000000"}, {"externalid", "bare-loop"},
                       {"eventtype", "0"}};
  fw::ActionResponse response;
  const std::vector<std::string> ids = {"bare-loop"};
  const auto start = Clock::now();
  int n = 0;
  while (Clock::now() - start < 1s) {
    for (int i = 0; i < 100; ++i, ++n) {
      if (!(*helper)->GetPresentExternalIDs(0, ids)) return 0;
      client.submitAction(response, action);
    }
  }
  const double rate = n / Seconds(Clock::now() - start);
  buffered->close();
  (*helper)->Destroy();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int events = 100000;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--events=", 0) == 0) {
      events = std::atoi(a.c_str() + 9);
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: %s [--events=N] [--keep]\n", argv[0]);
      return 2;
    }
  }
  if (events < kDevices || events % kDevices != 0) {
    std::fprintf(stderr, "--events: a multiple of %d\n", kDevices);
    return 2;
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("recovery_bench: %d missed events, onguard-bridge as its own process (load %.2f)\n",
              events, load[0]);
  char tmpl[] = "/tmp/ogb-recovery-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;

  sim::OnGuardSim onguard;
  if (!onguard.Start()) return 1;
  onguard.AddUser("bridge", "", "");
  sim::ZenthraSim zenthra;
  if (!zenthra.Start()) return 1;
  zenthra.Elog().SetRecordActions(false);

  const double bare = BareLoopRate(zenthra);
  const std::size_t before = zenthra.Elog().CallCount();

  // Confirmed up to t0; then `seconds` seconds of one event per device.
  const int seconds = events / kDevices;
  const std::int64_t t0 = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() -
                          seconds - 60;
  std::string devices = "ID\tNAME\tZENTHRA\n";
  for (int d = 1; d <= kDevices; ++d) {
    devices += fmt::format("{}\tDoor {}\tcamera-{}\n", types::DeviceId(1, d, 0), d, d);
  }
  std::set<std::string> expected;
  for (int s = 1; s <= seconds; ++s) {
    for (int d = 1; d <= kDevices; ++d) {
      onguard.event_log().AddEvent(sim::EventLogSim::Event(1, d, 0, 4, 12, t0 + s), t0 + s);
      expected.insert(types::MakeInternalID(types::DeviceId(1, d, 0), "004/012", t0 + s));
    }
  }
  std::ofstream(dir + "/devices.tsv") << devices;
  std::ofstream(dir + "/events.tsv") << "ID\tNAME\tLEVEL\n004/012\tGranted\tINFO\n";
  {
    auto db = state::NewStateDB(dir + "/state");
    if (!db || !(*db)->PutDaemonState({onguard.IssueSession(), 0, t0})) {
      std::printf("cannot write the state\n");
      return 1;
    }
    (*db)->Destroy();
  }
  const nlohmann::json conf = {
      {"Credentials", {{"Name", "bridge"}, {"Password", ""}, {"Directory_id", ""}}},
      {"Version", "1.0"},
      {"LnlUrl", onguard.BaseUrl()},
      {"LnlInsecure", true},
      {"ApplicationId", "app-1"},
      {"ZenthraUrl", zenthra.ElogUrl()},
      {"DevicesUrl", "file:" + dir + "/devices.tsv"},
      {"AlarmsUrl", "file:" + dir + "/events.tsv"},
      {"StateUrl", "file:" + dir + "/state"},
      {"AckAddress", "127.0.0.1:0"},
  };
  std::ofstream(dir + "/recovery.json") << conf.dump();

  const std::string log_path = dir + "/recovery-daemon.log";
  const std::string program = std::string(OGB_BINARY_DIR) + "/bin/onguard-bridge";
  bool ok = false;
  {
    Child daemon({program, "-cmd", "daemon", "-conf", "file:" + dir + "/recovery.json"},
                 {"ONGUARD_BRIDGE_HELPER_ADDRESS=" + zenthra.HelperAddress()}, log_path);
    if (daemon.pid() <= 0) {
      std::printf("cannot start %s\n", program.c_str());
      return 1;
    }
    // The start is seen to the millisecond; the connect waits before it
    // are not counted.
    std::streamoff offset = 0;
    const auto give_up = Clock::now() + 60s;
    while (!FileHas(log_path, "Getting missed Events since", offset) && daemon.Running() &&
           Clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    const auto started = Clock::now();
    const auto limit = started + 300s;
    std::size_t arrived = 0;
    while ((arrived = zenthra.Elog().CallCount() - before) < expected.size() &&
           Clock::now() < limit && daemon.Running()) {
      std::this_thread::sleep_for(1ms);
    }
    const auto finished = Clock::now();
    std::size_t lost = 0;
    for (const std::string& id : expected) lost += !zenthra.Elog().HasExternalId(id);
    const double took = Seconds(finished - started);
    ok = lost == 0 && took <= 5.0;
    std::printf("  recovery start to last publish   %8.2f s for %zu of %zu events (lost %zu)\n",
                took, arrived, expected.size(), lost);
    std::printf("  recovery rate                    %8.0f events/s   goal <= 5 s: %s\n",
                static_cast<double>(arrived) / took, ok ? "met" : "NOT MET");
    std::printf("  bare helper call + submitAction  %8.0f events/s (ratio %.2f)\n", bare,
                bare > 0 ? static_cast<double>(arrived) / took / bare : 0.0);
  }
  onguard.Stop();
  zenthra.Stop();
  std::error_code ec;
  if (!keep && ok) {
    std::filesystem::remove_all(dir, ec);
  } else {
    std::printf("work folder kept: %s\n", dir.c_str());
  }
  return ok ? 0 : 1;
}
