/*
 * Reads and writes one site's daemon state through etcd transactions, each tied to the owner key's
 * create revision, and keeps the last known state in memory. Open fills held_ from etcd or from a
 * local import; a later put goes to etcd first and reaches held_ once etcd has taken it. Puts and
 * checks leave their findings through Heard, Fenced and Unreachable, and CheckOwnership decides
 * from these whether it must ask again. Where both locks are held, write_mu_ is taken before mu_.
 */
#include "cluster/etcd_state_store.h"

#include <unistd.h>

#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "state/state_db.h"

namespace cluster {
namespace {

// These names are the stored format: a record written under another name would decode to the
// default for that field, without an error.
constexpr char kSessionMember[] = "SessionId";
constexpr char kSubscriptionMember[] = "SubscriptionId";
constexpr char kTimestampMember[] = "LastMessageTimestamp";

bool IsDefault(const state::DaemonState& s) {
  return s.ApiSessionID.empty() && s.ApiSubscriptionID == 0 && s.LastMessageTimestamp == 0;
}

// The owner's node as its record names it; empty when the record says
// none or cannot be read.
std::string OwnerNode(const KeyValue& owner) {
  // With exceptions off, malformed text parses to a discarded value, which is no object, so a bad
  // record cannot keep FencedError from building its message.
  const auto record = nlohmann::json::parse(owner.value, nullptr, false);
  if (!record.is_object()) return "";
  const auto it = record.find("node");
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// The owner key's entry among a refusal's reads.
std::optional<KeyValue> FirstOf(const TxnResult& r) {
  // Only the first read is looked at, so each transaction here must list the key that is wanted
  // first.
  if (r.gets.empty() || r.gets[0].kvs.empty()) return std::nullopt;
  return r.gets[0].kvs[0];
}

// A last message time for the log: the number as stored, and as a UTC time
// when it is one.
std::string TimeText(std::int64_t seconds) {
  if (seconds <= 0) return std::to_string(seconds);
  const std::time_t t = static_cast<std::time_t>(seconds);
  return fmt::format("{} ({:%Y-%m-%d %H:%M:%S} UTC)", seconds, fmt::gmtime(t));
}

}  // namespace

std::string StateKey(const std::string& prefix, const std::string& site) {
  return prefix + "state/" + site;
}

// Must stay equal to Keys::Owner. etcd compares a missing key as create revision 0, so a wrong
// name here would refuse every write with a nonzero token.
std::string OwnerKey(const std::string& prefix, const std::string& site) {
  return prefix + "owners/" + site;
}

std::string EncodeDaemonState(const state::DaemonState& state) {
  nlohmann::ordered_json j;
  j[kSessionMember] = state.ApiSessionID;
  j[kSubscriptionMember] = state.ApiSubscriptionID;
  j[kTimestampMember] = state.LastMessageTimestamp;
  // Invalid UTF-8 in a session id is written escaped, never refused.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing member keeps its default, but one of the wrong type fails the whole decode:
// {"SubscriptionId":7} gives 7 with an empty session id and time 0, while {"SubscriptionId":"7"}
// is an error.
base::Result<state::DaemonState> DecodeDaemonState(const std::string& json) {
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return base::Fail("the stored state is not a JSON object");
  state::DaemonState state;
  if (auto it = j.find(kSessionMember); it != j.end()) {
    if (!it->is_string())
      return base::Fail(fmt::format("the stored {} is no text", kSessionMember));
    state.ApiSessionID = it->get<std::string>();
  }
  const std::pair<const char*, std::int64_t*> numbers[] = {
      {kSubscriptionMember, &state.ApiSubscriptionID},
      {kTimestampMember, &state.LastMessageTimestamp},
  };
  for (const auto& [name, field] : numbers) {
    auto it = j.find(name);
    if (it == j.end()) continue;
    if (!it->is_number_integer())
      return base::Fail(fmt::format("the stored {} is no integer", name));
    *field = it->get<std::int64_t>();
  }
  return state;
}

// The keys are built from site_, as site has been moved from by then; this holds because site_ is
// declared before them in the class.
EtcdStateStore::EtcdStateStore(std::shared_ptr<EtcdClient> client, std::string prefix,
                               std::string site, std::int64_t token, Options options)
    : client_(std::move(client)),
      site_(std::move(site)),
      token_(token),
      state_key_(StateKey(prefix, site_)),
      owner_key_(OwnerKey(prefix, site_)),
      log_(options.log ? std::move(options.log) : base::MainLogger()),
      ownership_bound_(options.ownership_bound) {}

base::Result<std::shared_ptr<EtcdStateStore>> EtcdStateStore::Open(
    std::shared_ptr<EtcdClient> client, std::string prefix, std::string site, std::int64_t token,
    std::string import_dir, Options options) {
  if (!client) return base::Fail("etcd state store: no etcd client");
  std::shared_ptr<EtcdStateStore> store(new EtcdStateStore(
      std::move(client), std::move(prefix), std::move(site), token, std::move(options)));
  // One transaction: the ownership checked and the state read at the same
  // revision.
  const Clock::time_point sent = Clock::now();
  // On success the first read is the state; on refusal it is the owner key, for the error text.
  auto r = store->client_->Txn({Compare::Number(store->owner_key_, Compare::Target::kCreate,
                                                Compare::Result::kEqual, token)},
                               {Op::Get(store->state_key_)}, {Op::Get(store->owner_key_)});
  if (!r) {
    return base::Fail(fmt::format("state of site {}: {}", store->site_, r.error().message()),
                      r.error().kind());
  }
  if (!r->succeeded) return base::Fail(store->FencedError(FirstOf(*r)));
  store->Heard(sent);
  if (auto held = FirstOf(*r)) {
    // An unreadable record fails the open; going on with a default state would let the next put
    // overwrite it.
    auto state = DecodeDaemonState(held->value);
    if (!state) {
      return base::Fail(fmt::format("state of site {} in etcd ({}): {}", store->site_,
                                    store->state_key_, state.error().message()));
    }
    base::MutexLock lock(&store->mu_);
    store->held_ = std::move(*state);
  } else if (!import_dir.empty()) {
    if (auto st = store->ImportFrom(import_dir); !st) return base::Fail(st.error());
  }
  return store;
}

base::Status EtcdStateStore::ImportFrom(const std::string& dir) {
  // Only a store that is there: opening one would make the directory.
  const std::string current = dir + "/CURRENT";
  if (::access(current.c_str(), F_OK) != 0) return base::Ok();
  state::DaemonState local;
  {
    auto db = state::NewStateDB(dir, log_);
    if (!db) {
      return base::Fail(
          fmt::format("state of site {}: the local state in {} cannot be imported: {}", site_, dir,
                      db.error().message()));
    }
    auto read = (*db)->GetDaemonState();
    (*db)->Destroy();
    if (!read) {
      return base::Fail(
          fmt::format("state of site {}: the local state in {} cannot be imported: {}", site_, dir,
                      read.error().message()));
    }
    local = std::move(*read);
  }
  if (IsDefault(local)) return base::Ok();

  base::MutexLock writing(&write_mu_);
  const Clock::time_point sent = Clock::now();
  // Made only while the key does not exist: an import never overwrites.
  auto r = client_->Txn(
      {Compare::Number(owner_key_, Compare::Target::kCreate, Compare::Result::kEqual, token_),
       Compare::Number(state_key_, Compare::Target::kVersion, Compare::Result::kEqual, 0)},
      {Op::Put(state_key_, EncodeDaemonState(local))}, {Op::Get(owner_key_), Op::Get(state_key_)});
  if (!r) {
    return base::Fail(fmt::format("state of site {}: import: {}", site_, r.error().message()),
                      r.error().kind());
  }
  if (!r->succeeded) {
    // Two compares can fail here and the reply does not say which. An owner key still at token_
    // means the state key already existed; any other owner, or none, means the site is lost.
    const std::optional<KeyValue> owner = FirstOf(*r);
    if (!owner || owner->create_revision != token_) return base::Fail(FencedError(owner));
    // Written meanwhile (by this ownership: nobody else may): that state
    // is the newer one.
    Heard(sent);
    if (r->gets.size() > 1 && !r->gets[1].kvs.empty()) {
      auto state = DecodeDaemonState(r->gets[1].kvs[0].value);
      if (!state) {
        return base::Fail(
            fmt::format("state of site {} in etcd: {}", site_, state.error().message()));
      }
      base::MutexLock lock(&mu_);
      held_ = std::move(*state);
    }
    return base::Ok();
  }
  Heard(sent);
  {
    base::MutexLock lock(&mu_);
    held_ = local;
  }
  log_->Info("Imported the state of site {} from {}: last message time {}", site_, dir,
             TimeText(local.LastMessageTimestamp));
  return base::Ok();
}

// With token_ 42 and an owner record naming h2 at create revision 90, the text says "its owner now
// is h2 since revision 90, this one's was 42".
base::Error EtcdStateStore::FencedError(const std::optional<KeyValue>& owner) const {
  std::string now;
  if (!owner) {
    now = "it has no owner now";
  } else {
    const std::string node = OwnerNode(*owner);
    now = fmt::format("its owner now is {} since revision {}, this one's was {}",
                      node.empty() ? std::string("another claim") : node, owner->create_revision,
                      token_);
  }
  return base::Error(fmt::format("site {} is owned elsewhere ({})", site_, now),
                     base::ErrorKind::kFenced);
}

// Counts from the sending, because the answer shows ownership at some moment after it, perhaps
// well before the answer arrives. Sent at 0 ms and answered at 400 ms, a bound of 1000 ms ends at
// 1000, not 1400. Checks do not take write_mu_, so answers can come out of order; the comparison
// keeps confirmed_ from moving back.
void EtcdStateStore::Heard(Clock::time_point sent) {
  base::MutexLock lock(&mu_);
  unreachable_ = false;
  if (!confirmed_ || *confirmed_ < sent) confirmed_ = sent;
}

void EtcdStateStore::Fenced(const base::Error& error) {
  base::MutexLock lock(&mu_);
  unreachable_ = false;
  if (!fenced_) fenced_ = error;
}

void EtcdStateStore::Unreachable() {
  base::MutexLock lock(&mu_);
  unreachable_ = true;
}

base::Status EtcdStateStore::PutDaemonState(const state::DaemonState& state) {
  base::MutexLock writing(&write_mu_);
  {
    // Looked at only once write_mu_ is held, so a put that waited behind a refused one, or behind
    // Deprovision, fails here without a call.
    base::MutexLock lock(&mu_);
    if (closed_) return base::Fail(state::kClosedText);
    // Refused once, refused for good: the token never comes back.
    if (fenced_) return base::Fail(*fenced_);
  }
  const Clock::time_point sent = Clock::now();
  auto r = client_->Txn(
      {Compare::Number(owner_key_, Compare::Target::kCreate, Compare::Result::kEqual, token_)},
      {Op::Put(state_key_, EncodeDaemonState(state))}, {Op::Get(owner_key_)});
  if (!r) {
    if (r.error().Is(base::ErrorKind::kUnavailable)) Unreachable();
    return base::Fail(fmt::format("state of site {}: {}", site_, r.error().message()),
                      r.error().kind());
  }
  if (!r->succeeded) {
    base::Error refused = FencedError(FirstOf(*r));
    Fenced(refused);
    return base::Fail(std::move(refused));
  }
  Heard(sent);
  // write_mu_ is still held, so held_ takes the states in the order etcd did.
  base::MutexLock lock(&mu_);
  held_ = state;
  return base::Ok();
}

base::Result<state::DaemonState> EtcdStateStore::GetDaemonState() {
  base::MutexLock lock(&mu_);
  if (closed_) return base::Fail(state::kClosedText);
  return held_;
}

base::Result<std::vector<state::StrLnlAlarm>> EtcdStateStore::ScanLnlAlarms(std::ostream& trace) {
  {
    base::MutexLock lock(&mu_);
    if (closed_) return base::Fail(state::kClosedText);
  }
  trace << "SCANNING ALARMS!\n";
  trace << "SCANNING ALARMS OK!\n";
  trace.flush();
  return std::vector<state::StrLnlAlarm>{};
}

base::Status EtcdStateStore::CheckOwnership() {
  {
    // The order matters: a refusal wins over a confirmation that is still fresh. With a bound of
    // 1000 ms and a confirmation at 5000, a call at 5999 is answered from memory and one at 6000
    // goes on to the next test.
    base::MutexLock lock(&mu_);
    if (closed_) return base::Fail(state::kClosedText);
    if (fenced_) return base::Fail(*fenced_);
    if (confirmed_ && Clock::now() - *confirmed_ < ownership_bound_) return base::Ok();
    if (unreachable_) return base::Ok();
  }
  const Clock::time_point sent = Clock::now();
  auto r = client_->Get(owner_key_);
  // Any failed read ends in Ok, but only kUnavailable sets unreachable_; after another error the
  // next check asks again.
  if (!r) {
    if (r.error().Is(base::ErrorKind::kUnavailable)) Unreachable();
    // Not known to be lost: the daemon goes on.
    return base::Ok();
  }
  const std::optional<KeyValue> owner =
      r->kvs.empty() ? std::nullopt : std::optional<KeyValue>(r->kvs[0]);
  // Overwriting a key keeps its create revision, while deleting it and making it anew gives a new
  // one, so a site lost and claimed again is noticed even when the same node claims it.
  if (!owner || owner->create_revision != token_) {
    base::Error refused = FencedError(owner);
    Fenced(refused);
    return base::Fail(std::move(refused));
  }
  Heard(sent);
  return base::Ok();
}

void EtcdStateStore::Destroy() {
  base::MutexLock lock(&mu_);
  closed_ = true;
}

void EtcdStateStore::Deprovision() {
  {
    base::MutexLock lock(&mu_);
    // Closed first, so puts waiting for write_mu_ fail once they get it; taking write_mu_ then
    // waits for the one in flight. Deleting while the store was open would let a later put make
    // the key again.
    closed_ = true;
  }
  base::MutexLock writing(&write_mu_);
  auto r = client_->Txn(
      {Compare::Number(owner_key_, Compare::Target::kCreate, Compare::Result::kEqual, token_)},
      {Op::Delete(state_key_)}, {Op::Get(owner_key_)});
  if (!r) {
    log_->Info("State of site {} kept in etcd ({}): {}", site_, state_key_, r.error().message());
  } else if (!r->succeeded) {
    log_->Info("State of site {} kept in etcd ({}): {}", site_, state_key_,
               FencedError(FirstOf(*r)).message());
  }
}

}  // namespace cluster
