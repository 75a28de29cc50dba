/*
 * Turns the command line into an Options value by means of one table of flags. ParseOptions splits
 * each argument into name and value, finds the name in the table and calls that entry's setter,
 * which checks the text and stores it in its field. The first error ends the parsing and is
 * returned as a message for the user. PrintUsage walks the same table, so a flag added there is
 * both accepted and listed; help is the exception, handled by hand in both functions.
 */
#include "app/sim_options.h"

#include <charconv>
#include <functional>
#include <optional>

#include <fmt/format.h>

namespace simapp {
namespace {

struct Flag {
  const char* name;
  const char* value_name;  // nullptr: a boolean
  const char* help;
  // Shown in the help text and nowhere applied: parsing starts from a default Options. Where an
  // entry spells its default out, such as "0" or "true", it must be kept equal to the one in
  // Options.
  std::string default_text;
  std::function<base::Status(Options&, const std::string&)> set;
};

// Both limits are inclusive. The whole text must be used up: "12ms" stops at the "m" and is
// refused, as are a leading space or plus sign, which from_chars does not skip. A number too large
// for 64 bits comes back as an error code, not as a wrapped value.
base::Result<std::int64_t> Number(const std::string& name, const std::string& text, std::int64_t lo,
                                  std::int64_t hi) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end || v < lo || v > hi) {
    return base::Fail(
        fmt::format("invalid value \"{}\" for -{}: a number from {} to {}", text, name, lo, hi));
  }
  return v;
}

// The range check makes the cast below lossless; unchecked, 70000 would turn into port 4464. On an
// error `out` keeps its value.
base::Status Port(const std::string& name, const std::string& text, std::uint16_t& out) {
  auto v = Number(name, text, 0, 65535);
  if (!v) return tl::unexpected(v.error());
  out = static_cast<std::uint16_t>(*v);
  return base::Ok();
}

// Takes exactly these four spellings, so "True" or "yes" is an error.
base::Status Bool(const std::string& name, const std::string& text, bool& out) {
  if (text == "true" || text == "1") {
    out = true;
  } else if (text == "false" || text == "0") {
    out = false;
  } else {
    return base::Fail(fmt::format("invalid value \"{}\" for -{}: true or false", text, name));
  }
  return base::Ok();
}

// Built on the first call and kept until the program ends, so ParseOptions may hold a pointer to
// an entry. `d` must come before `flags`, whose default texts are read from it.
const std::vector<Flag>& Flags() {
  static const Options d;
  static const std::vector<Flag> flags = {
      {"onguard", nullptr, "run the simulated OnGuard (HTTPS, event bridge, event log)", "true",
       [](Options& o, const std::string& v) { return Bool("onguard", v, o.onguard); }},
      {"zenthra", nullptr, "run the simulated Zenthra (ELog, helper, gateway)", "true",
       [](Options& o, const std::string& v) { return Bool("zenthra", v, o.zenthra); }},
      {"onguard-port", "PORT", "HTTPS port of the simulated OnGuard (0: a free port)", "0",
       [](Options& o, const std::string& v) { return Port("onguard-port", v, o.onguard_port); }},
      {"elog-port", "PORT", "Thrift port of the ELog service (0: a free port)", "0",
       [](Options& o, const std::string& v) { return Port("elog-port", v, o.elog_port); }},
      {"helper-port", "PORT",
       "Thrift port of the de-duplication helper (the daemon looks for it at 50056)", "0",
       [](Options& o, const std::string& v) { return Port("helper-port", v, o.helper_port); }},
      {"gateway-port", "PORT", "gRPC port of the LenelGateway service (0: a free port)", "0",
       [](Options& o, const std::string& v) { return Port("gateway-port", v, o.gateway_port); }},
      {"data", "FILE", "JSON data file of the OnGuard site (none: a small built-in site)", "",
       [](Options& o, const std::string& v) {
         o.data = v;
         return base::Ok();
       }},
      {"admin-password", "TEXT",
       "password of the OnGuard user \"admin\" (the default is a demo value)", d.admin_password,
       [](Options& o, const std::string& v) {
         o.admin_password = v;
         return base::Ok();
       }},
      {"application-id", "GUID", "Application-Id the simulated OnGuard requires (empty: any)",
       d.application_id,
       [](Options& o, const std::string& v) {
         o.application_id = v;
         return base::Ok();
       }},
      {"api-version", "TEXT", "OpenAccess Version written to the configuration", d.api_version,
       [](Options& o, const std::string& v) {
         o.api_version = v;
         return base::Ok();
       }},
      {"event-period-ms", "MS", "make one live hardware event every MS milliseconds (0: none)", "0",
       [](Options& o, const std::string& v) -> base::Status {
         // The limit is 86400000 ms, one day. The lambda names its return type because its two
         // returns differ in type, which deduction would not allow.
         auto n = Number("event-period-ms", v, 0, 24LL * 3600 * 1000);
         if (!n) return tl::unexpected(n.error());
         o.event_period_ms = *n;
         return base::Ok();
       }},
      {"burst-every-ms", "MS", "every MS milliseconds make a burst of live events (0: none)", "0",
       [](Options& o, const std::string& v) -> base::Status {
         auto n = Number("burst-every-ms", v, 0, 24LL * 3600 * 1000);
         if (!n) return tl::unexpected(n.error());
         o.burst_every_ms = *n;
         return base::Ok();
       }},
      {"burst-size", "N", "live events in each burst", std::to_string(d.burst_size),
       [](Options& o, const std::string& v) -> base::Status {
         // A burst has at least one event; a zero in burst-every-ms is what turns bursts off.
         auto n = Number("burst-size", v, 1, 10000);
         if (!n) return tl::unexpected(n.error());
         o.burst_size = *n;
         return base::Ok();
       }},
      {"drop-bridge-after-ms", "MS",
       "drop the event bridge connection once, MS milliseconds after the first client "
       "connected, refusing its resumption (0: never)",
       "0",
       [](Options& o, const std::string& v) -> base::Status {
         auto n = Number("drop-bridge-after-ms", v, 0, 24LL * 3600 * 1000);
         if (!n) return tl::unexpected(n.error());
         o.drop_bridge_after_ms = *n;
         return base::Ok();
       }},
      {"sent-log", "FILE", "write one line per live event made to FILE", "",
       [](Options& o, const std::string& v) {
         o.sent_log = v;
         return base::Ok();
       }},
      {"feed", "FILE", "write one readable line per event that reaches ELog to FILE", "",
       [](Options& o, const std::string& v) {
         o.feed = v;
         return base::Ok();
       }},
      {"write-config", "FILE", "write a bridge configuration for these peers to FILE", "",
       [](Options& o, const std::string& v) {
         o.write_config = v;
         return base::Ok();
       }},
      {"key-file", "FILE",
       "password key for the written configuration (made if missing; default: "
       "FILE's name with -password-key)",
       "",
       [](Options& o, const std::string& v) {
         o.key_file = v;
         return base::Ok();
       }},
      {"publish", "KIND", "ZenthraUrl of the written configuration: thrift or grpc", d.publish,
       [](Options& o, const std::string& v) -> base::Status {
         // Checked here so that Run can take whatever is not "grpc" to mean thrift.
         if (v != "thrift" && v != "grpc") {
           return base::Fail(fmt::format("invalid value \"{}\" for -publish: thrift or grpc", v));
         }
         o.publish = v;
         return base::Ok();
       }},
  };
  return flags;
}

}  // namespace

