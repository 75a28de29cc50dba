// The body of an acknowledgement request: one JSON object naming the alarm
// that the Zenthra side acknowledges, read into the record that OnGuard's
// AcknowledgeAlarm call takes. Kept apart from the server so that the
// reader can be checked (and fuzzed) on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "oaapi/acknowledge.h"

namespace ack {

// Reads an acknowledgement body into `event`, member by member in body
// order: integers as JSON numbers or strings holding an integer, "timestamp"
// becoming AlarmTime with "+00:00", "ack_notes" setting AckStatus 2. The
// record starts all zero with AckStatus 1. On failure `event` holds what was
// read before the fault (the log line names its serial number); a member of
// any other name fails with "Something uknown".
base::Status ReadAcknowledgeBody(std::string_view body, oaapi::AcknowledgeEvent& event);

// "1970-01-01T00:00:00+00:00" for 0: the UTC date and time of `seconds`
// since 1970, with the offset written "+00:00".
std::string AlarmTimeText(std::int64_t seconds);

}  // namespace ack
