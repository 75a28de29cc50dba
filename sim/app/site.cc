/*
 * Turns a JSON text, or a small built-in table, into a Site and feeds that Site to the simulated
 * OnGuard. LoadSite reads the file and hands its text to ParseSite, which parses it and lets
 * SiteReader check and copy one list after another. The first fault ends the reading and comes
 * back as the error, so a caller gets a whole Site or none. Relative times are resolved against
 * the caller's `now` during reading, so a Site holds absolute Unix seconds. ApplySite then splits
 * the devices by kind and turns logged events into JSON texts on their way into the simulator.
 */
#include "app/site.h"

#include <ctime>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "oaapi/logged_events.h"

namespace simapp {
namespace {

using nlohmann::json;

// Reads one data file with errors that name the file and the member
// ("site.json: readers[2].panel: not an integer").
class SiteReader {
 public:
  explicit SiteReader(std::string origin) : origin_(std::move(origin)) {}

  // `s` carries the first failure past the lists that follow, because each step runs only while
  // `s` is a success. The checks cover member names and JSON types; number ranges, duplicates and
  // references between lists (a reader whose panel is not listed) are not examined.
  base::Result<Site> Read(const json& root, std::int64_t now) {
    Site site;
    if (!root.is_object()) return Fault("", "not a JSON object");
    if (auto s = OnlyKeys(root, "",
                          {"users", "directories", "panels", "readers", "alarm_inputs",
                           "alarm_outputs", "event_types", "logged_events"});
        !s) {
      return tl::unexpected(s.error());
    }
    // A missing list and a null one both count as empty. Otherwise read_item gets each object with
    // its place, such as "readers[2]", which the helpers extend to "readers[2].panel" for their
    // errors. The first failing item ends the loop.
    auto each = [&](const char* list, auto&& read_item) -> base::Status {
      auto it = root.find(list);
      if (it == root.end() || it->is_null()) return base::Ok();
      if (!it->is_array()) return Fault(list, "not a JSON array");
      for (std::size_t i = 0; i < it->size(); ++i) {
        const std::string where = fmt::format("{}[{}]", list, i);
        const json& item = (*it)[i];
        if (!item.is_object()) return Fault(where, "not a JSON object");
        if (auto s = read_item(item, where); !s) return s;
      }
      return base::Ok();
    };

    base::Status s = each("users", [&](const json& j, const std::string& at) -> base::Status {
      SiteUser u;
      if (auto k = OnlyKeys(j, at, {"name", "password", "directory_id"}); !k) return k;
      if (auto r = Text(j, at, "name", true, u.name); !r) return r;
      if (auto r = Text(j, at, "password", true, u.password); !r) return r;
      if (auto r = Text(j, at, "directory_id", false, u.directory_id); !r) return r;
      site.users.push_back(std::move(u));
      return base::Ok();
    });
    if (s)
      s = each("directories", [&](const json& j, const std::string& at) -> base::Status {
        SiteDirectory d;
        if (auto k = OnlyKeys(j, at, {"id", "name"}); !k) return k;
        if (auto r = Text(j, at, "id", true, d.id); !r) return r;
        if (auto r = Text(j, at, "name", true, d.name); !r) return r;
        site.directories.push_back(std::move(d));
        return base::Ok();
      });
    if (s)
      s = each("panels", [&](const json& j, const std::string& at) -> base::Status {
        SiteDevice d;
        d.kind = SiteDevice::Kind::kPanel;
        if (auto k = OnlyKeys(j, at, {"id", "name"}); !k) return k;
        // The panel's "id" goes into `controller`, while `device` and `subdevice` keep their 0: id
        // 1 becomes "001/000/000" in DeviceId.
        if (auto r = Integer(j, at, "id", d.controller); !r) return r;
        if (auto r = Text(j, at, "name", true, d.name); !r) return r;
        site.devices.push_back(std::move(d));
        return base::Ok();
      });
    if (s)
      s = each("readers", [&](const json& j, const std::string& at) -> base::Status {
        SiteDevice d;
        d.kind = SiteDevice::Kind::kReader;
        if (auto k = OnlyKeys(j, at, {"panel", "reader", "name"}); !k) return k;
        if (auto r = Integer(j, at, "panel", d.controller); !r) return r;
        if (auto r = Integer(j, at, "reader", d.device); !r) return r;
        if (auto r = Text(j, at, "name", true, d.name); !r) return r;
        site.devices.push_back(std::move(d));
        return base::Ok();
      });
    // The two lists differ only in list name, kind and last key, so one body serves both. The
    // literals decay to const char* inside std::tuple, which gives both elements the same type, as
    // the braced list needs.
    for (const auto& [list, kind_of_list, last_key] :
         {std::tuple{"alarm_inputs", SiteDevice::Kind::kAlarmInput, "input"},
          std::tuple{"alarm_outputs", SiteDevice::Kind::kAlarmOutput, "output"}}) {
      // Takes the place of the `if (s)` before the other lists. Without it, a fault in an earlier
      // list would be overwritten by the success of this one.
      if (!s) break;
      // clang 14 cannot capture structured bindings in a lambda: plain copies.
      const SiteDevice::Kind kind = kind_of_list;
      const char* const last = last_key;
      s = each(list, [&](const json& j, const std::string& at) -> base::Status {
        SiteDevice d;
        d.kind = kind;
        if (auto k = OnlyKeys(j, at, {"panel", "alarm_panel", last, "name"}); !k) return k;
        // The three numbers fill the address from left to right: panel 1, alarm_panel 2, input 3
        // gives "001/002/003".
        if (auto r = Integer(j, at, "panel", d.controller); !r) return r;
        if (auto r = Integer(j, at, "alarm_panel", d.device); !r) return r;
        if (auto r = Integer(j, at, last, d.subdevice); !r) return r;
        if (auto r = Text(j, at, "name", true, d.name); !r) return r;
        site.devices.push_back(std::move(d));
        return base::Ok();
      });
    }
    if (s)
      s = each("event_types", [&](const json& j, const std::string& at) -> base::Status {
        SiteEventType t;
        if (auto k = OnlyKeys(j, at, {"type", "subtype", "description", "must_acknowledge"}); !k) {
          return k;
        }
        if (auto r = Integer(j, at, "type", t.type); !r) return r;
        if (auto r = Integer(j, at, "subtype", t.subtype); !r) return r;
        if (auto r = Text(j, at, "description", true, t.description); !r) return r;
        // Absent leaves the default false. A null is refused here, unlike a null list, because it
        // is not a boolean.
        if (auto it = j.find("must_acknowledge"); it != j.end()) {
          if (!it->is_boolean()) return Fault(at + ".must_acknowledge", "not true or false");
          t.must_acknowledge = it->get<bool>();
        }
        site.event_types.push_back(std::move(t));
        return base::Ok();
      });
    if (s)
      s = each("logged_events", [&](const json& j, const std::string& at) -> base::Status {
        SiteLoggedEvent e;
        if (auto k = OnlyKeys(j, at,
                              {"controller", "device", "subdevice", "type", "subtype", "time",
                               "ago_s", "description"});
            !k) {
          return k;
        }
        // Each pair holds a pointer into `e`, so the loop writes straight to the fields although
        // the pairs are copies. All five numbers are required, even a subdevice of 0.
        for (auto [key, field] :
             {std::pair{"controller", &e.controller}, std::pair{"device", &e.device},
              std::pair{"subdevice", &e.subdevice}, std::pair{"type", &e.type},
              std::pair{"subtype", &e.subtype}}) {
          if (auto r = Integer(j, at, key, *field); !r) return r;
        }
        if (auto r = Text(j, at, "description", false, e.description); !r) return r;
        const bool has_time = j.contains("time"), has_ago = j.contains("ago_s");
        // Equal flags mean both or neither were given. A null member still counts as present, so
        // "time": null passes this test and is refused by the last branch below.
        if (has_time == has_ago) return Fault(at, "needs exactly one of \"time\" and \"ago_s\"");
        if (has_ago) {
          std::int64_t ago = 0;
          if (auto r = Integer(j, at, "ago_s", ago); !r) return r;
          // With now = 10000 and ago_s = 600 the event is stored at 9400; a negative ago_s lands
          // after `now`.
          e.time = now - ago;
        } else if (j["time"].is_number_integer()) {
          e.time = j["time"].get<std::int64_t>();
        } else if (j["time"].is_string()) {
          // A number in quotes comes here too, so it is judged as a date text and not as seconds.
          auto t = oaapi::ParseRfc3339(j["time"].get<std::string>());
          if (!t) return Fault(at + ".time", "not an RFC 3339 date and time");
          e.time = *t;
        } else {
          // Reached by null, true, a fraction such as 1.5, a list or an object.
          return Fault(at + ".time", "not Unix seconds or an RFC 3339 text");
        }
        site.logged_events.push_back(std::move(e));
        return base::Ok();
      });
    if (!s) return tl::unexpected(s.error());
    return site;
  }

