// The `login` command: tries a log-in with the configuration, the client
// logging through the writing `oaapi` logger so its own lines appear.
#include "cli/command.h"
#include "oaapi/api.h"

namespace cli {

int RunLogin(CommandContext& ctx) {
  oaapi::LoginResult logged =
      oaapi::Login(ctx.config, WritingOAApiLogger(), nullptr, 0, ctx.timings.oaapi);
  if (logged.error) {
    ctx.log->Error("{}", logged.error->message());
    return 1;
  }
  ctx.log->Info("Logged in OK");
  return 0;
}

}  // namespace cli
