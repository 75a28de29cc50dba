// QorvLenelHelper: the client of the platform's de-duplication helper
// service, which answers which OnGuard event ids (InternalID, sent to ELog
// as "externalid") the platform already holds. The recovery of missed
// events asks it once per block of fetched events.
//
// Helpers live in one pool per process, keyed by their address (HOST:PORT,
// byte for byte); a pooled helper counts its references and the last
// freeHelper closes it. A destroyed helper is never revived: the next
// NewQorvLenelHelper for its address connects a new one.
//
// Thread safety: calls on one helper are serialised (use_mutex_).
// IsDestroyed may be read while another thread sets it, and FinalDestroy may
// close the socket while a call is in progress, which then ends with a
// transport error.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timings.h"

namespace zenthra {

class ClosableSocket;
class QORVLenelHelperClient;

class QorvLenelHelper {
 public:
  ~QorvLenelHelper();
  QorvLenelHelper(const QorvLenelHelper&) = delete;
  QorvLenelHelper& operator=(const QorvLenelHelper&) = delete;

  // Of `ids` (sent in one message, in order), those the platform already
  // holds, in the order received. fromMS: milliseconds since the epoch.
  // "Helper is destroyed" once destroyed (nothing is sent).
  base::Result<std::vector<std::string>> GetPresentExternalIDs(
      std::int64_t fromMS, const std::vector<std::string>& ids);

  bool IsSocketOpen() const;
  bool IsDestroyed() const { return is_destroyed_.load(); }
  const std::string& URL() const { return url_; }

  // Releases one reference: freeHelper with this helper's address.
  void Destroy();
  // Closes the socket and marks the helper destroyed. The pool entry is not
  // touched.
  void FinalDestroy();

 private:
  friend base::Result<std::shared_ptr<QorvLenelHelper>> NewQorvLenelHelper(
      const std::string& address, const base::Timings& timings);
  friend void freeHelper(const std::string& address);

  explicit QorvLenelHelper(std::string url);

  const std::string url_;
  std::atomic<bool> is_destroyed_{false};
  std::shared_ptr<ClosableSocket> socket_;
  std::mutex use_mutex_;  // one call at a time; guards client_
  std::shared_ptr<QORVLenelHelperClient> client_;
};

// The helper service's address from the settings: "HOST:PORT" of
// settings.helper_host and settings.helper_port ("127.0.0.1:50056").
inline std::string HelperAddress(const base::Settings& settings) {
  return settings.helper_host + ":" + std::to_string(settings.helper_port);
}

// Returns the pooled helper of `address` (HOST:PORT) when it is live (not
// destroyed, socket open), with one more reference; otherwise connects a new
// one and stores it with one reference. The pool lock is held through the
// connection set-up. The connect is bounded by timings.thrift_connect_timeout
// and each reply by timings.thrift_reply_timeout.
base::Result<std::shared_ptr<QorvLenelHelper>> NewQorvLenelHelper(
    const std::string& address,
    const base::Timings& timings = base::Timings::Defaults());

// Releases one reference of the pooled helper of `address`; the last one
// closes and destroys it and clears the entry. No entry: nothing changes.
void freeHelper(const std::string& address);

// The reference count of the pool entry of `address`; nullopt when there is
// no entry or it is cleared. For tests and diagnostics.
std::optional<int> HelperPoolRefs(const std::string& address);

}  // namespace zenthra
