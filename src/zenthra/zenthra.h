// ZenthraClient: carries converted events (types::ZenthraEvent) to the
// Zenthra platform, over Thrift to ELog or over gRPC to LenelGateway; the
// URL chooses which:
//
//   thrift:HOST:PORT   Thrift; the character after "thrift" is not looked at
//   grpc:HOST:PORT     gRPC; the character after "grpc" is not looked at
//
// Clients live in one pool per process, keyed by the URL byte for byte, so
// that every daemon naming the same Thrift URL shares one connection. A
// pooled client counts its references; freeClient releases one, and the
// last one closes the connection. gRPC clients are never shared.
//
// Thread safety: a client may be used from many threads. Thrift batches are
// serialised per client (push_mutex_); gRPC calls run concurrently.
// FinalDestroy may run while another thread is inside a publish on the same
// client; that publish then ends with a transport error.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timings.h"
#include "types/records.h"

namespace grpc {
class Channel;
}
namespace lenelGateway {
class EventBlock;
}

namespace zenthra {

class ClosableSocket;
class ELogClient;

using EventBatch = std::vector<std::shared_ptr<types::ZenthraEvent>>;

class ZenthraClient {
 public:
  ~ZenthraClient();
  ZenthraClient(const ZenthraClient&) = delete;
  ZenthraClient& operator=(const ZenthraClient&) = delete;

  // Publishes a batch with confirmation: over Thrift one "submitAction" per
  // event, each reply awaited before the next is sent; over gRPC one
  // SendEvents call. Returns the first error; the events after the failing
  // one are not sent.
  base::Status PublishEvents(const EventBatch& events);
  // The same without confirmation: over Thrift one "submitActionA" per
  // event, written back to back; over gRPC the same as PublishEvents.
  base::Status PublishEventsA(const EventBatch& events);

  // True while the client has a socket that this side has not closed;
  // always false for a gRPC client.
  bool IsSocketOpen() const;
  bool IsDestroyed() const { return is_destroyed_.load(); }
  const std::string& URL() const { return zenthra_url_; }

  // Releases one reference: freeClient with this client's URL.
  void Destroy();
  // Marks the client destroyed and closes its socket (if it has one). Safe
  // while another thread publishes on it. The pool entry is not touched.
  void FinalDestroy();

 private:
  friend base::Result<std::shared_ptr<ZenthraClient>> newZenthraClientThrift(
      const std::string& url, const base::Timings& timings);
  friend base::Result<std::shared_ptr<ZenthraClient>> newZenthraClientGRPC(
      const std::string& url);
  struct Gateway;

  explicit ZenthraClient(std::string url);

  base::Status publishEventsThrift(const EventBatch& events, bool oneway);
  base::Status publishEventsGRPC(const EventBatch& events);

  const std::string zenthra_url_;
  std::atomic<bool> is_destroyed_{false};
  // Thrift clients only.
  std::shared_ptr<ClosableSocket> socket_;
  std::mutex push_mutex_;  // one Thrift batch at a time; guards thrift_client_
  std::shared_ptr<ELogClient> thrift_client_;
  // gRPC clients only: the channel lives as long as the client.
  std::unique_ptr<Gateway> gateway_;
};

// Returns the pooled client of `url` when it is live (not destroyed, socket
// open), with one more reference; otherwise connects a new one (over
// Thrift: resolve and TCP connect, bounded by timings.thrift_connect_timeout)
// and stores it with one reference. The pool lock is held through the
// connection set-up. Errors: "Unknown zenthra connection type", or the
// resolve / connect failure unchanged.
base::Result<std::shared_ptr<ZenthraClient>> NewZenthraClient(
    const std::string& url,
    const base::Timings& timings = base::Timings::Defaults());

// Releases one reference of the pooled client of `url`; the last one
// destroys the client and clears the entry. An entry whose client has no
// open socket (closed, or gRPC) is only cleared.
void freeClient(const std::string& url);

// The reference count of the pool entry of `url`; nullopt when there is no
// entry or it is cleared. For tests and diagnostics.
std::optional<int> ZenthraPoolRefs(const std::string& url);

// The EventBlock that a gRPC publish of `events` sends.
lenelGateway::EventBlock MakeEventBlock(const EventBatch& events);

}  // namespace zenthra
