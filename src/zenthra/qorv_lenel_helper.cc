#include "zenthra/qorv_lenel_helper.h"

#include "base/ref_pool.h"
#include "zenthra/thrift_wire.h"

namespace zenthra {

namespace {

// The process-wide pool. Releasing a helper that is no longer live counts
// down like any other; the last release destroys it.
base::RefPool<QorvLenelHelper>& HelperPool() {
  static auto* pool =
      new base::RefPool<QorvLenelHelper>(base::RefPool<QorvLenelHelper>::DeadRelease::kCount);
  return *pool;
}

}  // namespace

QorvLenelHelper::QorvLenelHelper(std::string url, std::shared_ptr<ClosableSocket> socket)
    : url_(std::move(url)),
      socket_(std::move(socket)),
      client_(NewQORVLenelHelperClientFactory(std::make_shared<WireTransport>(socket_))) {}

QorvLenelHelper::~QorvLenelHelper() = default;

bool QorvLenelHelper::IsSocketOpen() const { return socket_->isOpen(); }

void QorvLenelHelper::Destroy() { HelperPool().Release(url_, this); }

void QorvLenelHelper::FinalDestroy() {
  socket_->close();
  is_destroyed_.store(true);
}

base::Result<std::vector<std::string>> QorvLenelHelper::GetPresentExternalIDs(
    std::int64_t from_ms, const std::vector<std::string>& ids) {
  if (is_destroyed_.load()) return base::Fail("Helper is destroyed");
  qorv_lenel_helper::ExternalIDsList request;
  request.ids = ids;
  base::Result<qorv_lenel_helper::ExternalIDsList> answer;
  {
    base::MutexLock lock(&use_mu_);
    answer = client_->GetPresentExternalIDs(from_ms, request);
    // A late or partly read reply would be taken for the answer to the next
    // call: the connection is good for nothing more.
    if (!client_->InStep()) socket_->close();
  }
  if (!answer) return base::Fail(answer.error());
  return std::move(answer->ids);
}

base::Result<std::shared_ptr<QorvLenelHelper>> NewQorvLenelHelper(const std::string& address,
                                                                  const Timings& timings) {
  return HelperPool().Get(
      address, /*shared=*/true, [&]() -> base::Result<std::shared_ptr<QorvLenelHelper>> {
        auto socket = OpenThriftSocket(address, timings, "the de-duplication helper");
        if (!socket) return base::Fail(socket.error());
        return std::shared_ptr<QorvLenelHelper>(new QorvLenelHelper(address, *socket));
      });
}

void FreeHelper(const std::string& address) { HelperPool().Release(address); }

std::optional<int> HelperPoolRefs(const std::string& address) { return HelperPool().Refs(address); }

}  // namespace zenthra
