// The `devices` command: every OnGuard device, as JSON or as the start of a
// device mapping file.
#include "cli/listing.h"
#include "oaapi/api.h"

namespace cli {

int RunDevices(CommandContext& ctx) {
  std::vector<types::LnlObj> devices;
  return RunListingCommand(
      ctx, kDeviceMapping,
      [&](const std::shared_ptr<oaapi::OAApi>& api) -> base::Status {
        auto list = api->GetAllDevices();
        if (!list) return base::Fail(list.error());
        devices = std::move(*list);
        return base::Ok();
      },
      [&](const std::string& type) { return FormatDevices(devices, type); },
      [&] {
        std::vector<CatalogueRow> rows;
        for (const types::LnlObj& d : devices) rows.push_back({d.Id, d.Name});
        return rows;
      });
}

}  // namespace cli
