// EtcdClient: this process's connection to an etcd v3 cluster, spoken
// through etcd's gRPC API (KV, Lease, Watch, Auth). The cluster mode's only
// way to agree with other hosts: etcd does the agreeing (leases,
// transactions, watches), this class only carries the calls.
//
// Endpoints. Several "host:port" endpoints ("https://host:port" or any TLS
// file in the options mean TLS, "http://host:port" plain text). Calls go to
// one endpoint at a time; when it cannot be reached (no connection within
// `connect_limit`, the connection lost, the member without a leader) the
// call goes to the next, round after round with a short pause, until
// `request_limit` has passed; later calls start at the endpoint that
// answered last. Calls that leave the same state when done twice (Get,
// Put, Delete, the lease calls, a Txn without writes) are repeated at the
// next endpoint when their member fails under them. A Txn that writes is
// not: when its member failed after it was sent, it fails with kUnavailable
// and "(whether it was done is unknown)"; read to find out, since a
// transaction repeated blindly could meet its own write and take the other
// branch.
//
// TLS and users. `ca_file` is the CA that signed the members' certificates
// (empty: the system's CAs); `cert_file`/`key_file` a client certificate
// for members started with --client-cert-auth. With `user` the client
// authenticates (Auth.Authenticate) before its first call and sends the
// token with every call, authenticating again when etcd says the token is
// invalid or older than its users and roles.
//
// Errors. Every call is bounded by `request_limit`, is thread-safe, and
// returns an error value, never throws: "etcd: <call>: <what came back>".
// ErrorKind kUnavailable: no endpoint could be reached, or the outcome of
// a writing Txn is unknown (try again later); kRefused: etcd answered and refused
// (a wrong password, permission denied, a bad request); kNotFound: the
// lease asked for does not exist; kPlain otherwise.
//
// The gRPC code lives in a library of its own (onguard-bridge-etcd.so),
// loaded by the first Connect, so that a process that never runs in a
// cluster maps neither gRPC nor the etcd schema in (see etcd_library.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cluster/etcd_calls.h"

namespace cluster {

class EtcdClient {
 public:
  // Checks the options, loads the library, reads the TLS files and makes a
  // channel per endpoint. Reaches no member: an etcd that is down makes
  // the calls fail, not this.
  static base::Result<std::shared_ptr<EtcdClient>> Connect(EtcdOptions options);
  virtual ~EtcdClient() = default;

  virtual base::Result<RangeResult> Get(const std::string& key, bool prefix = false) = 0;
  // The put's revision.
  virtual base::Result<std::int64_t> Put(const std::string& key, const std::string& value,
                                         std::int64_t lease = 0) = 0;
  // The number of keys deleted (by the last attempt, when it was repeated).
  virtual base::Result<std::int64_t> Delete(const std::string& key, bool prefix = false) = 0;
  virtual base::Result<TxnResult> Txn(const std::vector<Compare>& compares,
                                      const std::vector<Op>& success,
                                      const std::vector<Op>& failure) = 0;

  // A lease of `ttl` (etcd may grant more); its id.
  virtual base::Result<std::int64_t> GrantLease(std::chrono::seconds ttl) = 0;
  // One keep-alive: the lease's TTL from now on (<= 0: the lease is gone).
  virtual base::Result<std::int64_t> KeepAliveOnce(std::int64_t lease) = 0;
  // Ends the lease and deletes its keys; kNotFound when it is gone already.
  virtual base::Status RevokeLease(std::int64_t lease) = 0;

  // Watches `key` (or every key under it with `prefix`) from `start_revision`
  // (0: from now), and returns once etcd has taken the watch. `on_events`
  // runs on a thread of the watch's for each batch, in revision order, with
  // the revision etcd was at; the events of one revision come in one batch.
  // When the member serving the watch fails, the watch goes on at another
  // endpoint from the revision after the last one delivered, so no event
  // is lost or repeated. `on_error` runs once, on the same thread, when the
  // watch ends by a fault instead: the revisions it needs are compacted, or
  // no endpoint took it again within `request_limit`; the caller then makes
  // a new watch from a Get's revision + 1. Destroying the handle cancels
  // the watch and waits for a callback in progress to return (so a
  // callback must not destroy its own handle).
  virtual base::Result<std::unique_ptr<EtcdWatch>> Watch(
      const std::string& key, bool prefix, std::int64_t start_revision,
      std::function<void(const std::vector<WatchEvent>&, std::int64_t revision)> on_events,
      std::function<void(const base::Error&)> on_error) = 0;
};

}  // namespace cluster
