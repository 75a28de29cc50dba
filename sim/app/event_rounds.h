// EventRounds: makes the simulated OnGuard's hardware happen. Every period it
// takes the next device and event type of the site, pushes the event to the
// client subscribed on the event bridge (if any) and logs it in the event
// log with the same numbers and time, as OnGuard does, so a bridge that was
// away finds it when it recovers missed events.
//
// The pairs go round so that consecutive events differ in device and type
// and every device meets every event type once per round.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/site.h"
#include "base/ticker.h"
#include "onguard/onguard_sim.h"

namespace simapp {

// The event number `n` (0, 1, ...) of a round over `devices` × `types`:
// the indexes of its device and event type. Both counts must be above zero.
struct EventPick {
  std::size_t device;
  std::size_t type;
};
EventPick PickEvent(std::uint64_t n, std::size_t devices, std::size_t types);

// A live hardware event as the event bridge sends it ("timestamp" in
// milliseconds since the epoch).
nlohmann::json LiveEventJson(const SiteDevice& device, const SiteEventType& type,
                             std::int64_t time_ms, std::uint64_t serial);

class EventRounds {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since the epoch
  // Told of each event once it is pushed and logged, on the thread that made
  // it (several threads may emit at once).
  using Observer =
      std::function<void(const SiteDevice&, const SiteEventType&, std::int64_t time_ms)>;

  // Needs at least one device and one event type. `onguard` must outlive
  // this object.
  EventRounds(sim::OnGuardSim& onguard, std::vector<SiteDevice> devices,
              std::vector<SiteEventType> types, Clock clock);
  ~EventRounds();  // stops
  EventRounds(const EventRounds&) = delete;
  EventRounds& operator=(const EventRounds&) = delete;

  // Set before Start or Emit.
  void SetObserver(Observer observer) { observer_ = std::move(observer); }
  void Start(std::chrono::milliseconds period);
  void Stop();

  // Makes the next event now; also what each tick does.
  void Emit();
  std::uint64_t Emitted() const { return emitted_.load(); }

 private:
  sim::OnGuardSim& onguard_;
  const std::vector<SiteDevice> devices_;
  const std::vector<SiteEventType> types_;
  const Clock clock_;
  Observer observer_;  // set before the first event
  std::atomic<std::uint64_t> emitted_{0};
  std::unique_ptr<base::Ticker> ticker_;  // last: ticks use the fields above
};

}  // namespace simapp