 private:
  // Returns the bare unexpected value, which converts both to Read's result and to the Status of
  // the helpers. An empty `where` drops the middle part, as in "site.json: not a JSON object".
  tl::unexpected<base::Error> Fault(const std::string& where, const std::string& what) const {
    return base::Fail(where.empty() ? fmt::format("{}: {}", origin_, what)
                                    : fmt::format("{}: {}: {}", origin_, where, what));
  }

  // Runs before the members of an item are read, so a misspelt required key is reported as unknown
  // and not as missing. The json type iterates in key order, so of several unknown members the
  // alphabetically first is named.
  base::Status OnlyKeys(const json& object, const std::string& at,
                        std::initializer_list<const char*> keys) const {
    std::set<std::string> allowed(keys.begin(), keys.end());
    for (const auto& [key, value] : object.items()) {
      if (allowed.count(key) == 0) {
        return Fault(at, fmt::format("unknown member \"{}\"", key));
      }
    }
    return base::Ok();
  }

  // The member is always required, and `out` is written only on success. 1.0 is refused, since the
  // parser stores it as a floating-point number.
  base::Status Integer(const json& object, const std::string& at, const char* key,
                       std::int64_t& out) const {
    auto it = object.find(key);
    const std::string where = at + "." + key;
    if (it == object.end()) return Fault(where, "missing");
    if (!it->is_number_integer()) return Fault(where, "not an integer");
    // The parser keeps non-negative integers as unsigned, so 9223372036854775808 would turn
    // negative in the conversion below. Integers too big for 64 bits are stored as floating point
    // and already fail the test above.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) {
      return Fault(where, "too large");
    }
    out = it->get<std::int64_t>();
    return base::Ok();
  }

