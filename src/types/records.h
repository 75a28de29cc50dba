// The records that cross the bridge's modules: OnGuard devices, event types
// and directories as the OpenAccess client lists them, the two mappings,
// OnGuard alarms and the blocks that carry them, and converted Zenthra
// events. Plain data; behaviour lives in the clients and the daemon. A
// record that one module owns lives with it (the configuration in config/,
// the daemon state in state/, the acknowledgement in oaapi/).
//
// Records are shared by reference (std::shared_ptr). An alarm's Parameters
// and its converted event's Properties are the same map object, so an entry
// the Thrift publisher adds ("ack_status") is visible through the alarm too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/container/flat_map.hpp>

#include "base/error.h"

namespace types {

struct LnlObj {
  std::string Id;
  std::string Name;
  std::string ParentId;  // always empty
};

struct LnlEventType {
  std::string Id;
  std::string Name;
};

struct DeviceMap {
  std::string ZenthraId;
  std::shared_ptr<LnlObj> LenelObj;
};

struct EventMap {
  std::string ZenthraEventType;
  std::shared_ptr<LnlEventType> LnlEvent;
};

// An alarm's parameters, in key order. A sorted vector rather than a tree:
// an alarm has a score of them, made once and then only read, and a tree
// node per entry doubled what a busy stream of alarms held in memory.
using ParamMap = boost::container::flat_map<std::string, std::string>;

struct LnlAlarm {
  std::string InternalID;  // Sourceid + Typeid + Timestamp
  std::string Typeid;
  std::string Typename;  // always empty
  std::string Sourceid;
  std::string Sourcename;  // always empty
  std::shared_ptr<ParamMap> Parameters = std::make_shared<ParamMap>();
  std::int64_t Timestamp = 0;
};

struct LnlAlarmBlock {
  std::vector<std::shared_ptr<LnlAlarm>> Alarms;
  std::optional<base::Error> Err;
  std::int64_t LastTimestamp = 0;
};

struct ZenthraEvent {
  std::string Id;  // always empty
  std::string Msg;
  std::int64_t EventType = -1;  // 0 INFO, 1 ALERT, -1 no level
  std::string Objid;
  std::string LenelEventType;
  std::string LenelObjId;
  std::shared_ptr<ParamMap> Properties;  // the alarm's Parameters, same map
  std::int64_t Timestamp = 0;
  std::string ExternalID;
};

struct LnlDirectory {
  std::string Id;
  std::string Name;
};

// Device and event type ids: OnGuard numbers written with at least three
// digits ("%03d": 5 -> "005", -1 -> "-01").
std::string FormatIdNumber(std::int64_t n);
std::string DeviceId(std::int64_t controller, std::int64_t device, std::int64_t subdevice);
std::string EventTypeId(std::int64_t type, std::int64_t subtype);
// Sourceid, Typeid and the time in seconds written one after the other.
std::string MakeInternalID(const std::string& sourceid, const std::string& typeid_,
                           std::int64_t timestamp);

}  // namespace types
