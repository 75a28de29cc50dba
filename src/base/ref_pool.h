// RefPool: a table of shared client connections keyed by address, each with
// a count of the references handed out and not yet released.
//
// A hundred daemons of one process that name the same address share one
// connection: Get hands out the pooled client while it is live and counts
// one more reference; Release counts one down, and the last one ends the
// client (FinalDestroy) and clears the entry. A client that is no longer
// live is never revived: the next Get connects a new one and replaces the
// entry, starting again at one reference.
//
// No lock of the pool is held across a connect (name resolution, TCP
// connect): a slow address holds up only the callers of that address. Two
// callers of one address while neither finds a live client share one
// connection attempt; both end with its client (or its error), counted as
// two references.
//
// Client must offer:
//   bool IsLive() const;   // may be handed out again
//   void FinalDestroy();   // ends the client; safe while others use it
//
// Thread safety: every member may be called from any thread. IsLive is
// called with the pool's lock held, so it must be cheap and take no lock
// that a Release could be waiting for; FinalDestroy is called without it.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace base {

template <typename Client>
class RefPool {
 public:
  using Ptr = std::shared_ptr<Client>;
  using Connect = std::function<Result<Ptr>()>;

  // What Release does with the entry of a client that is no longer live.
  enum class DeadRelease {
    kCount,  // counts down like a live one; the last one ends the client
    kClear,  // clears the entry at once; the client is left as it is
  };

  explicit RefPool(DeadRelease dead_release) : dead_release_(dead_release) {}
  RefPool(const RefPool&) = delete;
  RefPool& operator=(const RefPool&) = delete;

  // The pooled client of `key` with one more reference when it is live
  // (and `shared`); otherwise the client of a connection attempt: one under
  // way for `key` is joined (when `shared`), else `connect` runs on this
  // thread, without the lock. A new client replaces whatever entry the key
  // had, with one reference per caller of the attempt. A failed attempt
  // leaves the entry as it was and gives its error to every caller.
  // `shared` false (clients that are never shared) always connects anew.
  Result<Ptr> Get(const std::string& key, bool shared, const Connect& connect) EXCLUDES(mu_) {
    std::shared_ptr<Attempt> attempt;
    if (shared) {
      std::shared_future<Result<Ptr>> joined;  // of an attempt under way
      {
        MutexLock lock(&mu_);
        auto it = entries_.find(key);
        if (it != entries_.end() && it->second.client->IsLive()) {
          it->second.refs += 1;
          return it->second.client;
        }
        auto pending = attempts_.find(key);
        if (pending != attempts_.end()) {
          // The attempt counts this caller's reference when it stores its
          // client.
          pending->second->joined += 1;
          joined = pending->second->outcome;
        } else {
          attempt = std::make_shared<Attempt>();
          attempts_[key] = attempt;
        }
      }
      if (joined.valid()) return joined.get();
    }

    Result<Ptr> made = RunConnect(connect);

    // The pool's hold on a replaced client goes after the lock: a client
    // may take its time to go (a gRPC channel).
    Ptr replaced;
    {
      MutexLock lock(&mu_);
      int refs = 1;
      if (attempt != nullptr) {
        refs += attempt->joined;
        attempts_.erase(key);
      }
      if (made) {
        Entry& entry = entries_[key];
        replaced = std::move(entry.client);
        entry = Entry{*made, refs};
      }
    }
    if (attempt != nullptr) attempt->done.set_value(made);
    return made;
  }

  // Releases one reference of the client of `key`. The last one ends the
  // client and clears the entry; for a client that is no longer live, see
  // DeadRelease. No entry: nothing changes. With `which`, only a reference
  // of that client is released: once a new client replaced it in the
  // entry, its holders' releases must not count down the new one.
  void Release(const std::string& key, const Client* which = nullptr) EXCLUDES(mu_) {
    Ptr ended;
    Ptr dropped;  // let go of after the lock, like a replaced client
    {
      MutexLock lock(&mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return;
      if (which != nullptr && it->second.client.get() != which) return;
      if (dead_release_ == DeadRelease::kClear && !it->second.client->IsLive()) {
        dropped = std::move(it->second.client);
        entries_.erase(it);
        return;
      }
      it->second.refs -= 1;
      if (it->second.refs >= 1) return;
      ended = std::move(it->second.client);
      entries_.erase(it);
    }
    // Ending a client may wait on its socket; nobody else waits for that.
    ended->FinalDestroy();
  }

  // The reference count of the entry of `key`; nullopt when it has none.
  std::optional<int> Refs(const std::string& key) const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.refs;
  }

  // How many callers wait for the connection attempt under way for `key`
  // (besides the one connecting); 0 when there is none. For tests.
  int Joined(const std::string& key) const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto it = attempts_.find(key);
    return it == attempts_.end() ? 0 : it->second->joined;
  }

 private:
  struct Entry {
    Ptr client;  // never null
    int refs = 0;
  };

  // One connection attempt under way, which later callers of its key join.
  struct Attempt {
    Attempt() : outcome(done.get_future().share()) {}
    std::promise<Result<Ptr>> done;
    std::shared_future<Result<Ptr>> outcome;
    int joined = 0;  // guarded by the pool's mu_
  };

  // A connect that throws must not leave the callers that joined it waiting
  // for ever.
  static Result<Ptr> RunConnect(const Connect& connect) {
    try {
      Result<Ptr> made = connect();
      if (made && *made == nullptr) return Fail("connect gave no client");
      return made;
    } catch (const std::exception& e) {
      return Fail(e.what());
    } catch (...) {
      return Fail("connect failed");
    }
  }

  // Set at construction.
  const DeadRelease dead_release_;

  mutable Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Attempt>> attempts_ GUARDED_BY(mu_);
};

}  // namespace base
