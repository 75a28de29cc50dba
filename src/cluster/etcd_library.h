// The boundary of the etcd library (onguard-bridge-etcd.so): the gRPC
// client behind EtcdClient, loaded by the first EtcdClient::Connect.
//
// gRPC, protobuf and the generated etcd schema are large; a process that
// never runs in a cluster would map them in at start for nothing. So they
// live in a library of their own, as the gRPC publisher does (and apart
// from it: each library holds its own schema, so no schema is ever in a
// process twice, whichever of them is loaded). Only plain C++ types and
// the structs of etcd_client.h cross this boundary: the library carries none
// of our libraries' code, and no exception leaves it. EtcdClient (in
// ogb_cluster) turns an EtcdCallStatus into a base::Error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/etcd_calls.h"

namespace cluster {

// What one call came to.
struct EtcdCallStatus {
  enum class Code { kOk, kUnavailable, kRefused, kNotFound, kOther };
  Code code = Code::kOk;
  std::string message;  // the whole error text, "etcd: <call>: ..."
  bool ok() const { return code == Code::kOk; }
};

// The calls of EtcdClient with plain results: each fills `*out` when it
// returns kOk.
class EtcdConnection {
 public:
  using EventsFn = std::function<void(const std::vector<WatchEvent>&, std::int64_t)>;
  using ErrorFn = std::function<void(const EtcdCallStatus&)>;

  virtual ~EtcdConnection() = default;
  virtual EtcdCallStatus Range(const std::string& key, bool prefix, RangeResult* out) = 0;
  virtual EtcdCallStatus Put(const std::string& key, const std::string& value, std::int64_t lease,
                             std::int64_t* revision) = 0;
  virtual EtcdCallStatus DeleteRange(const std::string& key, bool prefix,
                                     std::int64_t* deleted) = 0;
  virtual EtcdCallStatus Txn(const std::vector<Compare>& compares, const std::vector<Op>& success,
                             const std::vector<Op>& failure, TxnResult* out) = 0;
  virtual EtcdCallStatus LeaseGrant(std::int64_t ttl_s, std::int64_t* id) = 0;
  virtual EtcdCallStatus LeaseKeepAlive(std::int64_t id, std::int64_t* ttl_s) = 0;
  virtual EtcdCallStatus LeaseRevoke(std::int64_t id) = 0;
  virtual EtcdCallStatus Watch(const std::string& key, bool prefix, std::int64_t start_revision,
                               EventsFn on_events, ErrorFn on_error,
                               std::unique_ptr<EtcdWatch>* out) = 0;
};

}  // namespace cluster

// The library's entry point for the loader: a connection made from
// `*options`, or null with `*error` set ("etcd: ..."). Owned by the caller.
extern "C" cluster::EtcdConnection* OnguardBridgeOpenEtcd(const cluster::EtcdOptions* options,
                                                          std::string* error);
