// Acknowledger: acknowledges one OnGuard alarm through the OpenAccess
// generic method-execution endpoint (AcknowledgeAlarm of Lnl_IncomingEvent)
// and hands OnGuard's reply back as text for the caller to read.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace oaapi {

class Session;  // oaapi/request.h

// One acknowledgement of an OnGuard alarm: the parameters of the call.
struct AcknowledgeEvent {
  std::int64_t CurrentAckStatus = 0;
  std::int64_t SerialNumber = 0;
  std::string AlarmTime;  // UTC, "1970-01-01T00:00:00+00:00"
  std::int64_t PanelID = 0;
  std::int64_t AlarmID = 0;
  std::int64_t AckStatus = 0;  // 1 without notes, 2 with AckNotes
  std::string AckNotes;
};

class Acknowledger {
 public:
  explicit Acknowledger(Session& session) : session_(session) {}
  Acknowledger(const Acknowledger&) = delete;
  Acknowledger& operator=(const Acknowledger&) = delete;

  // One POST with the session as it is now; no log-in, no retry, and no
  // refusal of a destroyed client (a request in flight at Destroy is
  // cancelled, though). The whole reply body on status 200, even an empty
  // one; "Reuqest error: [Code %d]. %s" otherwise, of kind kRefused for a
  // 4xx status other than 401 (OnGuard refused this one acknowledgement).
  base::Result<std::string> Acknowledge(const AcknowledgeEvent& event);

 private:
  Session& session_;  // set at construction; outlives this
};

}  // namespace oaapi
