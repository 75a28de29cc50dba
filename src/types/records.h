// The records that the whole bridge passes around: configuration, OnGuard
// devices and event types, the two mappings, OnGuard alarms and the blocks
// that carry them, converted Zenthra events, the persisted daemon state and
// the acknowledgement request. Plain data; behaviour lives in the clients
// and the daemon.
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

struct LnlCredentials {
  std::string Name;
  std::string Password;
  std::string Oidc;
  std::string Directory_id;
};

// The acknowledge endpoint's address when the configuration names none.
inline constexpr const char* kDefaultAckAddress = ":3333";

struct Config {
  std::shared_ptr<LnlCredentials> Credentials;  // may be absent
  std::string Version;
  std::string LnlUrl;
  std::string ZenthraUrl;
  std::string DevicesUrl;
  std::string AlarmsUrl;
  std::string StateUrl;
  bool LnlInsecure = false;
  std::string ApplicationId;
  // host:port of the acknowledge endpoint; an empty host is every interface.
  std::string AckAddress = kDefaultAckAddress;
  // Who may acknowledge; all optional (absent: as without them).
  std::vector<std::string> AckAllowFrom;  // addresses and CIDR prefixes; empty: every source
  std::string AckToken;            // the bearer token (clear after loading); empty: none asked for
  std::string AckTlsCertFile;      // PEM certificate (chain allowed); set: HTTPS only
  std::string AckTlsKeyFile;       // PEM key of that certificate
  std::string AckTlsClientCaFile;  // PEM CA that must sign client certificates
  // Connections of the acknowledge endpoint; 0: the defaults (64, 16).
  std::int64_t AckMaxConnections = 0;
  std::int64_t AckMaxConnectionsPerSource = 0;
  // How many live events may wait for publishing (a slow Zenthra) before
  // the daemon gives them up, drops its subscription and recovers them from
  // the event log after reconnecting; 0: the default (100000).
  std::uint64_t LiveEventsBound = 0;
};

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

struct DaemonState {
  std::string ApiSessionID;
  std::int64_t ApiSubscriptionID = 0;
  std::int64_t LastMessageTimestamp = 0;
};

struct AcknowledgeEvent {
  std::int64_t CurrentAckStatus = 0;
  std::int64_t SerialNumber = 0;
  std::string AlarmTime;  // UTC, "1970-01-01T00:00:00+00:00"
  std::int64_t PanelID = 0;
  std::int64_t AlarmID = 0;
  std::int64_t AckStatus = 0;  // 1 without notes, 2 with AckNotes
  std::string AckNotes;
};

struct LnlDirectory {
  std::string Id;
  std::string Name;
};

struct DaemonConf {
  bool SkipMessageSync = false;
};

struct DaemonStat {
  std::int64_t HandledEvents = 0;
};

inline constexpr const char* kInvalidSessionText = "Invalid Session";

// The one error recognised by its kind: the stored session is no longer
// accepted, so the next connection attempt logs in afresh.
inline base::Error InvalidSessionError() {
  return base::Error(kInvalidSessionText, base::ErrorKind::kInvalidSession);
}

// Device and event type ids: OnGuard numbers written with at least three
// digits ("%03d": 5 -> "005", -1 -> "-01").
std::string FormatIdNumber(std::int64_t n);
std::string DeviceId(std::int64_t controller, std::int64_t device, std::int64_t subdevice);
std::string EventTypeId(std::int64_t type, std::int64_t subtype);
// Sourceid, Typeid and the time in seconds written one after the other.
std::string MakeInternalID(const std::string& sourceid, const std::string& typeid_,
                           std::int64_t timestamp);

}  // namespace types
