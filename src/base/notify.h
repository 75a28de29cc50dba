// Service notifications: tells systemd's service manager that the process is
// ready, what it is doing, and that it is alive (sd_notify).
//
// Every call is a no-op unless the manager asked for notifications
// ($NOTIFY_SOCKET, given to Type=notify services), so a program run by hand
// or by a test behaves as before. A failed notification is ignored: the
// manager's own time limits report a service that cannot reach it.
//
// The calls send one datagram on a local socket and do not block; they are
// safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

namespace base {

// "READY=1": start-up is complete (for the daemon: first subscribed; for
// directory mode: its first scan is done). Repeating it does no harm.
void NotifyReady();

// "STATUS=<text>": the one line `systemctl status` shows. Line breaks in
// `text` are sent as spaces so the status stays one line.
void NotifyStatus(std::string_view text);

// "WATCHDOG=1", only when the manager set a watchdog for this process
// (WatchdogSec=, seen as $WATCHDOG_USEC and $WATCHDOG_PID); otherwise nothing.
void NotifyWatchdog();

// The watchdog interval the manager asked for, or zero when there is none.
// Whoever feeds the watchdog must do so well within it (half is usual).
std::chrono::microseconds WatchdogInterval();

}  // namespace base
