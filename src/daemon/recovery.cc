// The recovery of missed events: after each subscription the daemon reads
// OnGuard's event log from the last confirmed time to the present second,
// asks the de-duplication helper which of those events Zenthra holds, and
// publishes the others before it takes live events.
#include <chrono>
#include <unordered_set>

#include "daemon/conversion.h"
#include "daemon/daemon.h"
#include "oaapi/api.h"
#include "zenthra/qorv_lenel_helper.h"

namespace daemons {

base::Result<bool> Daemon::GetMissedEvents(std::int64_t start, std::stop_token stop) {
  if (start == 0) return true;
  const auto began = std::chrono::steady_clock::now();
  log_->Info("Getting missed Events since {}\n", FormatUtc(start));
  std::shared_ptr<oaapi::OAApi> api;
  {
    base::MutexLock lock(&mu_);
    api = api_;
  }
  if (!api) return false;  // destroyed
  // The window ends at OnGuard's present second, as late as its clock may
  // be: events it logged before the subscription began are otherwise
  // neither live nor recovered. An end in OnGuard's future is harmless; the
  // events it adds are duplicates at worst.
  const ServerSecond server = ServerPresent(api.get());
  const std::int64_t end = server.now + server.error;
  auto queue = api->FetchEvents(device_list_, event_type_list_, start, end);
  if (!queue) return base::Fail(queue.error());

  // Two logged events of one device, event type and second share their
  // id, and the helper can only say that Zenthra holds the id, not how
  // many times. Once the first is published (by this recovery, or by one
  // that a kill cut short), the helper reports the id present and the
  // later ones would be skipped although Zenthra may hold only the first.
  // So only an id's first occurrence in the window follows the helper;
  // later ones are published (a duplicate at worst, never a loss). The
  // log comes in time order: the ids of the latest second are all it takes.
  std::unordered_set<std::string> seen;
  std::int64_t seen_second = 0;
  for (;;) {
    std::optional<types::LnlAlarmBlock> block = (*queue)->Receive(stop);
    if (!block) {
      if (stop.stop_requested()) return false;
      break;  // the log is read to its end
    }
    if (block->Err) return base::Fail(*block->Err);
    auto present = GetPresentExternalIDs(start * 1000, block->Alarms);
    if (!present) return base::Fail(present.error());
    const std::unordered_set<std::string> saved(present->begin(), present->end());
    // The block's lines follow one another with no wait between them: they
    // go to the log in one write, before the publish.
    base::LogBatch lines(*log_);
    lines.Info("Got {} events. {} of them are already saved", block->Alarms.size(), saved.size());
    std::vector<std::shared_ptr<types::LnlAlarm>> kept;
    // The two lines read inverted and are kept so: "- saved" marks an alarm
    // kept for publishing (Zenthra does not hold it yet), and every alarm
    // of the block gets "- unsaved" after it. Operators know the lines by
    // these words and their log filters match them.
    for (const auto& alarm : block->Alarms) {
      if (saved.count(alarm->InternalID) == 0 || seen.count(alarm->InternalID) > 0) {
        lines.Info("Alarm #{} - saved", alarm->InternalID);
        kept.push_back(alarm);
      }
      lines.Info("Alarm #{} - unsaved", alarm->InternalID);
    }
    lines.Flush();
    // Only a block published with confirmation moves the last confirmed
    // time (OnEvent does). A block sent one-way inside the window may be
    // lost on a connection that broke, which shows only on a later call;
    // the next recovery must then fetch it again, so the time stays.
    // The page's next event is at hand when one waits in the queue: this
    // block's one-way message may then share its packet with the next
    // (the page's last pushes them out).
    const bool more_follows = (*queue)->Size() > 0;
    if (auto st = OnEvent(kept, more_follows); !st) return base::Fail(st.error());
    for (const auto& alarm : block->Alarms) {
      if (alarm->Timestamp > seen_second) {
        seen.clear();
        seen_second = alarm->Timestamp;
      }
      seen.insert(alarm->InternalID);
    }
    metrics_->events_recovered.Add(kept.size());
    metrics_->events_present.Add(block->Alarms.size() - kept.size());
    base::MutexLock lock(&stat_mutex_);
    stat_.HandledEvents += static_cast<std::int64_t>(kept.size());
  }
  log_->Info("Getting missed Events ok\nLast message time: {}",
             FormatUtc(Data().LastMessageTimestamp));
  metrics_->Recovered(std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - began));
  return true;
}

Daemon::ServerSecond Daemon::ServerPresent(const oaapi::OAApi* api) const {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  auto whole = [](std::chrono::system_clock::time_point t) {
    return duration_cast<seconds>(t.time_since_epoch()).count();
  };
  if (api != nullptr) {
    if (auto server = api->ServerNow()) {
      return {whole(*server), duration_cast<seconds>(timings_.server_clock_margin).count()};
    }
  }
  return {whole(wall_clock_()), duration_cast<seconds>(timings_.server_clock_allowance).count()};
}

base::Result<std::vector<std::string>> Daemon::GetPresentExternalIDs(
    std::int64_t from_ms, const std::vector<std::shared_ptr<types::LnlAlarm>>& alarms) {
  std::vector<std::string> ids;
  ids.reserve(alarms.size());
  for (const auto& alarm : alarms) ids.push_back(alarm->InternalID);
  std::shared_ptr<zenthra::QorvLenelHelper> helper;
  {
    base::MutexLock lock(&mu_);
    if (state_ == State::kDestroyed || !helper_) return base::Fail("the daemon is destroyed");
    helper = helper_;
  }
  // A helper call that failed on the wire has closed the connection (the
  // helper does that itself), and the next attempt connects afresh; any
  // other failure leaves the connection to the daemons that share it.
  return helper->GetPresentExternalIDs(from_ms, ids);
}

}  // namespace daemons
