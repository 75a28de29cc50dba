// QorvLenelHelper: the client of the platform's de-duplication helper
// service, which answers which OnGuard event ids (InternalID, sent to ELog
// as "externalid") the platform already holds. The recovery of missed
// events asks it once per block of fetched events.
//
// Helpers live in one pool per process (base::RefPool), keyed by their
// address (HOST:PORT, byte for byte); a pooled helper counts its references
// and the last FreeHelper closes it. A destroyed helper is never revived:
// the next NewQorvLenelHelper for its address connects a new one. A call
// that fails at the transport or protocol level (the service went away, a
// reply that did not come in time or made no sense) leaves the byte stream
// out of step, so the helper closes its connection: the pool no longer
// hands it out, and the next NewQorvLenelHelper connects afresh. Nothing
// else closes a helper that other daemons share: a platform's exception
// leaves it open, and a daemon that goes releases only its own reference.
//
// Thread safety: calls on one helper are serialised (use_mu_).
// IsDestroyed may be read while another thread sets it, and FinalDestroy may
// close the socket while a call is in progress, which then ends with a
// transport error.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "zenthra/timings.h"

namespace zenthra {

class ClosableSocket;
class QORVLenelHelperClient;

class QorvLenelHelper {
 public:
  ~QorvLenelHelper();
  QorvLenelHelper(const QorvLenelHelper&) = delete;
  QorvLenelHelper& operator=(const QorvLenelHelper&) = delete;

  // Of `ids` (sent in one message, in order), those the platform already
  // holds, in the order received. from_ms: milliseconds since the epoch.
  // "Helper is destroyed" once destroyed (nothing is sent). After a
  // transport or protocol failure the connection is closed; a platform
  // exception (QORVException, an application exception) leaves it open.
  base::Result<std::vector<std::string>> GetPresentExternalIDs(std::int64_t from_ms,
                                                               const std::vector<std::string>& ids)
      EXCLUDES(use_mu_);

  bool IsSocketOpen() const;
  bool IsDestroyed() const { return is_destroyed_.load(); }
  // May be handed out again by the pool: not destroyed and the socket open.
  bool IsLive() const { return !IsDestroyed() && IsSocketOpen(); }
  const std::string& URL() const { return url_; }

  // Releases one reference of this helper (of this one only: once a newer
  // helper replaced it in the pool, its holders release nothing of the
  // newer). The last reference closes and destroys it.
  void Destroy();
  // Closes the socket and marks the helper destroyed. The pool entry is not
  // touched.
  void FinalDestroy();

 private:
  friend base::Result<std::shared_ptr<QorvLenelHelper>> NewQorvLenelHelper(
      const std::string& address, const Timings& timings);

  QorvLenelHelper(std::string url, std::shared_ptr<ClosableSocket> socket);

  // Set at construction.
  const std::string url_;
  const std::shared_ptr<ClosableSocket> socket_;

  std::atomic<bool> is_destroyed_{false};

  base::Mutex use_mu_;  // one call at a time
  std::shared_ptr<QORVLenelHelperClient> client_ GUARDED_BY(use_mu_);
};

// Where the helper service listens unless the daemon is told otherwise.
inline constexpr const char* kDefaultHelperHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultHelperPort = 50056;

// The helper service's address: "HOST:PORT" ("127.0.0.1:50056" by default).
inline std::string HelperAddress(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port);
}

// Returns the pooled helper of `address` (HOST:PORT) when it is live (not
// destroyed, socket open), with one more reference; otherwise connects a new
// one and stores it with one reference. No lock is held across the connect:
// a slow address holds up only its own callers, and callers of one address
// share one connection attempt. The connect is bounded by
// timings.thrift_connect_timeout and each reply by
// timings.thrift_reply_timeout.
base::Result<std::shared_ptr<QorvLenelHelper>> NewQorvLenelHelper(
    const std::string& address, const Timings& timings = Timings{});

// Releases one reference of the pooled helper of `address`; the last one
// closes and destroys it and clears the entry. No entry: nothing changes.
void FreeHelper(const std::string& address);

// The reference count of the pool entry of `address`; nullopt when there is
// no entry or it is cleared. For tests and diagnostics.
std::optional<int> HelperPoolRefs(const std::string& address);

}  // namespace zenthra
