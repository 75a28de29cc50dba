#include "cli/run.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/address.h"
#include "base/error.h"
#include "base/log.h"
#include "base/version.h"
#include "cli/command.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/stop_signals.h"
#include "cli/usage.h"
#include "cluster/cluster_options.h"
#include "config/config.h"
#include "config/password.h"

namespace cli {
namespace {

// The settings the environment may move; an unusable value is a start-up
// fault of its own, like an unusable key file.
base::Result<daemons::Settings> SettingsFromEnvironment() {
  daemons::Settings settings;
  const char* helper = std::getenv(kHelperAddressEnv);
  if (helper != nullptr && *helper != '\0') {
    auto host_port = base::ParseHostPort(helper);
    if (!host_port || host_port->host.empty() || host_port->port == 0) {
      return base::Fail(fmt::format("{}: \"{}\" is not host:port", kHelperAddressEnv, helper));
    }
    settings.helper_host = host_port->host;
    settings.helper_port = host_port->port;
  }
  return settings;
}

// The cluster settings: each option given on the command line, else its
// environment variable.
base::Result<std::optional<cluster::ClusterOptions>> ClusterFromOptions(const Options& o) {
  auto pick = [&](const char* option, const std::string& value, const char* env) {
    if (o.given.contains(option)) return value;
    const char* e = std::getenv(env);
    return std::string(e != nullptr ? e : "");
  };
  cluster::ClusterFlags f;
  f.endpoints = pick("etcd-endpoints", o.etcd_endpoints, cluster::kEndpointsEnv);
  f.cluster = pick("cluster", o.cluster, cluster::kClusterEnv);
  f.node = pick("node", o.node, cluster::kNodeEnv);
  f.lease_ttl = pick("lease-ttl", o.lease_ttl, cluster::kLeaseTtlEnv);
  f.ca_file = pick("etcd-ca-file", o.etcd_ca_file, cluster::kCaFileEnv);
  f.cert_file = pick("etcd-cert-file", o.etcd_cert_file, cluster::kCertFileEnv);
  f.key_file = pick("etcd-key-file", o.etcd_key_file, cluster::kKeyFileEnv);
  f.user = pick("etcd-user", o.etcd_user, cluster::kUserEnv);
  f.password_file = pick("etcd-password-file", o.etcd_password_file, cluster::kPasswordFileEnv);
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  return cluster::MakeClusterOptions(f, credentials != nullptr ? credentials : "");
}

}  // namespace

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  std::shared_ptr<base::Logger> log = base::MainLogger();

  std::optional<Options> opts = ParseOptions(args, err, UsageAfterOptions());
  if (!opts) return 2;
  // -version answers before any other work: nothing is logged or loaded.
  if (opts->version) {
    out << "onguard-bridge " << base::ProgramVersion() << "\n";
    out.flush();
    return 0;
  }

  log->Debug("Loading Config from '{}'\n", opts->conf);

  // The key is read once, before any configuration is loaded; a key file
  // that is named but unusable is a start-up fault of its own. keygen
  // makes the key, so the file may not exist yet.
  base::Result<std::optional<config::PasswordKey>> key;
  if (opts->cmd != "keygen") key = config::PasswordKeyFromEnvironment();
  if (!key) {
    log->Error("{}", key.error().message());
    return 1;
  }

  auto settings = SettingsFromEnvironment();
  if (!settings) {
    log->Error("{}", settings.error().message());
    return 1;
  }

  // Only the commands that speak to etcd read the cluster settings: an
  // installer's listing in the service's environment does not need them.
  std::optional<cluster::ClusterOptions> cluster_options;
  if (opts->cmd == "daemon" || opts->cmd == "check" || opts->cmd == "cluster") {
    auto c = ClusterFromOptions(*opts);
    if (!c) {
      log->Error("{}", c.error().message());
      return 1;
    }
    cluster_options = std::move(*c);
  }

  config::Config cfg;
  config::SecretForms forms;
  std::optional<base::Error> pending;
  // `check` loads its configurations itself: one that does not load is a
  // line of its report, and -confdir alone is enough.
  const bool check = opts->cmd == "check";
  if (!opts->conf.empty() && !check) {
    auto loaded = config::LoadConfig(opts->conf, *key, &forms);
    if (loaded) {
      cfg = std::move(*loaded);
    } else {
      pending = loaded.error();
    }
  }
  // keygen and encipher work on the key and a password alone; cluster on
  // etcd (-confdir adds the local tree's sites).
  const bool needs_conf =
      opts->cmd != "keygen" && opts->cmd != "encipher" && opts->cmd != "cluster";
  if (needs_conf && opts->conf.empty() && opts->cmd != "daemon" && !check) {
    pending = base::Error("conf should be specified");
  }
  if (needs_conf && opts->conf.empty() && opts->confdir.empty()) {
    pending = base::Error("conf or confdir should be specified");
  }
  if (pending) {
    log->Error("{}", pending->message());
    return 1;
  }

  CommandFn command = FindCommand(opts->cmd);
  if (command == nullptr) return 0;
  // The daemon says whether each secret was read enciphered or as written,
  // so that a clear token taken for an enciphered one (or the reverse)
  // shows; never a value. The installer's commands keep their own lines
  // (check reports the same in its report).
  if (const std::string read = config::SecretFormsText(forms);
      opts->cmd == "daemon" && !read.empty()) {
    log->Info("{}", read);
  }
  // Only the daemon stops in order; the other commands end at once on
  // SIGTERM and SIGINT, as programs do.
  if (opts->cmd != "daemon") UnblockStopSignals();
  CommandContext ctx{
      .config = cfg,
      .output_type = opts->output_type,
      .output_file = opts->output_file,
      .update_file = opts->update_file,
      .output_type_given = opts->given.contains("o"),
      .conf = opts->conf,
      .confdir = opts->confdir,
      .in = in,
      .out = out,
      .timings = daemons::Timings{},
      .settings = *settings,
      .log = log,
      .password_key = *key,
      .cluster = std::move(cluster_options),
  };
  return command(ctx);
}

}  // namespace cli
