// The `test` command: logs in, subscribes to the events of the mapped
// devices and event types and waits for five of them, naming each.
#include <iostream>
#include <unordered_map>

#include "cli/command.h"
#include "config/config.h"
#include "oaapi/api.h"
#include "oaapi/loggers.h"

namespace cli {
namespace {

// Waits for five events of the given devices and event types on a fresh
// subscription of `api`. An error block, or a queue that closes first, ends
// the wait with an error.
base::Status WaitForFiveEvents(const std::shared_ptr<oaapi::OAApi>& api,
                               const std::vector<types::LnlObj>& devices,
                               const std::vector<types::LnlEventType>& event_types,
                               base::Logger& log) {
  std::unordered_map<std::string, const types::LnlObj*> device_by_id;
  for (const types::LnlObj& d : devices) device_by_id.emplace(d.Id, &d);
  std::unordered_map<std::string, const types::LnlEventType*> type_by_id;
  for (const types::LnlEventType& t : event_types) type_by_id.emplace(t.Id, &t);

  auto queue = api->TestEvents(devices, event_types);
  if (!queue) return base::Fail(queue.error());
  int counted = 0;
  while (counted < 5) {
    auto block = (*queue)->Receive();
    if (!block) {
      api->StopListenEvents();
      return base::Fail("the event queue closed before 5 events arrived");
    }
    if (block->Err) {
      api->StopListenEvents();
      return base::Fail(*block->Err);
    }
    if (block->Alarms.empty()) continue;
    const types::LnlAlarm& alarm = *block->Alarms.front();
    auto type = type_by_id.find(alarm.Typeid);
    auto device = device_by_id.find(alarm.Sourceid);
    if (type == type_by_id.end() || device == device_by_id.end()) continue;
    log.Info("Got event {} on device {}\n", type->second->Name, device->second->Name);
    ++counted;
  }
  api->StopListenEvents();
  return base::Ok();
}

}  // namespace

int RunTest(CommandContext& ctx) {
  oaapi::LoginResult logged =
      oaapi::Login(ctx.config, oaapi::QuietLogger(), nullptr, 0, ctx.timings.oaapi);
  if (logged.error) {
    ctx.log->Error("{}", logged.error->message());
    return 1;
  }
  // The client's traces (the dispatcher's line per alarm, the stop
  // traces) go to standard output.
  logged.api->SetOutput(&std::cout);
  auto device_maps = config::LoadDevices(ctx.config.DevicesUrl, ctx.log);
  if (!device_maps) {
    ctx.log->Error("{}", device_maps.error().message());
    return 1;
  }
  auto event_maps = config::LoadEvents(ctx.config.AlarmsUrl, ctx.log);
  if (!event_maps) {
    ctx.log->Error("{}", event_maps.error().message());
    return 1;
  }
  std::vector<types::LnlObj> devices;
  for (const types::DeviceMap& m : *device_maps) {
    if (m.LenelObj) devices.push_back(*m.LenelObj);
  }
  std::vector<types::LnlEventType> event_types;
  for (const types::EventMap& m : *event_maps) {
    if (m.LnlEvent) event_types.push_back(*m.LnlEvent);
  }
  ctx.log->Info("Listening 5 events from configured devices");
  if (auto st = WaitForFiveEvents(logged.api, devices, event_types, *ctx.log); !st) {
    ctx.log->Error("{}", st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace cli
