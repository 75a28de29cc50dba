/*
 * Formats numbers and ids into text keys with fmt, without checking ranges.
 */
#include "types/records.h"

#include <fmt/format.h>

namespace types {

std::string FormatIdNumber(std::int64_t n) { return fmt::format("{:03d}", n); }

std::string DeviceId(std::int64_t controller, std::int64_t device, std::int64_t subdevice) {
  // Three digits is a minimum width, not a cut: 1, 20, 1234 gives "001/020/1234".
  return fmt::format("{:03d}/{:03d}/{:03d}", controller, device, subdevice);
}

std::string EventTypeId(std::int64_t type, std::int64_t subtype) {
  return fmt::format("{:03d}/{:03d}", type, subtype);
}

std::string MakeInternalID(const std::string& sourceid, const std::string& typeid_,
                           std::int64_t timestamp) {
  // Timestamp goes in unpadded: "001/002/003", "004/005", 7 gives "001/002/003004/0057".
  return fmt::format("{}{}{}", sourceid, typeid_, timestamp);
}

}  // namespace types
