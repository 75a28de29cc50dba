#include "cli/options.h"

#include <algorithm>

#include <fmt/format.h>

namespace cli {
namespace {

// A switch's value as Go's strconv.ParseBool reads it.
std::optional<bool> ParseSwitch(const std::string& text) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

}  // namespace

// The default is copied to the target before the string is moved into the table; the other order
// would store a moved-from value.
void OptionSet::Add(std::string name, std::string* target, std::string default_value,
                    std::string help) {
  *target = default_value;
  options_.push_back(Option{std::move(name), std::move(default_value), std::move(help), target});
}

void OptionSet::AddSwitch(std::string name, bool* flag, std::string help) {
  *flag = false;
  options_.push_back(Option{std::move(name), "", std::move(help), nullptr, flag});
}

// The pointer leads into `options_`, so a later Add may invalidate it. If a name was added twice,
// the first entry wins.
const OptionSet::Option* OptionSet::Find(const std::string& name) const {
  for (const Option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

OptionSet::Outcome OptionSet::Parse(const std::vector<std::string>& args, std::string& fault) {
  given_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // "-" alone and anything not starting with "-" end the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      fault = "bad flag syntax: " + arg;
      return Outcome::kFault;
    }
    ++i;
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Option* option = Find(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") return Outcome::kHelp;
      fault = "flag provided but not defined: -" + name;
      return Outcome::kFault;
    }
    if (option->flag != nullptr) {
      // A switch never takes the next argument as its value.
      std::optional<bool> on = value ? ParseSwitch(*value) : true;
      if (!on) {
        fault = fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name);
        return Outcome::kFault;
      }
      *option->flag = *on;
      given_.insert(option->name);
      continue;
    }
    if (!value && i < args.size()) value = args[i++];
    if (!value) {
      fault = "flag needs an argument: -" + name;
      return Outcome::kFault;
    }
    *option->target = *value;
    given_.insert(option->name);
  }
  return Outcome::kOk;
}

std::string OptionSet::Usage(const std::string& program) const {
  std::vector<const Option*> sorted;
  for (const Option& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const Option* o : sorted) {
    if (o->flag != nullptr) {
      out += fmt::format("  -{}\n    \t{}\n", o->name, o->help);
      continue;
    }
    out += fmt::format("  -{} string\n    \t{}", o->name, o->help);
    if (!o->default_value.empty()) {
      out += fmt::format(" (default \"{}\")", o->default_value);
    }
    out += "\n";
  }
  return out;
}

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::ostream& err,
                                    std::string_view after_options) {
  Options opts;
  OptionSet set;
  set.Add("cmd", &opts.cmd, "daemon", "command");
  set.Add("conf", &opts.conf, "", "path to Config file");
  set.Add("confdir", &opts.confdir, "", "path to Config directory");
  set.Add("o", &opts.output_type, "json", "output type");
  set.Add("file", &opts.output_file, "", "output filename");
  set.Add("update", &opts.update_file, "",
          "mapping file to bring up to date in place (devices, events)");
  set.Add("etcd-endpoints", &opts.etcd_endpoints, "",
          "etcd endpoints, comma-separated host:port (cluster mode)");
  set.Add("cluster", &opts.cluster, "default", "cluster name: the etcd key prefix (cluster mode)");
  set.Add("node", &opts.node, "", "this host's name in the cluster (default: the host name)");
  set.Add("lease-ttl", &opts.lease_ttl, "5", "seconds a host's lease lives (cluster mode)");
  set.Add("etcd-ca-file", &opts.etcd_ca_file, "", "CA certificate of the etcd members (TLS)");
  set.Add("etcd-cert-file", &opts.etcd_cert_file, "", "client certificate for etcd (TLS)");
  set.Add("etcd-key-file", &opts.etcd_key_file, "", "client key for etcd (TLS)");
  set.Add("etcd-user", &opts.etcd_user, "", "etcd user");
  set.Add("etcd-password-file", &opts.etcd_password_file, "",
          "file holding the etcd user's password");
  set.AddSwitch("version", &opts.version, "print the version and exit");
  std::string fault;
  OptionSet::Outcome outcome = set.Parse(args, fault);
  if (outcome == OptionSet::Outcome::kOk) {
    opts.given = set.Given();
    return opts;
  }
  if (outcome == OptionSet::Outcome::kFault) err << fault << "\n";
  err << set.Usage("onguard-bridge") << after_options;
  err.flush();
  return std::nullopt;
}

}  // namespace cli
