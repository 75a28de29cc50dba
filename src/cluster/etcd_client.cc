/*
 * Loads the etcd library when first needed and presents the connection it opens as an EtcdClient.
 * Connect gets the library's open function from LoadLibrary, calls it and gives the connection to
 * a Client. Client's methods pass their arguments on, let the library fill a local result and turn
 * the returned EtcdCallStatus into the program's own error type. Choosing endpoints, repeating
 * calls and keeping time limits is left to the connection.
 */
#include "cluster/etcd_client.h"

#include <utility>

#include <fmt/format.h>

#include "base/shared_library.h"
#include "cluster/etcd_library.h"

namespace cluster {

namespace {

constexpr const char* kLibrary = "onguard-bridge-etcd.so";

using OpenFunction = decltype(&OnguardBridgeOpenEtcd);

struct Library {
  OpenFunction open = nullptr;
  std::string error;  // why `open` is null
};

// Loaded once and never unloaded (gRPC's threads and static state outlive
// every client).
const Library& LoadLibrary() {
  // The language runs this initializer once, and threads that arrive meanwhile wait for it. A
  // failure is kept too: later Connects report the same error without another attempt to load.
  static const Library library = [] {
    Library l;
    auto handle = base::LoadProgramLibrary(kLibrary);
    if (!handle) {
      l.error = handle.error().message();
      return l;
    }
    // Must be spelled as the extern "C" function is; the compiler cannot check the string.
    auto open = base::LibrarySymbol(*handle, "OnguardBridgeOpenEtcd");
    if (!open) {
      l.error = open.error().message();
      return l;
    }
    // The symbol's type is taken on trust from the declaration in etcd_library.h, so library and
    // program must be built from the same one.
    l.open = reinterpret_cast<OpenFunction>(*open);
    return l;
  }();
  return library;
}

// Keeps the kinds that callers act on; kOther becomes an error without a stated kind. The switch
// has no default, so a compiler can warn when a new code is not handled.
base::Error ToError(const EtcdCallStatus& status) {
  switch (status.code) {
    case EtcdCallStatus::Code::kUnavailable:
      return base::Error(status.message, base::ErrorKind::kUnavailable);
    case EtcdCallStatus::Code::kRefused:
      return base::Error(status.message, base::ErrorKind::kRefused);
    case EtcdCallStatus::Code::kNotFound:
      return base::Error(status.message, base::ErrorKind::kNotFound);
    case EtcdCallStatus::Code::kOk:
    case EtcdCallStatus::Code::kOther: break;
  }
  return base::Error(status.message);
}

// Callers make the library call in a statement of its own first. Nested as an argument here, it
// could run after `value` had been moved from, since the order of arguments is not fixed. On
// failure `value` is dropped.
template <typename T>
base::Result<T> Make(const EtcdCallStatus& status, T value) {
  if (!status.ok()) return base::Fail(ToError(status));
  return value;
}

// EtcdClient over the library's connection: the same calls, their
// statuses made errors.
class Client final : public EtcdClient {
 public:
  explicit Client(std::unique_ptr<EtcdConnection> connection)
      : connection_(std::move(connection)) {}

  base::Result<RangeResult> Get(const std::string& key, bool prefix) override {
    RangeResult out;
    const EtcdCallStatus status = connection_->Range(key, prefix, &out);
    return Make(status, std::move(out));
  }

  base::Result<std::int64_t> Put(const std::string& key, const std::string& value,
                                 std::int64_t lease) override {
    std::int64_t revision = 0;
    const EtcdCallStatus status = connection_->Put(key, value, lease, &revision);
    return Make(status, revision);
  }

  base::Result<std::int64_t> Delete(const std::string& key, bool prefix) override {
    std::int64_t deleted = 0;
    const EtcdCallStatus status = connection_->DeleteRange(key, prefix, &deleted);
    return Make(status, deleted);
  }

  base::Result<TxnResult> Txn(const std::vector<Compare>& compares, const std::vector<Op>& success,
                              const std::vector<Op>& failure) override {
    TxnResult out;
    const EtcdCallStatus status = connection_->Txn(compares, success, failure, &out);
    return Make(status, std::move(out));
  }

  base::Result<std::int64_t> GrantLease(std::chrono::seconds ttl) override {
    std::int64_t id = 0;
    const EtcdCallStatus status = connection_->LeaseGrant(ttl.count(), &id);
    return Make(status, id);
  }

  // A lease that is gone comes back as a success with a TTL of 0 or less, so callers must look at
  // the value as well as at the error.
  base::Result<std::int64_t> KeepAliveOnce(std::int64_t lease) override {
    std::int64_t ttl = 0;
    const EtcdCallStatus status = connection_->LeaseKeepAlive(lease, &ttl);
    return Make(status, ttl);
  }

  base::Status RevokeLease(std::int64_t lease) override {
    const EtcdCallStatus status = connection_->LeaseRevoke(lease);
    if (!status.ok()) return base::Fail(ToError(status));
    return base::Ok();
  }

  base::Result<std::unique_ptr<EtcdWatch>> Watch(
      const std::string& key, bool prefix, std::int64_t start_revision,
      std::function<void(const std::vector<WatchEvent>&, std::int64_t revision)> on_events,
      std::function<void(const base::Error&)> on_error) override {
    std::unique_ptr<EtcdWatch> watch;
    // Takes on_error over by value, because it runs on the watch's thread after this method has
    // returned. An empty on_error is allowed: the fault is then dropped.
    auto error_fn = [on_error = std::move(on_error)](const EtcdCallStatus& status) {
      if (on_error) on_error(ToError(status));
    };
    // Once etcd has taken the watch, on_events may run before this call returns, so it must not
    // count on the caller already having the handle.
    const EtcdCallStatus status = connection_->Watch(
        key, prefix, start_revision, std::move(on_events), std::move(error_fn), &watch);
    return Make(status, std::move(watch));
  }

 private:
  const std::unique_ptr<EtcdConnection> connection_;
};

}  // namespace

base::Result<std::shared_ptr<EtcdClient>> EtcdClient::Connect(EtcdOptions options) {
  // Checked first, so that a call without endpoints does not load the library.
  if (options.endpoints.empty()) return base::Fail("etcd: no endpoint given");
  const Library& library = LoadLibrary();
  if (library.open == nullptr) {
    return base::Fail(fmt::format("etcd: cannot load the etcd client library: {}", library.error));
  }
  std::string error;
  // The library returns a raw pointer made with new, or null with `error` filled; the unique_ptr
  // owns it from here on.
  std::unique_ptr<EtcdConnection> connection(library.open(&options, &error));
  if (connection == nullptr) return base::Fail(std::move(error));
  return std::shared_ptr<EtcdClient>(std::make_shared<Client>(std::move(connection)));
}

}  // namespace cluster
