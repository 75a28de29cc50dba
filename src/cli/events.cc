// The `events` command: every OnGuard event type, as JSON or as the start of
// an event mapping file.
#include "cli/listing.h"
#include "oaapi/api.h"

namespace cli {

int RunEvents(CommandContext& ctx) {
  std::vector<types::LnlEventType> event_types;
  return RunListingCommand(
      ctx, kEventMapping,
      [&](const std::shared_ptr<oaapi::OAApi>& api) -> base::Status {
        auto list = api->GetAllEventTypes();
        if (!list) return base::Fail(list.error());
        event_types = std::move(*list);
        return base::Ok();
      },
      [&](const std::string& type) { return FormatEvents(event_types, type); },
      [&] {
        std::vector<CatalogueRow> rows;
        for (const types::LnlEventType& e : event_types) rows.push_back({e.Id, e.Name});
        return rows;
      });
}

}  // namespace cli
