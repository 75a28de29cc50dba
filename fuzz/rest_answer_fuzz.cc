// Answers of the OpenAccess REST interface: a page of the event log, and the
// general answer reader with the key rules the catalogue, the directory
// list and the log-in read their answers by.
#include <cstddef>
#include <cstdint>
#include <string>

#include "oaapi/catalogue.h"
#include "oaapi/logged_events.h"
#include "oaapi/request.h"

namespace {

void ReadAnswer(const std::string& body) {
  auto object = oaapi::ParseObject(body);
  if (!object) return;
  // The log-in answer.
  std::string token;
  if (auto it = object->find("session_token"); it != object->end()) oaapi::ReadString(*it, token);
  std::int64_t total = 0;
  if (auto it = object->find("total_items"); it != object->end()) oaapi::ReadInt(*it, total);
  auto list = object->find("item_list");
  if (list == object->end() || !list->is_array()) return;
  for (const oaapi::Object& item : *list) {
    // A directory.
    std::string id, name;
    oaapi::WalkKeys(item, [&](const std::string& key, const oaapi::Object& value) {
      if (key == "ID")
        oaapi::ReadString(value, id);
      else if (key == "Name")
        oaapi::ReadString(value, name);
    });
    // An instance of each catalogue type.
    for (oaapi::LnlType type :
         {oaapi::LnlType::kPanel, oaapi::LnlType::kReader, oaapi::LnlType::kAlarmInput,
          oaapi::LnlType::kAlarmOutput, oaapi::LnlType::kEventSubtype}) {
      (void)oaapi::ItemId(type, oaapi::ReadItem(type, item));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  (void)oaapi::ReadLoggedPage(body);
  ReadAnswer(body);
  return 0;
}
