// The onguard-sim program's switches for demonstrations and their checks:
//
//   --sent-log FILE          one line per live event made:
//                            "<seconds>\t<device id>\t<event type id>\t<external id>"
//   --feed FILE              one line per event that reaches ELog:
//                            "<HH:MM:SS>\t<external id>\t<objid>\t<device id>\t
//                             <device name>\t<event type id>\t<level>\t<msg>"
//   --drop-bridge-after-ms   drop the event bridge connection once, MS after
//                            the first client connected
//
// The external id is the one the bridge sends (device id, event type id and
// time in seconds, one after the other), so a script can tell which events
// made reached ELog by comparing the two files. Both files are written line
// by line and flushed, so a reader sees whole lines while the program runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/site.h"
#include "base/error.h"
#include "base/log.h"
#include "base/ticker.h"
#include "onguard/event_bridge_sim.h"
#include "zenthra/zenthra_sim.h"

namespace simapp {

// A text file written one whole line at a time from any thread.
class LineFile {
 public:
  // Creates or empties the file.
  static base::Result<std::unique_ptr<LineFile>> Open(const std::string& path);
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // Appends `line` and a line break, and flushes.
  void Write(const std::string& line);

 private:
  explicit LineFile(std::FILE* file) : file_(file) {}
  std::mutex mu_;  // guards file_'s writes
  std::FILE* const file_;
};

// The --sent-log line of one live event.
std::string SentLine(const SiteDevice& device, const SiteEventType& type, std::int64_t time_ms);

// The --feed line of one ELog action's parameters; the device and event
// type are found in `site` by the external id ("?" when it names none).
std::string FeedLine(const std::map<std::string, std::string>& parameters, const Site& site);

// Writes the --feed lines: every `period` it takes the calls ELog recorded
// (recording is switched on here) and writes one line per action.
class ElogFeed {
 public:
  ElogFeed(sim::ElogSim& elog, Site site, std::unique_ptr<LineFile> out,
           std::chrono::milliseconds period);
  ~ElogFeed();  // Stop
  ElogFeed(const ElogFeed&) = delete;
  ElogFeed& operator=(const ElogFeed&) = delete;

  // Stops the ticks and writes what arrived since the last one.
  void Stop();

 private:
  void Drain();

  // Set at construction.
  sim::ElogSim& elog_;
  const Site site_;
  const std::unique_ptr<LineFile> out_;

  std::mutex drain_mu_;                   // one drain at a time, so lines keep arrival order
  std::unique_ptr<base::Ticker> ticker_;  // last: ticks use the fields above
};

// Drops the event bridge connection once, `after` the first client
// connected, and refuses that connection's resumption (the SignalR
// reconnect), so the client must subscribe afresh, as after a real outage
// that outlived its session, and recover the events it missed from the
// event log. Once a client has connected afresh the refusal is lifted.
class BridgeDrop {
 public:
  BridgeDrop(sim::EventBridgeSim& bridge, std::chrono::milliseconds after,
             std::shared_ptr<base::Logger> log,
             std::chrono::milliseconds poll = std::chrono::milliseconds(100));
  ~BridgeDrop();  // Stop
  BridgeDrop(const BridgeDrop&) = delete;
  BridgeDrop& operator=(const BridgeDrop&) = delete;

  void Stop();
  bool Dropped() const;      // the connection was dropped
  bool Reconnected() const;  // and a client connected afresh afterwards

 private:
  enum class Phase { kWaitingForClient, kConnected, kDropped, kDone };
  void Tick();

  // Set at construction.
  sim::EventBridgeSim& bridge_;
  const std::chrono::milliseconds after_;
  const std::shared_ptr<base::Logger> log_;

  mutable std::mutex mu_;  // guards the fields below
  Phase phase_ = Phase::kWaitingForClient;
  std::chrono::steady_clock::time_point connected_at_;
  int connects_at_drop_ = 0;

  std::unique_ptr<base::Ticker> ticker_;  // last: ticks use the fields above
};

}  // namespace simapp