// Accepts one or two dashes, with the value after "=" or as the next argument. A repeated flag
// overwrites the earlier one: "--burst-size 5 --burst-size=7" gives 7.
base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The size test also guards the look at arg[1] below. A closing "--" is allowed, while with
    // something after it, that next argument is the one named in the message.
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') {
      // The program takes no arguments besides its options.
      const std::string& extra = arg == "--" && i + 1 < args.size() ? args[i + 1] : arg;
      if (arg == "--" && i + 1 == args.size()) break;
      return base::Fail(fmt::format("unexpected argument: {}", extra));
    }
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Splits at the first "=", so the value may contain more of them: "--elog-port=9000" becomes
    // "elog-port" and "9000". "--data=" gives an empty value, which differs from none at all and
    // does not use up the next argument.
    if (auto eq = body.find('='); eq != std::string::npos) {
      value = body.substr(eq + 1);
      body.resize(eq);
    }
    // Parsing goes on after help, so a mistake in a later argument is still an error.
    if (body == "h" || body == "help") {
      options.help = true;
      continue;
    }
    const Flag* flag = nullptr;
    for (const auto& f : Flags()) {
      if (body == f.name) flag = &f;
    }
    if (flag == nullptr) return base::Fail(fmt::format("flag provided but not defined: {}", arg));
    if (!value) {
      // A boolean never takes the next argument: "-zenthra false" sets it to true and then fails
      // on "false", so switching it off needs "-zenthra=false".
      if (flag->value_name == nullptr) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next argument is taken as it stands, even with a leading dash: "--data --feed" makes
        // "--feed" the file name.
        value = args[++i];
      } else {
        return base::Fail(fmt::format("flag needs an argument: {}", arg));
      }
    }
    if (auto s = flag->set(options, *value); !s) return tl::unexpected(s.error());
  }
  return options;
}

void PrintUsage(std::ostream& out) {
  out << "Usage: onguard-sim [options]\n"
         "Runs a simulated OnGuard server and Zenthra platform on 127.0.0.1, prints one line\n"
         "per service with its address, and runs until SIGINT or SIGTERM.\n\n";
  for (const auto& f : Flags()) {
    out << "  --" << f.name;
    if (f.value_name != nullptr) out << " " << f.value_name;
    out << "\n        " << f.help;
    // An empty default is left out, so the help text of such a flag has to explain what leaving it
    // unset means.
    if (!f.default_text.empty()) out << " (default \"" << f.default_text << "\")";
    out << "\n";
  }
  out << "  --help\n        this text\n";
}

}  // namespace simapp
