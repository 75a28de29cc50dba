// A bridge daemon run in this process against the simulated OnGuard (HTTPS
// REST, event bridge hub, event log) and the simulated Zenthra (ELog, helper,
// gateway), all on loopback, with short timings and a real LevelDB state
// directory. The daemon suites and the end-to-end runs share it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "common/http_exchange.h"
#include "common/hub_event.h"
#include "common/short_timings.h"
#include "common/sim_reply.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "daemon/daemon.h"
#include "onguard/onguard_sim.h"
#include "state/state_db.h"
#include "types/records.h"
#include "zenthra/zenthra_sim.h"

namespace daemon_test {

using namespace std::chrono_literals;
using test_support::HubEvent;
using test_support::Reply;
using test_support::WaitUntil;

// A log that tests read while the daemon's threads write to it. The logger
// keeps its stream alive: work that outlives the test (an acknowledgement
// call still waiting for OnGuard when the test ends) may still log.
class LogCapture {
 public:
  LogCapture()
      : sink_(std::make_shared<Sink>()),
        logger_(
            base::Logger::ToStream("main", std::shared_ptr<std::ostream>(sink_, &sink_->stream))) {}
  std::shared_ptr<base::Logger> logger() const { return logger_; }

  std::string Text() const { return sink_->buf.Text(); }
  // The messages of the lines (date and time cut); lines that carry none
  // (the later lines of a multi-line message) are kept whole.
  std::vector<std::string> Messages() const {
    static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
    std::vector<std::string> out;
    std::istringstream lines(Text());
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      out.push_back(std::regex_match(l, m, line) ? std::string(m[1]) : l);
    }
    return out;
  }
  int Count(const std::string& message) const {
    int n = 0;
    for (const auto& m : Messages()) n += m == message;
    return n;
  }
  int CountPrefix(const std::string& prefix) const {
    int n = 0;
    for (const auto& m : Messages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  class Buf : public std::streambuf {
   public:
    std::string Text() const {
      std::lock_guard lock(mu_);
      return text_;
    }

   protected:
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard lock(mu_);
        text_.push_back(static_cast<char>(c));
      }
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu_);
      text_.append(s, static_cast<std::size_t>(n));
      return n;
    }

   private:
    mutable std::mutex mu_;
    std::string text_;
  };
  struct Sink {
    Buf buf;
    std::ostream stream{&buf};
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<base::Logger> logger_;
};

inline std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The mapped devices and event types:
//   001/002/000 Front door -> cam-1     004/012 Granted  INFO
//   003/001/000 Back door  -> cam-2     004/013 Denied   ALERT
//                                       019/000 Held     (no level)
class Site {
 public:
  Site() = default;

  // Starts both simulated peers and writes the mapping files.
  void Start(bool grpc = false) {
    ASSERT_TRUE(onguard_.Start());
    onguard_.AddUser("bridge", "secret", "dir-1");
    auto ports = zenthra_.Start();
    ASSERT_TRUE(ports);
    devices_ = dir_.Write("devices.tsv",
                          "ID\tNAME\tZENTHRA\n001/002/000\tFront door\tcam-1\n"
                          "003/001/000\tBack door\tcam-2\n");
    events_ = dir_.Write("events.tsv",
                         "ID\tNAME\tLEVEL\n004/012\tGranted\tINFO\n004/013\tDenied\tALERT\n"
                         "019/000\tHeld\tWARN\n");
    config_.Credentials = std::make_shared<config::LnlCredentials>(
        config::LnlCredentials{"bridge", "secret", "", "dir-1"});
    config_.Version = "1.0";
    config_.LnlUrl = onguard_.BaseUrl();
    config_.LnlInsecure = true;
    config_.ApplicationId = "app-1";
    config_.ZenthraUrl = grpc ? zenthra_.GatewayUrl() : zenthra_.ElogUrl();
    config_.DevicesUrl = "file:" + devices_;
    config_.AlarmsUrl = "file:" + events_;
    config_.StateUrl = "file:" + StatePath();
    // A free loopback port: test processes run side by side.
    config_.AckAddress = "127.0.0.1:0";
    options_.timings = test_support::ShortDaemonTimings();
    options_.settings.global_conf_path = dir_.path() + "/global-conf.json";
    options_.settings.helper_host = "127.0.0.1";
    options_.settings.helper_port = ports->helper;
    options_.log = log_.logger();
  }

