#include "zenthra/qorv_lenel_helper.h"

#include <map>

#include "zenthra/thrift_wire.h"

namespace zenthra {

namespace {

struct PoolItem {
  std::shared_ptr<QorvLenelHelper> item;
  int refs = 0;
};

std::mutex helpers_mutex;  // guards helpers and every refs
std::map<std::string, PoolItem> helpers;

}  // namespace

QorvLenelHelper::QorvLenelHelper(std::string url) : url_(std::move(url)) {}

QorvLenelHelper::~QorvLenelHelper() = default;

bool QorvLenelHelper::IsSocketOpen() const {
  return socket_ != nullptr && socket_->isOpen();
}

void QorvLenelHelper::Destroy() { freeHelper(url_); }

void QorvLenelHelper::FinalDestroy() {
  if (socket_ != nullptr) socket_->close();
  is_destroyed_.store(true);
}

base::Result<std::vector<std::string>> QorvLenelHelper::GetPresentExternalIDs(
    std::int64_t fromMS, const std::vector<std::string>& ids) {
  if (is_destroyed_.load()) return base::Fail("Helper is destroyed");
  qorv_lenel_helper::ExternalIDsList request;
  request.ids = ids;
  base::Result<qorv_lenel_helper::ExternalIDsList> answer;
  {
    std::lock_guard<std::mutex> lock(use_mutex_);
    answer = client_->GetPresentExternalIDs(fromMS, request);
  }
  if (!answer) return base::Fail(answer.error());
  return std::move(answer->ids);
}

base::Result<std::shared_ptr<QorvLenelHelper>> NewQorvLenelHelper(
    const std::string& address, const base::Timings& timings) {
  // Held through the whole connection set-up.
  std::lock_guard<std::mutex> lock(helpers_mutex);
  auto it = helpers.find(address);
  if (it != helpers.end() && it->second.item != nullptr &&
      !it->second.item->IsDestroyed() && it->second.item->IsSocketOpen()) {
    it->second.refs += 1;
    return it->second.item;
  }
  auto socket = OpenThriftSocket(address, timings);
  if (!socket) return base::Fail(socket.error());
  std::shared_ptr<QorvLenelHelper> helper(new QorvLenelHelper(address));
  helper->socket_ = *socket;
  helper->client_ =
      NewQORVLenelHelperClientFactory(std::make_shared<WireTransport>(*socket));
  helpers[address] = PoolItem{helper, 1};
  return helper;
}

void freeHelper(const std::string& address) {
  std::lock_guard<std::mutex> lock(helpers_mutex);
  auto it = helpers.find(address);
  if (it == helpers.end() || it->second.item == nullptr) return;
  it->second.refs -= 1;
  if (it->second.refs < 1) {
    it->second.item->socket_->close();
    it->second.item->is_destroyed_.store(true);
    it->second = PoolItem{};
  }
}

std::optional<int> HelperPoolRefs(const std::string& address) {
  std::lock_guard<std::mutex> lock(helpers_mutex);
  auto it = helpers.find(address);
  if (it == helpers.end() || it->second.item == nullptr) return std::nullopt;
  return it->second.refs;
}

}  // namespace zenthra
