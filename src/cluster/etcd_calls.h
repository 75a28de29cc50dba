// The plain records of etcd's calls: the connection's options, keys and
// values, a transaction's comparisons and operations, watch events. They
// are what crosses the boundary of the etcd library (etcd_library.h) as well
// as what EtcdClient's callers pass and get, so they depend on nothing but
// the standard library.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cluster {

struct EtcdOptions {
  std::vector<std::string> endpoints;  // "127.0.0.1:2379", "https://h:2379", "http://h:2379"
  // TLS: the CA that signed the members' certificates; a client certificate
  // and key for etcd's --client-cert-auth. Any of them set: TLS for the
  // endpoints without "http://".
  std::string ca_file, cert_file, key_file;
  // One of etcd's own users (etcdctl user add, auth enable); empty: none.
  std::string user, password;
  // How long one endpoint may take to connect, or to answer a call that can
  // safely go to another endpoint, before the next one is tried.
  std::chrono::milliseconds connect_limit{2000};
  // The bound on every call, over all endpoints tried.
  std::chrono::milliseconds request_limit{3000};
  // HTTP/2 pings on a connection with a call or watch open, so that a member
  // that stopped answering (frozen, its host gone) is given up after
  // time + timeout. etcd refuses pings more often than its
  // --grpc-keepalive-min-time (5 s by default).
  std::chrono::milliseconds keepalive_time{10000};
  std::chrono::milliseconds keepalive_timeout{5000};
};

struct KeyValue {
  std::string key, value;
  std::int64_t create_revision = 0, mod_revision = 0, version = 0, lease = 0;
};

struct RangeResult {
  std::vector<KeyValue> kvs;  // in key order
  std::int64_t revision = 0;  // the store's revision the answer was read at
};

// One comparison of a transaction (etcd's Compare). A key that does not
// exist has version, create and mod revision 0.
struct Compare {
  enum class Target { kVersion, kCreate, kMod, kValue, kLease };
  enum class Result { kEqual, kGreater, kLess, kNotEqual };
  std::string key;
  Target target = Target::kVersion;
  Result result = Result::kEqual;
  std::int64_t number = 0;  // version/create/mod revision or lease id
  std::string value;        // kValue

  // E.g. Compare::Number(owner, Target::kCreate, Result::kEqual, token).
  static Compare Number(std::string key, Target target, Result result, std::int64_t number) {
    Compare c;
    c.key = std::move(key);
    c.target = target;
    c.result = result;
    c.number = number;
    return c;
  }
  static Compare Value(std::string key, Result result, std::string value) {
    Compare c;
    c.key = std::move(key);
    c.target = Target::kValue;
    c.result = result;
    c.value = std::move(value);
    return c;
  }
};

// One operation of a transaction (etcd's RequestOp).
struct Op {
  enum class Kind { kPut, kDelete, kGet };
  Kind kind = Kind::kGet;
  std::string key;
  std::string value;       // kPut
  std::int64_t lease = 0;  // kPut
  bool prefix = false;     // kDelete, kGet: every key starting with `key`

  static Op Put(std::string key, std::string value, std::int64_t lease = 0) {
    Op op;
    op.kind = Kind::kPut;
    op.key = std::move(key);
    op.value = std::move(value);
    op.lease = lease;
    return op;
  }
  static Op Delete(std::string key, bool prefix = false) {
    Op op;
    op.kind = Kind::kDelete;
    op.key = std::move(key);
    op.prefix = prefix;
    return op;
  }
  static Op Get(std::string key, bool prefix = false) {
    Op op;
    op.kind = Kind::kGet;
    op.key = std::move(key);
    op.prefix = prefix;
    return op;
  }
};

struct TxnResult {
  bool succeeded = false;
  std::int64_t revision = 0;
  std::vector<RangeResult> gets;  // one per kGet op of the branch taken, in order
};

struct WatchEvent {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  KeyValue kv;  // for a delete: the key and mod_revision (the deletion's)
};

class EtcdWatch {
 public:
  virtual ~EtcdWatch() = default;
};

}  // namespace cluster
