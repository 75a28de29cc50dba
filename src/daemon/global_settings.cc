#include "daemon/global_settings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace bridge {

base::Result<types::DaemonConf> ReadDaemonConf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Fail(fmt::format("read {}: {}", path, std::strerror(errno)));

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  types::DaemonConf conf;
  if (doc.is_null()) return conf;
  if (!doc.is_object()) {
    return base::Fail(fmt::format("cannot read a JSON {} as the global settings", doc.type_name()));
  }
  // The exact key wins over one that differs only by letter case.
  const nlohmann::json* value = nullptr;
  if (auto it = doc.find("SkipMessageSync"); it != doc.end()) {
    value = &*it;
  } else {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (base::EqualsNoCase(it.key(), "SkipMessageSync")) {
        value = &it.value();
        break;
      }
    }
  }
  if (value == nullptr || value->is_null()) return conf;
  if (!value->is_boolean()) {
    return base::Fail(
        fmt::format("cannot read a JSON {} as the boolean SkipMessageSync", value->type_name()));
  }
  conf.SkipMessageSync = value->get<bool>();
  return conf;
}

}  // namespace bridge
