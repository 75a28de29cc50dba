// The `get_events` command: prints OnGuard's whole event log, every alarm
// of every device and event type, one log line per alarm.
#include <chrono>

#include "cli/command.h"
#include "oaapi/api.h"
#include "oaapi/logged_events.h"
#include "oaapi/loggers.h"

namespace cli {

int RunGetEvents(CommandContext& ctx) {
  oaapi::LoginResult logged =
      oaapi::Login(ctx.config, oaapi::QuietLogger(), nullptr, 0, ctx.timings.oaapi);
  if (logged.error) {
    ctx.log->Error("{}", logged.error->message());
    return 1;
  }
  // This is only a reference into `logged`, which has to stay in scope until the last block is
  // received.
  const std::shared_ptr<oaapi::OAApi>& api = logged.api;
  ctx.log->Info("Getting devices");
  auto devices = api->GetAllDevices();
  if (!devices) {
    ctx.log->Error("{}", devices.error().message());
    return 1;
  }
  ctx.log->Info("Getting event types");
  auto event_types = api->GetAllEventTypes();
  if (!event_types) {
    ctx.log->Error("{}", event_types.error().message());
    return 1;
  }
  ctx.log->Info("Getting events");
  // The end of the range is fixed once, in whole seconds since the epoch, before the fetch starts.
  // The range runs from 0, the epoch itself, so the log is asked for from its beginning.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  auto queue = api->FetchEvents(*devices, *event_types, 0, now);
  if (!queue) {
    ctx.log->Error("{}", queue.error().message());
    return 1;
  }
  // An empty result from Receive ends the loop, and the command then returns 0. Each block's
  // alarms are logged before its count.
  while (auto block = (*queue)->Receive()) {
    for (const auto& alarm : block->Alarms) ctx.log->Info("{}\n", oaapi::AlarmText(*alarm));
    ctx.log->Info("Got {} Evts\n", block->Alarms.size());
  }
  return 0;
}

}  // namespace cli
