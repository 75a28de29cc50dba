#include "daemon/global_settings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/json_fault.h"

namespace daemons {

base::Result<DaemonConf> ReadDaemonConf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Fail(fmt::format("read {}: {}", path, std::strerror(errno)));

  const std::string content = text.str();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    // The reader's own message would quote the file's text.
    return base::Fail(config::JsonReadFault(content, e));
  }
  DaemonConf conf;
  if (doc.is_null()) return conf;
  if (!doc.is_object()) {
    return base::Fail(fmt::format("cannot read a JSON {} as the global settings", doc.type_name()));
  }
  // The exact key wins over one that differs only by letter case.
  std::vector<std::string_view> keys;
  std::vector<const nlohmann::json*> values;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    keys.emplace_back(it.key());
    values.push_back(&it.value());
  }
  const std::optional<std::size_t> match = config::MatchKey("SkipMessageSync", keys);
  if (!match || values[*match]->is_null()) return conf;
  const nlohmann::json* value = values[*match];
  if (!value->is_boolean()) {
    return base::Fail(
        fmt::format("cannot read a JSON {} as the boolean SkipMessageSync", value->type_name()));
  }
  conf.SkipMessageSync = value->get<bool>();
  return conf;
}

}  // namespace daemons