  // An absent optional member leaves `out` as it was. An empty text is accepted even when `needed`
  // is set, but null is refused in both cases.
  base::Status Text(const json& object, const std::string& at, const char* key, bool needed,
                    std::string& out) const {
    auto it = object.find(key);
    const std::string where = at + "." + key;
    // Both arms of the conditional must have one type, hence the explicit Status around the fault.
    if (it == object.end()) return needed ? base::Status(Fault(where, "missing")) : base::Ok();
    if (!it->is_string()) return Fault(where, "not a text");
    out = it->get<std::string>();
    return base::Ok();
  }

  std::string origin_;
};

// gmtime_r fills the caller's own `tm` with UTC fields, which is what makes the fixed "+00:00"
// true: 0 gives "1970-01-01T00:00:00+00:00".
std::string UtcText(std::int64_t time) {
  std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + "+00:00";
}

}  // namespace

// Compares names exactly, and the first of two equal names wins. The pointer leads into `users`,
// so it holds only until that vector changes or the Site goes away.
const SiteUser* Site::FindUser(const std::string& name) const {
  for (const auto& u : users) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

Site BuiltInSite(std::int64_t now) {
  using K = SiteDevice::Kind;
  Site site;
  site.directories = {{"id-1", "Internal"}};
  site.devices = {
      {K::kPanel, 1, 0, 0, "Main building panel"},
      {K::kPanel, 2, 0, 0, "Warehouse panel"},
      {K::kReader, 1, 1, 0, "Front door"},
      {K::kReader, 1, 2, 0, "Back door"},
      {K::kReader, 2, 1, 0, "Loading dock"},
      {K::kAlarmInput, 1, 1, 1, "Front door contact"},
      {K::kAlarmOutput, 2, 1, 1, "Warehouse siren"},
  };
  site.event_types = {
      {4, 1, "Access Granted", false},   {4, 2, "Access Denied", false},
      {19, 0, "Door Forced Open", true}, {19, 1, "Door Held Open", true},
      {20, 0, "Alarm Active", true},
  };
  // The columns follow SiteLoggedEvent, and the first three numbers match devices above: {1, 2, 0,
  // 4, 2} is the back door with "Access Denied", 40 minutes before `now`. The entries run from
  // oldest to newest.
  site.logged_events = {
      {1, 1, 0, 4, 1, now - 3000, "Access Granted"},
      {1, 2, 0, 4, 2, now - 2400, "Access Denied"},
      {2, 1, 0, 4, 1, now - 1800, "Access Granted"},
      {1, 1, 0, 19, 0, now - 1200, "Door Forced Open"},
      {1, 1, 1, 20, 0, now - 600, "Alarm Active"},
  };
  return site;
}

// Malformed text, an empty one included, becomes an error value instead of an exception. Read
// stands outside the try block because it tests a member's type before converting it.
base::Result<Site> ParseSite(const std::string& text, const std::string& origin, std::int64_t now) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    return base::Fail(fmt::format("{}: {}", origin, e.what()));
  }
  return SiteReader(origin).Read(root, now);
}

