/*
 * Formats tab-separated lines about live events made and events ELog received, and runs the
 * one-time drop of the event bridge connection. For the feed, a ticker calls Drain, which takes
 * ELog's recorded calls, has FeedLine match each external id against the site's devices and types,
 * and passes the result to a LineFile. SentLine builds the other side of the comparison, from the
 * device and type themselves. BridgeDrop is independent of both: its own ticker moves it through
 * its phases one step at a time. Each ticker works on state that a mutex guards, because other
 * threads may call Stop or the getters meanwhile.
 */
#include "app/demo_switches.h"

#include <time.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "types/records.h"

namespace simapp {

// ---- LineFile -------------------------------------------------------------------

base::Result<std::unique_ptr<LineFile>> LineFile::Open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    return base::Fail(fmt::format("cannot write \"{}\": {}", path, std::strerror(errno)));
  }
  // The constructor is private, which std::make_unique cannot reach. The destructor can close
  // without a check because a LineFile is made here with an open file.
  return std::unique_ptr<LineFile>(new LineFile(file));
}

LineFile::~LineFile() { std::fclose(file_); }

void LineFile::Write(const std::string& line) {
  // Text and line break are separate calls, so without the lock another thread's text could land
  // between them.
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

// ---- Lines ------------------------------------------------------------------------

namespace {

// Tabs and line breaks inside a value would break the line's columns.
std::string Field(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Turns epoch seconds into local time of day, or "?" when the text is no whole number. strtoll
// stops at the first character it cannot use, so "12x" fails the end test; empty text would pass
// that test and has its own.
std::string LocalClock(const std::string& seconds_text) {
  char* end = nullptr;
  const long long seconds = std::strtoll(seconds_text.c_str(), &end, 10);
  if (seconds_text.empty() || *end != '\0') return "?";
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return "?";
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

// A minus sign is accepted in first place, for times before the epoch. Nothing left after `from`
// gives false, so an id without a time matches no pair.
bool AllDigits(const std::string& text, std::size_t from) {
  if (from >= text.size()) return false;
  for (std::size_t i = from; i < text.size(); ++i) {
    if ((text[i] < '0' || text[i] > '9') && !(i == from && text[i] == '-')) return false;
  }
  return true;
}

}  // namespace

std::string SentLine(const SiteDevice& device, const SiteEventType& type, std::int64_t time_ms) {
  // The same whole seconds go into the first column and the external id: 1700000000999 ms gives
  // 1700000000 in both.
  const std::int64_t seconds = time_ms / 1000;
  const std::string device_id = DeviceId(device);
  const std::string type_id = EventTypeId(type);
  return fmt::format("{}\t{}\t{}\t{}", seconds, device_id, type_id,
                     types::MakeInternalID(device_id, type_id, seconds));
}

std::string FeedLine(const std::map<std::string, std::string>& parameters, const Site& site) {
  auto get = [&](const char* key) -> std::string {
    auto it = parameters.find(key);
    return it == parameters.end() ? std::string() : it->second;
  };
  const std::string external_id = get("externalid");
  // The external id is the device id, the type id and the time run
  // together; the site's own ids tell where one ends.
  std::string device_id = "?", device_name = "?", type_id = "?";
  for (const SiteDevice& d : site.devices) {
    const std::string id = DeviceId(d);
    if (external_id.compare(0, id.size(), id) != 0) continue;
    for (const SiteEventType& t : site.event_types) {
      const std::string tid = EventTypeId(t);
      // The prefix match above ensures id.size() is within external_id, so compare cannot throw.
      // With a device id of 3 characters and a type id of 2, the time must start at index 5.
      if (external_id.compare(id.size(), tid.size(), tid) == 0 &&
          AllDigits(external_id, id.size() + tid.size())) {
        device_id = id;
        device_name = d.name;
        type_id = tid;
      }
    }
  }
  const std::string event_type = get("eventtype");
  const char* level = event_type == "0" ? "INFO" : event_type == "1" ? "ALERT" : "-";
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", LocalClock(get("when")), Field(external_id),
                     Field(get("objid")), device_id, Field(device_name), type_id, level,
                     Field(get("msg")));
}

// ---- ElogFeed ---------------------------------------------------------------------

ElogFeed::ElogFeed(sim::ElogSim& elog, Site site, std::unique_ptr<LineFile> out,
                   std::chrono::milliseconds period)
    : elog_(elog), site_(std::move(site)), out_(std::move(out)) {
  // Run switches recording off while setting up the platform, so the feed has to be made after
  // that.
  elog_.SetRecordActions(true);
  ticker_ = std::make_unique<base::Ticker>(period, [this] { Drain(); });
}

ElogFeed::~ElogFeed() { Stop(); }

void ElogFeed::Stop() {
  // Ticks end before the last drain, which then picks up what they left.
  ticker_->Stop();
  Drain();
}

void ElogFeed::Drain() {
  // The lock covers taking as well as writing; otherwise a later batch could reach the file before
  // an earlier one.
  std::lock_guard lock(drain_mu_);
  for (const sim::ElogCall& call : elog_.TakeCalls()) {
    out_->Write(FeedLine(call.action.parameters, site_));
  }
}

// ---- BridgeDrop -------------------------------------------------------------------

BridgeDrop::BridgeDrop(sim::EventBridgeSim& bridge, std::chrono::milliseconds after,
                       std::shared_ptr<base::Logger> log, std::chrono::milliseconds poll)
    : bridge_(bridge), after_(after), log_(std::move(log)) {
  ticker_ = std::make_unique<base::Ticker>(poll, [this] { Tick(); });
}

BridgeDrop::~BridgeDrop() { Stop(); }

void BridgeDrop::Stop() { ticker_->Stop(); }

bool BridgeDrop::Dropped() const {
  std::lock_guard lock(mu_);
  return phase_ == Phase::kDropped || phase_ == Phase::kDone;
}

bool BridgeDrop::Reconnected() const {
  std::lock_guard lock(mu_);
  return phase_ == Phase::kDone;
}

// Handles one phase per call. Time counts from the tick that noticed the client, so with a poll of
// 100 ms and `after_` of 5000 ms the drop comes at the first tick at least 5000 ms after that one.
void BridgeDrop::Tick() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  switch (phase_) {
    case Phase::kWaitingForClient:
      if (bridge_.Connects() > 0) {
        connected_at_ = now;
        phase_ = Phase::kConnected;
      }
      break;
    case Phase::kConnected:
      if (now - connected_at_ >= after_) {
        // The count is taken before the drop, so just a connection made later can end the kDropped
        // phase. The refusal is also set first, or a quick client could resume before it applied.
        connects_at_drop_ = bridge_.Connects();
        sim::HttpResponse refusal;
        refusal.status = 403;
        refusal.body = "the simulator refuses to resume this connection";
        bridge_.SetReconnectRefusal(refusal);
        bridge_.DropSocket();
        phase_ = Phase::kDropped;
        log_->Info("onguard: dropped the event bridge connection (its resumption is refused)");
      }
      break;
    case Phase::kDropped:
      if (bridge_.Connects() > connects_at_drop_) {
        bridge_.SetReconnectRefusal(std::nullopt);
        phase_ = Phase::kDone;
        log_->Info("onguard: the event bridge client connected afresh");
      }
      break;
    case Phase::kDone: break;
  }
}

}  // namespace simapp
