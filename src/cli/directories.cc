// The `directories` command: OnGuard's directories, listed without logging
// in, always with interface version "1.0".
#include "cli/command.h"
#include "cli/listing.h"
#include "oaapi/api.h"
#include "oaapi/loggers.h"

namespace cli {

int RunDirectories(CommandContext& ctx) {
  // The client below gets a quiet logger, so a failure shows only through the lines logged here
  // from the returned error.
  std::shared_ptr<base::Logger> oaapi_log = WritingOAApiLogger();
  auto api =
      oaapi::NewOAApi("1.0", "", ctx.config.LnlUrl, ctx.config.LnlInsecure, oaapi::QuietLogger(),
                      nullptr, 0, ctx.config.ApplicationId, ctx.timings.oaapi);
  if (!api) {
    oaapi_log->Error("{}", api.error().message());
    return 1;
  }
  auto directories = (*api)->GetDirectories();
  if (!directories) {
    oaapi_log->Error("{}", directories.error().message());
    return 1;
  }
  // DirectoriesJson ends without a line break and none is added, whereas the device and event
  // listings close their JSON with one. Keep the flush, which pushes the text out before the
  // command returns.
  if (ctx.output_type == "json") {
    ctx.out << DirectoriesJson(*directories) << std::flush;
  } else if (ctx.output_type == "tsv") {
    ctx.out << "ID\tNAME\n";
    for (const auto& d : *directories) ctx.out << d.Id << "\t" << d.Name << "\n";
    ctx.out << std::flush;
  }
  return 0;
}

}  // namespace cli
