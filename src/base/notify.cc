#include "base/notify.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <systemd/sd-daemon.h>

namespace base {
namespace {

bool Wanted() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

}  // namespace

void NotifyReady() {
  if (Wanted()) (void)sd_notify(0, "READY=1");
}

void NotifyStatus(std::string_view text) {
  if (!Wanted()) return;
  std::string message = "STATUS=";
  message.reserve(message.size() + text.size());
  for (char c : text) message += (c == '\n' || c == '\r') ? ' ' : c;
  (void)sd_notify(0, message.c_str());
}

void NotifyWatchdog() {
  if (Wanted() && WatchdogInterval().count() > 0) (void)sd_notify(0, "WATCHDOG=1");
}

// sd_watchdog_enabled checks $WATCHDOG_PID against this process's id, so a
// child that inherited the variables does not feed its parent's watchdog.
// Reading the environment on each call costs little next to the datagram.
std::chrono::microseconds WatchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(static_cast<std::int64_t>(usec));
}

}  // namespace base
