// The device and event-type catalogue: every instance of five OnGuard types,
// read in pages of 100.
#include "oaapi/catalogue.h"

#include <algorithm>

#include <fmt/format.h>

#include "oaapi/http/http_client.h"

namespace oaapi {

// The result already holds a query string, so callers add further parameters with "&", as
// ReadAllPages does.
std::string TypePath(LnlType type) {
  const char* name = "";
  switch (type) {
    case LnlType::kPanel: name = "Lnl_Panel"; break;
    case LnlType::kReader: name = "Lnl_Reader"; break;
    case LnlType::kAlarmInput: name = "Lnl_AlarmInput"; break;
    case LnlType::kAlarmOutput: name = "Lnl_AlarmOutput"; break;
    case LnlType::kEventSubtype: name = "Lnl_EventSubtypeDefinition"; break;
  }
  return fmt::format("/api/access/onguard/openaccess/instances?version=1.0&type_name={}", name);
}

// The type decides which slot a key fills, because the same key has different roles. A reader with
// PanelID 2, ReaderID 5 and Name "Door" gives ID 2, Second 5 and Name "Door". Unlisted keys are
// ignored.
LnlItem ReadItem(LnlType type, const Object& item) {
  LnlItem out;
  WalkKeys(item, [&](const std::string& key, const Object& value) {
    switch (type) {
      case LnlType::kPanel:
        if (key == "ID")
          ReadInt(value, out.ID);
        else if (key == "Name")
          ReadString(value, out.Name);
        break;
      case LnlType::kReader:
        if (key == "PanelID")
          ReadInt(value, out.ID);
        else if (key == "ReaderID")
          ReadInt(value, out.Second);
        else if (key == "Name")
          ReadString(value, out.Name);
        break;
      case LnlType::kAlarmInput:
      case LnlType::kAlarmOutput:
        // Inputs and outputs differ only in the key of their third number, so they share one
        // branch.
        if (key == "PanelID")
          ReadInt(value, out.ID);
        else if (key == "AlarmPanelID")
          ReadInt(value, out.Second);
        else if (key == (type == LnlType::kAlarmInput ? "InputID" : "OutputID"))
          ReadInt(value, out.Third);
        else if (key == "Name")
          ReadString(value, out.Name);
        break;
      case LnlType::kEventSubtype:
        if (key == "TypeID")
          ReadInt(value, out.ID);
        else if (key == "SubtypeID")
          ReadInt(value, out.Second);
        else if (key == "Description")
          ReadString(value, out.Name);
        break;
    }
  });
  return out;
}

// Numbers a type does not have are passed as 0, which gives all devices three parts: panel 7 is
// "007/000/000" and its reader 5 is "007/005/000". Event types have two: type 1 with subtype 12 is
// "001/012".
std::string ItemId(LnlType type, const LnlItem& item) {
  switch (type) {
    case LnlType::kPanel: return types::DeviceId(item.ID, 0, 0);
    case LnlType::kReader: return types::DeviceId(item.ID, item.Second, 0);
    case LnlType::kAlarmInput:
    case LnlType::kAlarmOutput: return types::DeviceId(item.ID, item.Second, item.Third);
    case LnlType::kEventSubtype: return types::EventTypeId(item.ID, item.Second);
  }
  return "";
}

// The total is read again from every page, so a total that changes while
// paging changes the number of pages read.
base::Status Catalogue::ReadAllPages(http::Canceller::Ticket ticket, LnlType type,
                                     std::vector<LnlItem>& items) {
  http::Client client(session_.Timings(), session_.Insecure(), ticket);
  const http::Headers headers = session_.Headers(true, true, false);
  const std::string base = session_.LnlUrl() + TypePath(type);
  std::int64_t page = 0;
  std::int64_t total = 1;
  std::int64_t count = 0;  // the last "total_items" read
  while (100 * page < total) {
    ++page;
    auto response =
        client.Do("GET", fmt::format("{}&page_size=100&page_number={}", base, page), headers);
    if (!response) return base::Fail(response.error());
    if (auto st = CheckStatus(*response); !st) return st;
    auto object = ParseObject(response->body);
    if (!object) return base::Fail(object.error());
    // A page without a usable "total_items" keeps the last total read (0
    // before the first), so such a first page is the only one.
    if (auto it = object->find("total_items"); it != object->end()) {
      ReadInt(*it, count);
    }
    total = count;
    if (auto it = object->find("item_list"); it != object->end() && it->is_array()) {
      for (const Object& item : *it) items.push_back(ReadItem(type, item));
    }
  }
  return base::Ok();
}

base::Result<std::vector<types::LnlObj>> Catalogue::GetAllDevices() {
  auto ticket = session_.Begin();
  if (!ticket) return base::Fail(ticket.error());
  session_.ReloadAppID();

  std::vector<types::LnlObj> devices;
  for (LnlType type :
       {LnlType::kPanel, LnlType::kReader, LnlType::kAlarmInput, LnlType::kAlarmOutput}) {
    std::vector<LnlItem> items;
    if (auto st = ReadAllPages(*ticket, type, items); !st) {
      return base::Fail(st.error());
    }
    for (const LnlItem& item : items) {
      devices.push_back(types::LnlObj{ItemId(type, item), item.Name, ""});
    }
  }
  std::sort(devices.begin(), devices.end(),
            [](const types::LnlObj& a, const types::LnlObj& b) { return a.Id < b.Id; });
  return devices;
}

base::Result<std::vector<types::LnlEventType>> Catalogue::GetAllEventTypes() {
  auto ticket = session_.Begin();
  if (!ticket) return base::Fail(ticket.error());
  session_.ReloadAppID();

  std::vector<LnlItem> items;
  if (auto st = ReadAllPages(*ticket, LnlType::kEventSubtype, items); !st) {
    return base::Fail(st.error());
  }
  std::vector<types::LnlEventType> event_types;
  for (const LnlItem& item : items) {
    event_types.push_back(types::LnlEventType{ItemId(LnlType::kEventSubtype, item), item.Name});
  }
  std::sort(event_types.begin(), event_types.end(),
            [](const types::LnlEventType& a, const types::LnlEventType& b) { return a.Id < b.Id; });
  return event_types;
}

}  // namespace oaapi
