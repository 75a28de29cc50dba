// Records of the state store: the MessagePack decoding of a saved alarm. A
// record that decodes must encode again, and decode to a record that encodes
// to the same bytes (bytes, not records, are compared: NaN is not NaN).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "state/state_db.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto record = state::DecodeAlarm(bytes);
  if (!record) return 0;
  auto again = state::EncodeAlarm(*record);
  if (!again) std::abort();
  auto back = state::DecodeAlarm(*again);
  if (!back) std::abort();
  auto third = state::EncodeAlarm(*back);
  if (!third || *third != *again) std::abort();
  return 0;
}
