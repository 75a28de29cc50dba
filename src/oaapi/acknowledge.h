// Acknowledger: acknowledges one OnGuard alarm through the OpenAccess
// generic method-execution endpoint (AcknowledgeAlarm of Lnl_IncomingEvent)
// and hands OnGuard's reply back as text for the caller to read.
#pragma once

#include <string>

#include "base/error.h"
#include "oaapi/request.h"
#include "types/records.h"

namespace oaapi {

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
  base::Result<std::string> Acknowledge(const types::AcknowledgeEvent& event);

 private:
  Session& session_;  // set at construction; outlives this
};

}  // namespace oaapi
