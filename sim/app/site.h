// Site: what the simulated OnGuard of the onguard-sim program knows — its
// accounts, directories, devices, event types and logged events — read from
// a JSON data file or taken from a small built-in site, and put into a
// sim::OnGuardSim.
//
// The data file is one JSON object; every member is optional and a missing
// list is empty (a file replaces the built-in site as a whole):
//
//   {
//     "users":         [{"name": "admin", "password": "...", "directory_id": "id-1"}],
//     "directories":   [{"id": "id-1", "name": "Internal"}],
//     "panels":        [{"id": 1, "name": "Main panel"}],
//     "readers":       [{"panel": 1, "reader": 1, "name": "Front door"}],
//     "alarm_inputs":  [{"panel": 1, "alarm_panel": 1, "input": 1, "name": "Contact"}],
//     "alarm_outputs": [{"panel": 1, "alarm_panel": 1, "output": 1, "name": "Siren"}],
//     "event_types":   [{"type": 4, "subtype": 1, "description": "Access Granted",
//                        "must_acknowledge": false}],
//     "logged_events": [{"controller": 1, "device": 1, "subdevice": 0, "type": 4,
//                        "subtype": 1, "time": "2024-05-01T08:00:00Z",
//                        "description": "Access Granted"}]
//   }
//
// A logged event's "time" is Unix seconds or an RFC 3339 text; instead of it
// "ago_s" gives the seconds before the program started. Unknown members are
// refused, so a misspelt key does not silently drop data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "onguard/onguard_sim.h"

namespace simapp {

struct SiteUser {
  std::string name;
  std::string password;
  std::string directory_id;  // empty: any directory
};

struct SiteDirectory {
  std::string id;
  std::string name;
};

// One device as a hardware event names it: controller/device/sub-device.
// Panels are (id, 0, 0), readers (panel, reader, 0), alarm inputs and
// outputs (panel, alarm panel, input or output).
struct SiteDevice {
  enum class Kind { kPanel, kReader, kAlarmInput, kAlarmOutput };
  Kind kind = Kind::kPanel;
  std::int64_t controller = 0;
  std::int64_t device = 0;
  std::int64_t subdevice = 0;
  std::string name;
};

struct SiteEventType {
  std::int64_t type = 0;
  std::int64_t subtype = 0;
  std::string description;
  bool must_acknowledge = false;  // an alarm that OnGuard wants acknowledged
};

struct SiteLoggedEvent {
  std::int64_t controller = 0;
  std::int64_t device = 0;
  std::int64_t subdevice = 0;
  std::int64_t type = 0;
  std::int64_t subtype = 0;
  std::int64_t time = 0;  // Unix seconds
  std::string description;
};

struct Site {
  std::vector<SiteUser> users;
  std::vector<SiteDirectory> directories;
  std::vector<SiteDevice> devices;  // panels, readers, inputs, outputs
  std::vector<SiteEventType> event_types;
  std::vector<SiteLoggedEvent> logged_events;

  // The user of that name, or nullptr.
  const SiteUser* FindUser(const std::string& name) const;
};

// The built-in site: one directory, two panels with readers, an alarm input
// and output, five event types, a few logged events in the hour before `now`
// and no users (the program adds "admin").
Site BuiltInSite(std::int64_t now);

// Reads a data file (format above); `now` resolves "ago_s".
base::Result<Site> LoadSite(const std::string& path, std::int64_t now);
// The same from JSON text; `origin` names it in errors.
base::Result<Site> ParseSite(const std::string& text, const std::string& origin, std::int64_t now);

// Puts the site into the simulated OnGuard: accounts, directories, the five
// instance types and the event log.
void ApplySite(const Site& site, sim::OnGuardSim& onguard);

// The identifiers the bridge gives devices and event types ("001/002/000",
// "004/001").
std::string DeviceId(const SiteDevice& device);
std::string EventTypeId(const SiteEventType& type);

// A logged event as OnGuard's event log gives it (RFC 3339 "timestamp").
std::string LoggedEventJson(const SiteLoggedEvent& event);

}  // namespace simapp
