// HubEvent: a hardware event as the event bridge's hub sends it to a
// subscriber, for the tests that push events through the simulated hub
// (sim::EventBridgeSim::PushEvents) or feed a reader directly.
#pragma once

#include <chrono>

#include <nlohmann/json.hpp>

namespace test_support {

// The device (controller, device, subdevice) and the event type (type,
// subtype) as numbers, the time in milliseconds since the epoch (the hub's
// unit: whole seconds convert), and the description "Access Granted".
// Members of `extra` are added or replace these; a null member takes one
// out (`{{"description", nullptr}}`: an event without a description).
inline nlohmann::json HubEvent(int controller, int device, int subdevice, int type, int subtype,
                               std::chrono::milliseconds time,
                               const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json e = {{"controller_id", controller},    {"device_id", device},
                      {"subdevice_id", subdevice},      {"event_type", type},
                      {"event_subtype", subtype},       {"timestamp", time.count()},
                      {"description", "Access Granted"}};
  for (const auto& [name, value] : extra.items()) {
    if (value.is_null()) {
      e.erase(name);
    } else {
      e[name] = value;
    }
  }
  return e;
}

}  // namespace test_support
