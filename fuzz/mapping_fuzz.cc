// The mapping files: the tab-separated reader on its own, and the device and
// event-type loaders over it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/log.h"
#include "config/config.h"
#include "config/tsv.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::FuzzFile file;
  static const auto log = base::Logger::Discard("main");
  // The reader gets exactly the input's bytes, so that reading one past its
  // end is seen by the address checker.
  (void)config::ParseTsv(std::string_view(reinterpret_cast<const char*>(data), size));
  file.Write(data, size);
  (void)config::LoadDevices(file.Location(), log);
  (void)config::LoadEvents(file.Location(), log);
  return 0;
}
