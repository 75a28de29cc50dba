// Many OpenAccess clients listening in one process, as directory mode runs
// them: threads, resident memory and idle CPU for 1, 10 and 100 clients
// listening to one simulated OnGuard (in a child process of its own, so that
// its threads, memory and CPU are not counted), and what is left once they
// have stopped. Goal: at most 2 MiB resident per client beyond the first,
// idle CPU at most 1 % of a core for all of them.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "oaapi/api.h"
#include "oaapi/eventbridge/connection.h"
#include "oaapi/timings.h"
#include "onguard/onguard_sim.h"

namespace {

using namespace std::chrono_literals;

std::size_t Threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// VmRSS of this process in KiB.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Percent of one core this process used over `span` while idle.
double IdleCpuPercent(std::chrono::seconds span) {
  const double before = CpuSeconds();
  const auto begun = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  return 100.0 * (CpuSeconds() - before) / wall;
}

// The child: one simulated OnGuard until the parent closes `stop_fd`. It
// forgets what it records once a second (a hundred refreshes a second).
[[noreturn]] void RunSim(int report_fd, int stop_fd) {
  sim::OnGuardSim sim;
  if (!sim.Start()) std::_Exit(3);
  const std::string line = sim.BaseUrl() + "\n" + sim.IssueSession() + "\n";
  if (write(report_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    std::_Exit(4);
  close(report_fd);
  for (;;) {
    pollfd p{stop_fd, POLLIN, 0};
    if (poll(&p, 1, 1000) > 0) break;  // closed by the parent
    sim.bridge().ClearInvocations();
    sim.ClearRequests();
  }
  sim.Stop();
  std::_Exit(0);
}

}  // namespace

int main() {
  // Fork before this process starts any thread.
  int report[2], stop[2];
  if (pipe(report) != 0 || pipe(stop) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(report[0]);
    close(stop[1]);
    RunSim(report[1], stop[0]);
  }
  close(report[1]);
  close(stop[0]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  close(report[0]);
  const auto nl = got.find('\n');
  if (nl == std::string::npos) {
    std::fprintf(stderr, "the simulated OnGuard did not start\n");
    return 1;
  }
  const std::string base_url = got.substr(0, nl);
  const std::string session = got.substr(nl + 1, got.find('\n', nl + 1) - nl - 1);

  const std::vector<types::LnlObj> devices = {{"001/002/000", "Front door", ""}};
  const std::vector<types::LnlEventType> types = {{"004/012", "Granted"}};
  auto logger = base::Logger::Discard("oaapi");

  std::printf("listen_bench: OpenAccess clients listening to one simulated OnGuard\n");
  std::printf("%8s %8s %10s %16s %14s\n", "clients", "threads", "rss_MiB", "KiB/client>1st",
              "idle_cpu_%core");
  std::printf("%8d %8zu %10.1f %16s %14s\n", 0, Threads(), ResidentKiB() / 1024.0, "-", "-");

  std::vector<std::shared_ptr<oaapi::OAApi>> clients;
  long rss_one = 0;
  for (const std::size_t level : {std::size_t{1}, std::size_t{10}, std::size_t{100}}) {
    while (clients.size() < level) {
      auto api = oaapi::NewOAApi("1.0", session, base_url, true, logger, nullptr, 0, "app-1",
                                 oaapi::Timings{});
      if (!api) {
        std::fprintf(stderr, "client: %s\n", api.error().message().c_str());
        return 1;
      }
      (*api)->InitAppid();
      auto queue = (*api)->TestEvents(devices, types);
      if (!queue) {
        std::fprintf(stderr, "listen: %s\n", queue.error().message().c_str());
        return 1;
      }
      clients.push_back(*api);
    }
    std::this_thread::sleep_for(2s);  // every client has refreshed a few times
    const long rss = ResidentKiB();
    if (level == 1) rss_one = rss;
    const double cpu = IdleCpuPercent(5s);
    char per_client[32] = "-";
    if (level > 1) {
      std::snprintf(per_client, sizeof per_client, "%.0f",
                    static_cast<double>(rss - rss_one) / static_cast<double>(level - 1));
    }
    std::printf("%8zu %8zu %10.1f %16s %14.2f\n", level, Threads(), rss / 1024.0, per_client, cpu);
    std::fflush(stdout);
  }

  for (auto& api : clients) {
    api->StopListenEvents();
    api->Destroy();
  }
  clients.clear();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (oaapi::eventbridge::Connection::Alive() > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::printf("stopped: threads %zu, rss %.1f MiB, connections alive %zu\n", Threads(),
              ResidentKiB() / 1024.0, oaapi::eventbridge::Connection::Alive());

  close(stop[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return 0;
}
