// Endpoint: the observability HTTP server, one per process whatever the
// mode, off unless ONGUARD_BRIDGE_METRICS_ADDR names an address.
//
//   /healthz  200 while the process's loops are alive (a heartbeat within
//             alive_limit: the watchdog's notion), 503 otherwise;
//   /readyz   200 when every daemon is subscribed, 503 with the daemons that
//             are not and their states;
//   /metrics  the registry in the Prometheus text format 0.0.4;
//   /status   one HTML page with a row per site, problems first, that
//             reloads itself (status_page.h);
//   /status.json  the same rows as JSON.
//
// It runs on the program's HTTP server module (httpserver), like the
// acknowledge endpoints, with the bind policy that fits an operator's
// setting: a port that cannot be bound fails Start. Nothing it does blocks:
// a scrape reads atomics and asks each daemon for its queue length, a look
// at the status page also for its acknowledge endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/executor.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "metrics/registry.h"

namespace httpserver {
class Server;
}

namespace metrics {

// The environment variable that turns the endpoint on.
inline constexpr const char* kMetricsAddressEnv = "ONGUARD_BRIDGE_METRICS_ADDR";
// Move the connection limits from their defaults (64 in all, 16 per source
// address).
inline constexpr const char* kMetricsMaxConnectionsEnv = "ONGUARD_BRIDGE_METRICS_MAX_CONNECTIONS";
inline constexpr const char* kMetricsMaxConnectionsPerSourceEnv =
    "ONGUARD_BRIDGE_METRICS_MAX_CONNECTIONS_PER_SOURCE";

class Endpoint {
 public:
  struct Options {
    // A heartbeat older than this makes /healthz answer 503; the service
    // units give the watchdog the same 5 minutes.
    std::chrono::milliseconds alive_limit = std::chrono::minutes(5);
    // How often the status page reloads itself.
    std::chrono::seconds status_refresh = std::chrono::seconds(5);
    // The status page's name for the row of the daemon of -conf (whose
    // metrics carry no conf label): its configuration's location.
    std::string single_conf;
    // To send one request, and the idle time of a kept-alive connection.
    std::chrono::milliseconds request_limit = std::chrono::seconds(30);
    // Connections beyond these are closed at once and counted.
    std::size_t max_connections = 64;
    std::size_t max_connections_per_source = 16;
    // Where refusals are logged (at most one line a second); null: nowhere.
    std::shared_ptr<base::Logger> log;
  };

  Endpoint(std::shared_ptr<Registry> registry, Options options,
           base::Executor& executor = base::Executor::Shared());
  ~Endpoint();  // Close()
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Binds `address` ("host:port"; an empty host means every interface, port
  // 0 a free port) in the calling thread and serves in the background. A
  // bad address or a port that cannot be bound is the error. Once only.
  base::Status Start(const std::string& address) EXCLUDES(mu_);
  // Closes the listener and every connection; idempotent.
  void Close() EXCLUDES(mu_);
  // The bound port; 0 before Start and after Close.
  std::uint16_t Port() const EXCLUDES(mu_);

 private:
  class Pages;  // what each path answers
  // Set at construction.
  const std::shared_ptr<Registry> registry_;
  const Options options_;
  base::Executor& executor_;

  mutable base::Mutex mu_;  // guards server_
  std::unique_ptr<httpserver::Server> server_ GUARDED_BY(mu_);
};

}  // namespace metrics