  std::string StatePath() const { return dir_.path() + "/state"; }

  std::unique_ptr<daemons::Daemon> MakeDaemon() {
    return std::make_unique<daemons::Daemon>(config_, options_);
  }

  // Writes the state directory as a daemon would have left it.
  void StoreState(const state::DaemonState& state) {
    auto db = state::NewStateDB(StatePath());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->PutDaemonState(state));
    (*db)->Destroy();
  }
  state::DaemonState StoredState() {
    auto db = state::NewStateDB(StatePath());
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return {};
    auto s = (*db)->GetDaemonState();
    (*db)->Destroy();
    return s ? *s : state::DaemonState{};
  }

  void SkipMessageSync(bool skip) {
    dir_.Write("global-conf.json", skip ? R"({"SkipMessageSync":true})" : "{}");
  }

  // Both the hub (live) and OnGuard's event log get the event.
  void Happen(int controller, int device, int subdevice, int type, int subtype,
              std::int64_t time_s) {
    LogOnly(controller, device, subdevice, type, subtype, time_s);
    onguard_.bridge().PushEvents(
        {HubEvent(controller, device, subdevice, type, subtype, std::chrono::seconds(time_s))});
  }
  void LogOnly(int controller, int device, int subdevice, int type, int subtype,
               std::int64_t time_s) {
    onguard_.event_log().AddEvent(
        sim::EventLogSim::Event(controller, device, subdevice, type, subtype, time_s), time_s);
  }

  // Waits for the n-th "CreateSubscription" (1-based) and the daemon
  // receiving again after it.
  bool WaitSubscribed(daemons::Daemon& d, std::size_t n, std::chrono::milliseconds limit = 20s) {
    return onguard_.bridge().WaitForInvocations("CreateSubscription", n, limit) &&
           WaitUntil(
               [&] {
                 auto s = d.state();
                 return s == daemons::State::kRecieving || s == daemons::State::kRecievingA;
               },
               limit);
  }

  // How many ELog calls carried this external id.
  int Arrivals(const std::string& id) {
    int n = 0;
    for (const auto& e : zenthra_.Elog().ExternalIds()) n += e == id;
    return n;
  }

  sim::OnGuardSim& onguard() { return onguard_; }
  sim::ZenthraSim& zenthra() { return zenthra_; }
  LogCapture& log() { return log_; }
  config::Config& config() { return config_; }
  daemons::Daemon::Options& options() { return options_; }
  TempDir& dir() { return dir_; }

 private:
  TempDir dir_;
  LogCapture log_;
  sim::OnGuardSim onguard_;
  sim::ZenthraSim zenthra_;
  std::string devices_, events_;
  config::Config config_;
  daemons::Daemon::Options options_;
};

// A test with one started site and at most one daemon of it at a time, run
// in the background and destroyed at the end of the test.
class DaemonFixture : public testing::Test {
 protected:
  void SetUp() override { site_.Start(); }
  void TearDown() override {
    if (daemon_) daemon_->Destroy();
    daemon_.reset();
  }
  daemons::Daemon& Run() {
    daemon_ = site_.MakeDaemon();
    daemon_->StartInBackground();
    return *daemon_;
  }

  Site site_;
  std::unique_ptr<daemons::Daemon> daemon_;
};

// The id the bridge gives an event of `device` and `type` at second `t`.
inline std::string Id(const std::string& device, const std::string& type, std::int64_t t) {
  return types::MakeInternalID(device, type, t);
}

// One HTTP/1.1 request with a JSON body over a plain TCP connection; the
// status code, or -1 when the connection closed without an answer.
inline int HttpStatus(std::uint16_t port, const std::string& method, const std::string& path,
                      const std::string& body) {
  return test_support::HttpExchange(port, method, path, body).status;
}

}  // namespace daemon_test