// The path doubles as the origin in later errors. An empty file opens but fails as JSON; a site
// with nothing in it is written {}.
base::Result<Site> LoadSite(const std::string& path, std::int64_t now) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("cannot read data file {}", path));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Fail(fmt::format("cannot read data file {}", path));
  return ParseSite(text.str(), path, now);
}

// Order within each kind is kept. A kind without devices is still set, with an empty list, and
// must_acknowledge stays behind in the Site.
void ApplySite(const Site& site, sim::OnGuardSim& onguard) {
  using sim::OnGuardSim;
  for (const auto& u : site.users) onguard.AddUser(u.name, u.password, u.directory_id);
  std::vector<nlohmann::json> directories;
  for (const auto& d : site.directories) directories.push_back(OnGuardSim::Directory(d.id, d.name));
  onguard.SetDirectories(std::move(directories));

  std::vector<nlohmann::json> panels, readers, inputs, outputs, types;
  for (const auto& d : site.devices) {
    // There is no default case, so a new Kind needs its own case here, or its devices are left out
    // without an error.
    switch (d.kind) {
      case SiteDevice::Kind::kPanel:
        panels.push_back(OnGuardSim::Panel(d.controller, d.name));
        break;
      case SiteDevice::Kind::kReader:
        readers.push_back(OnGuardSim::Reader(d.controller, d.device, d.name));
        break;
      case SiteDevice::Kind::kAlarmInput:
        inputs.push_back(OnGuardSim::AlarmInput(d.controller, d.device, d.subdevice, d.name));
        break;
      case SiteDevice::Kind::kAlarmOutput:
        outputs.push_back(OnGuardSim::AlarmOutput(d.controller, d.device, d.subdevice, d.name));
        break;
    }
  }
  for (const auto& t : site.event_types) {
    types.push_back(OnGuardSim::EventSubtype(t.type, t.subtype, t.description));
  }
  onguard.SetInstances("Lnl_Panel", std::move(panels));
  onguard.SetInstances("Lnl_Reader", std::move(readers));
  onguard.SetInstances("Lnl_AlarmInput", std::move(inputs));
  onguard.SetInstances("Lnl_AlarmOutput", std::move(outputs));
  onguard.SetInstances("Lnl_EventSubtypeDefinition", std::move(types));
  for (const auto& e : site.logged_events) {
    // The time goes in twice, as the "timestamp" in the text and as the log's own argument; both
    // come from e.time and so agree.
    onguard.event_log().AddEvent(LoggedEventJson(e), e.time);
  }
}

// The 3 is a minimum width: 1 becomes "001", but 1234 stays "1234" and nothing is cut off.
std::string DeviceId(const SiteDevice& device) {
  return fmt::format("{:03}/{:03}/{:03}", device.controller, device.device, device.subdevice);
}

// Uses the same padding as DeviceId: type 19, subtype 0 gives "019/000".
std::string EventTypeId(const SiteEventType& type) {
  return fmt::format("{:03}/{:03}", type.type, type.subtype);
}

// ordered_json keeps the members in the order written here. An empty description is left out and
// not sent as an empty text.
std::string LoggedEventJson(const SiteLoggedEvent& event) {
  nlohmann::ordered_json j = {
      {"controller_id", event.controller}, {"device_id", event.device},
      {"subdevice_id", event.subdevice},   {"event_type", event.type},
      {"event_subtype", event.subtype},    {"timestamp", UtcText(event.time)},
  };
  if (!event.description.empty()) j["description"] = event.description;
  return j.dump();
}

}  // namespace simapp
