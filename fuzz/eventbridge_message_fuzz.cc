// Messages from the event bridge hub: the message reader, the value tree of
// hub arguments and the conversion of an event object into an alarm; and
// the JSON string writer, which must write every text as nlohmann's
// "replace" does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "oaapi/eventbridge/message.h"
#include "oaapi/live_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static oaapi::eventbridge::MessageReader reader;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto message = reader.Read(text)) {
    for (const auto& hub : message->M) {
      for (const auto& argument : hub.A) {
        if (const auto* event = argument.AsObject()) (void)oaapi::MapToAlarm(*event);
        if (const auto* events = argument.AsArray()) {
          for (const auto& e : *events) {
            if (const auto* event = e.AsObject()) (void)oaapi::MapToAlarm(*event);
          }
        }
      }
    }
  }
  (void)reader.ReadValue(text);

  std::string written;
  oaapi::eventbridge::AppendJsonString(written, text);
  const std::string expected = nlohmann::json(std::string(text))
                                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (written != expected) std::abort();
  return 0;
}
