// The body of an acknowledgement request, as the Zenthra side (or anyone who
// can reach the endpoint) sends it: read member by member into the record
// of the AcknowledgeAlarm call. Whatever the body, the reader either fills
// the record or names its fault; a read that succeeds twice gives the same
// record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ack/body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  oaapi::AcknowledgeEvent first;
  const base::Status read = ack::ReadAcknowledgeBody(body, first);
  if (read) {
    oaapi::AcknowledgeEvent second;
    if (!ack::ReadAcknowledgeBody(body, second)) std::abort();
    if (first.SerialNumber != second.SerialNumber || first.AlarmTime != second.AlarmTime ||
        first.AckNotes != second.AckNotes || first.AckStatus != second.AckStatus) {
      std::abort();
    }
  } else if (read.error().message().empty()) {
    std::abort();  // a fault must be named
  }
  return 0;
}
