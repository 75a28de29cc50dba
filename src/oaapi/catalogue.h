// Catalogue: the devices and event types an OnGuard server knows, read page
// by page from its instances interface and named by the identifiers the
// mapping files use. The page reading is exposed for tests: one OnGuard
// instance type, its identifier rule and its name key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "oaapi/request.h"
#include "types/records.h"

namespace oaapi {

// The OnGuard instance types the catalogue reads.
enum class LnlType { kPanel, kReader, kAlarmInput, kAlarmOutput, kEventSubtype };

// One item of a page: the numbers its identifier is made of (0 when
// missing) and its name.
struct LnlItem {
  std::int64_t ID = 0;
  std::int64_t Second = 0;  // ReaderID, AlarmPanelID or SubtypeID
  std::int64_t Third = 0;   // InputID or OutputID
  std::string Name;
};

// The type path appended to LnlUrl; always version 1.0.
std::string TypePath(LnlType type);

// Reads one item with the key rules of the type ("property_value_map"
// included).
LnlItem ReadItem(LnlType type, const Object& item);

// The identifier of an item: "%03d/000/000", "%03d/%03d/000",
// "%03d/%03d/%03d" or, for event types, "%03d/%03d".
std::string ItemId(LnlType type, const LnlItem& item);

class Catalogue {
 public:
  explicit Catalogue(Session& session) : session_(session) {}
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // All panels, readers, alarm inputs and alarm outputs, sorted by Id. The
  // first failure ends the call with no list.
  base::Result<std::vector<types::LnlObj>> GetAllDevices();
  // All event subtype definitions, sorted by Id.
  base::Result<std::vector<types::LnlEventType>> GetAllEventTypes();

 private:
  // Reads every page of one type through one HTTP client.
  base::Status ReadAllPages(http::Canceller::Ticket ticket, LnlType type,
                            std::vector<LnlItem>& items);

  Session& session_;  // set at construction; outlives this
};

}  // namespace oaapi
