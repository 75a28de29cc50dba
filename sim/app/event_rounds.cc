#include "app/event_rounds.h"

#include <utility>

namespace simapp {

EventPick PickEvent(std::uint64_t n, std::size_t devices, std::size_t types) {
  // Within one round k runs over devices × types; device d is paired with
  // types d, d+1, ... (mod types) in successive passes, so every pair comes
  // once per round and neighbours differ in both.
  const std::uint64_t k = n % (static_cast<std::uint64_t>(devices) * types);
  const std::size_t device = static_cast<std::size_t>(k % devices);
  const std::size_t pass = static_cast<std::size_t>(k / devices);
  return {device, (device + pass) % types};
}

nlohmann::json LiveEventJson(const SiteDevice& device, const SiteEventType& type,
                             std::int64_t time_ms, std::uint64_t serial) {
  return {
      {"controller_id", device.controller},
      {"device_id", device.device},
      {"subdevice_id", device.subdevice},
      {"event_type", type.type},
      {"event_subtype", type.subtype},
      {"timestamp", time_ms},
      {"description", type.description},
      {"device_name", device.name},
      {"serial_number", serial},
      {"business_event_class", "hardware_event"},
      {"must_acknowledge", type.must_acknowledge},
  };
}

EventRounds::EventRounds(sim::OnGuardSim& onguard, std::vector<SiteDevice> devices,
                         std::vector<SiteEventType> types, Clock clock)
    : onguard_(onguard),
      devices_(std::move(devices)),
      types_(std::move(types)),
      clock_(std::move(clock)) {}

EventRounds::~EventRounds() { Stop(); }

void EventRounds::Start(std::chrono::milliseconds period) {
  Stop();
  ticker_ = std::make_unique<base::Ticker>(period, [this] { Emit(); });
}

void EventRounds::Stop() {
  if (ticker_) ticker_->Stop();
}

void EventRounds::Emit() {
  if (devices_.empty() || types_.empty()) return;
  const std::uint64_t n = emitted_.fetch_add(1);
  const EventPick pick = PickEvent(n, devices_.size(), types_.size());
  const SiteDevice& device = devices_[pick.device];
  const SiteEventType& type = types_[pick.type];
  const std::int64_t time_ms = clock_();
  // Pushed only when a client is connected; logged in any case.
  onguard_.bridge().PushEvents({LiveEventJson(device, type, time_ms, n + 1)});
  SiteLoggedEvent logged{device.controller, device.device,  device.subdevice, type.type,
                         type.subtype,      time_ms / 1000, type.description};
  onguard_.event_log().AddEvent(LoggedEventJson(logged), logged.time);
  if (observer_) observer_(device, type, time_ms);
}

}  // namespace simapp
