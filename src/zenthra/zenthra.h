// ZenthraClient: carries converted events (types::ZenthraEvent) to the
// Zenthra platform, over Thrift to ELog or over gRPC to LenelGateway; the
// URL chooses which:
//
//   thrift:HOST:PORT   Thrift; the character after "thrift" is not looked at
//   grpc:HOST:PORT     gRPC; the character after "grpc" is not looked at
//
// Clients live in one pool per process (base::RefPool), keyed by the URL
// byte for byte, so that every daemon naming the same Thrift URL shares one
// connection. A pooled client counts its references; FreeClient releases
// one, and the last one closes the connection. gRPC clients are never
// shared.
//
// Every wait is bounded by Timings: the Thrift connect by
// thrift_connect_timeout, each Thrift reply and each gRPC call by
// thrift_reply_timeout (a gateway that takes the call and never answers
// ends it with DeadlineExceeded).
//
// A Thrift connection is shared, so one holder's trouble must not end it
// for the others. The client closes its connection itself, and only when a
// call failed on the wire (a transport or protocol error, a reply that did
// not come in time): the byte stream is then out of step and good for
// nothing more. A platform's exception, read whole, leaves it open. A holder
// that gives up (Destroy of one daemon) ends only its own batch, through the
// cancel token of its publish, and releases its own reference.
//
// Thread safety: a client may be used from many threads. Thrift batches are
// serialised per client (the push turn); gRPC calls run concurrently.
// FinalDestroy may run while another thread is inside a publish on the same
// client; that publish then ends at once: over Thrift with "Connection not
// open", over gRPC as cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "types/records.h"
#include "zenthra/grpc_gateway.h"
#include "zenthra/timings.h"

namespace zenthra {

class ClosableSocket;
class ELogClient;

// The error of a publish that its caller gave up through the cancel token.
inline constexpr const char* kPublishCancelledText = "Zenthra publish cancelled";

class ZenthraClient {
 public:
  ~ZenthraClient();
  ZenthraClient(const ZenthraClient&) = delete;
  ZenthraClient& operator=(const ZenthraClient&) = delete;

  // Publishes a batch with confirmation: over Thrift one "submitAction" per
  // event, each reply awaited before the next is sent; over gRPC one
  // SendEvents call. Returns the first error; the events after the failing
  // one are not sent.
  //
  // `cancel` ends this batch only: over Thrift the wait for the turn (the
  // batch of another holder) and the events not yet sent; a call already
  // written still has its reply read (within the reply limit), so the
  // shared connection stays in step. The error is then
  // kPublishCancelledText.
  base::Status PublishEvents(const EventBatch& events, std::stop_token cancel = {});
  // The same without confirmation: over Thrift one "submitActionA" per
  // event, written back to back; over gRPC the same as PublishEvents.
  // `more_follows`: the caller has another batch at hand for right after
  // this one; the batch's last message then waits in the connection for
  // the next write, which pushes both (the kernel sends a message left
  // waiting within 200 ms on its own, and a close sends it too).
  base::Status PublishEventsA(const EventBatch& events, std::stop_token cancel = {},
                              bool more_follows = false);

  // True while the client has a socket that this side has not closed;
  // always false for a gRPC client.
  bool IsSocketOpen() const;
  bool IsDestroyed() const { return is_destroyed_.load(); }
  // May be handed out again by the pool: not destroyed and the socket open
  // (so never a gRPC client).
  bool IsLive() const { return !IsDestroyed() && IsSocketOpen(); }
  const std::string& URL() const { return zenthra_url_; }

  // Releases one reference of this client (of this one only: a holder of a
  // client that a newer one replaced in the pool releases nothing of the
  // newer). The last reference ends it. A gRPC client, never shared, has no
  // other reference: it is also ended as by FinalDestroy, so a call it has
  // in flight ends at once.
  void Destroy();
  // Marks the client destroyed, closes its socket (if it has one) and
  // cancels its gRPC calls in flight. Safe while other threads publish on
  // it. The pool entry is not touched.
  void FinalDestroy();

 private:
  friend base::Result<std::shared_ptr<ZenthraClient>> NewZenthraClientThrift(
      const std::string& url, const Timings& timings);
  friend base::Result<std::shared_ptr<ZenthraClient>> NewZenthraClientGRPC(const std::string& url,
                                                                           const Timings& timings);
  ZenthraClient(std::string url, std::chrono::milliseconds reply_timeout);

  base::Status PublishEventsThrift(const EventBatch& events, bool oneway, std::stop_token cancel,
                                   bool more_follows = false);
  base::Status PublishEventsGRPC(const EventBatch& events, std::stop_token cancel);
  // Waits for the Thrift push turn; false when `cancel` came first.
  bool TakeTurn(std::stop_token cancel) EXCLUDES(push_mu_);
  void GiveTurn() EXCLUDES(push_mu_);

  // Set at construction, or by the maker before the client is shared.
  const std::string zenthra_url_;
  const std::chrono::milliseconds reply_timeout_;  // <= 0: none
  // Thrift clients only.
  std::shared_ptr<ClosableSocket> socket_;
  // gRPC clients only: the channel lives as long as the client.
  std::unique_ptr<GrpcGateway> gateway_;

  std::atomic<bool> is_destroyed_{false};

  // One Thrift batch at a time: the holder of the turn (pushing_) alone
  // uses thrift_client_. A turn rather than a plain mutex, so that a holder
  // who gives up stops waiting for another's batch.
  base::Mutex push_mu_;
  base::CondVar turn_free_;  // pushing_ became false
  bool pushing_ GUARDED_BY(push_mu_) = false;
  // Used by the turn's holder, without push_mu_: a turn is no lock the
  // analysis knows, so this one is not checked.
  std::shared_ptr<ELogClient> thrift_client_;
};

// Returns the pooled client of `url` when it is live (not destroyed, socket
// open), with one more reference; otherwise connects a new one (over
// Thrift: resolve and TCP connect, bounded by timings.thrift_connect_timeout)
// and stores it with one reference. No lock is held across the connect: a
// slow address holds up only the callers of that URL, and callers of one
// URL share one connection attempt. Every call makes a new gRPC client,
// which replaces the entry. Errors: "Unknown zenthra connection type", or
// the resolve / connect failure unchanged (nothing is pooled).
base::Result<std::shared_ptr<ZenthraClient>> NewZenthraClient(const std::string& url,
                                                              const Timings& timings = Timings{});

// Whether the publisher of `url` answers, without publishing anything and
// outside the pool: over Thrift a TCP connection, made and closed again
// (ELog has no call that leaves no trace), bounded by
// timings.thrift_connect_timeout; over gRPC the channel reaching its ready
// state within that time. Errors: those of NewZenthraClient, or the gRPC
// channel's "not connected within N ms (channel state S)".
base::Status ProbeZenthra(const std::string& url, const Timings& timings = Timings{});

// Releases one reference of the pooled client of `url`; the last one
// destroys the client and clears the entry. An entry whose client is no
// longer live (closed, destroyed, or gRPC) is only cleared.
void FreeClient(const std::string& url);

// The reference count of the pool entry of `url`; nullopt when there is no
// entry or it is cleared. For tests and diagnostics.
std::optional<int> ZenthraPoolRefs(const std::string& url);

}  // namespace zenthra
