/*
 * Tries what a daemon will need before it is started and prints the findings with a closing
 * result. For one configuration it loads the file, audits the mapping files, then contacts
 * OnGuard, the Zenthra services, the state directory and the acknowledge address in turn; once the
 * file has loaded, a failed section does not stop the ones after it. A shared Report writes the
 * lines and keeps the tally that decides the verdict: failures count against it, warnings are just
 * mentioned. The directory check runs this for the files it finds, then compares the loaded
 * configurations for state directories and ports they would fight over. The cluster check is a
 * separate path that reads the etcd prefix and writes a probe key there, ending in the same result
 * line.
 */
#include "check/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/address.h"
#include "base/text.h"
#include "check/state_access.h"
#include "cluster/etcd_client.h"
#include "cluster/keys.h"
#include "config/conf_files.h"
#include "config/config.h"
#include "config/mapping_audit.h"
#include "httpserver/server.h"
#include "oaapi/api.h"
#include "oaapi/loggers.h"
#include "zenthra/qorv_lenel_helper.h"
#include "zenthra/zenthra.h"

namespace check {
namespace {

// The report of one section: one line per check, and the tally.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}

  void Ok(std::string_view text) { Line("OK", text); }
  void Info(std::string_view text) { Line("INFO", text); }
  void Skip(std::string_view text) { Line("SKIP", text); }
  // Counted apart from failures: a section with warnings alone still ends in "ready to start", so
  // use this for what a daemon can run with.
  void Warn(std::string_view text) {
    ++warnings_;
    Line("WARN", text);
  }
  // A single failure turns the section's result to "to mend before starting" and, through CheckOne
  // or CheckDirectory, the return value to 1.
  void Fail(std::string_view text) {
    ++failures_;
    Line("FAIL", text);
  }

  int failures() const { return failures_; }
  int warnings() const { return warnings_; }

 private:
  // The status is padded to six columns, so that the texts line up: "OK" is followed by four
  // spaces, "FAIL" by two. CheckDirectory writes one such line by hand and must keep the same
  // width.
  void Line(std::string_view status, std::string_view text) {
    out_ << fmt::format("{:<6}{}\n", status, text);
  }

  // A reference, so the stream must outlive the report; the sections' headings and results go to
  // the same stream directly, in between these lines.
  std::ostream& out_;
  int failures_ = 0;
  int warnings_ = 0;
};

// Zero takes the plural: "0 hosts" style, with "1" alone singular. The words may carry their verb,
// as in "row has" and "rows have", so that the sentence around them agrees.
std::string Plural(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// "2", "2 and 5", "2, 5 and 9".
std::string LineList(const std::vector<std::size_t>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The separator goes before an element and depends on whether that element is the last. For 2,
    // 5 and 9: nothing before 2, ", " before 5, " and " before 9.
    if (i > 0) out += i + 1 == lines.size() ? " and " : ", ";
    out += std::to_string(lines[i]);
  }
  return out;
}

std::string LinesWord(const std::vector<std::size_t>& lines) {
  return (lines.size() == 1 ? "line " : "lines ") + LineList(lines);
}

// What a mapping file is, for the report.
struct MappingKind {
  const char* file;    // "device file"
  const char* key;     // "DevicesUrl"
  const char* thing;   // "device"
  const char* things;  // "devices"
};
// These two objects are told apart by address in CheckMappingFile, so pass them by reference and
// never a copy: a copied device kind would have its rows judged by the event level rule.
constexpr MappingKind kDeviceKind{"device file", "DevicesUrl", "device", "devices"};
constexpr MappingKind kEventKind{"event-type file", "AlarmsUrl", "event type", "event types"};

// "device file /etc/x.tsv", or the setting as written when it names no file.
std::string FileName(const MappingKind& kind, const std::string& location) {
  // A location without a path still has to be recognisable in the report, so the setting's key and
  // its text as written stand in for the path.
  auto path = config::LocationPath(location);
  if (path) return fmt::format("{} {}", kind.file, *path);
  return fmt::format("{} ({} \"{}\")", kind.file, kind.key, location);
}

// The skipped lines in one line of the report: consecutive lines with the
// same number of fields become a range.
std::string IncorrectList(const std::vector<config::IncorrectRow>& rows) {
  std::vector<std::string> parts;
  // One round makes one part of the list: j runs to the last row of the range that begins at i,
  // and the next round starts after it. An empty input gives an empty text.
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i;
    while (j + 1 < rows.size() && rows[j + 1].line == rows[j].line + 1 &&
           rows[j + 1].fields == rows[i].fields && !rows[i].spaces_for_tabs &&
           !rows[j + 1].spaces_for_tabs) {
      ++j;
    }
    std::string where = i == j ? fmt::format("line {}", rows[i].line)
                               : fmt::format("lines {}-{}", rows[i].line, rows[j].line);
    std::string what = Plural(rows[i].fields, "field", "fields");
    if (rows[i].spaces_for_tabs) what += ", separated by spaces rather than a TAB?";
    parts.push_back(fmt::format("{} ({})", where, what));
    i = j + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? ", " : "") + parts[i];
  return out;
}

// Loads a mapping file the way the daemon does and says what the daemon
// would make of it. Nothing when it does not load.
std::optional<config::MappingAudit> CheckMappingFile(const MappingKind& kind,
                                                     const std::string& location, Report& r) {
  const std::string name = FileName(kind, location);
  auto audit = config::AuditMappingFile(location);
  if (!audit) {
    r.Fail(fmt::format("{} does not load: {}", name, audit.error().message()));
    return std::nullopt;
  }
  // A row is bridged only once its third column is filled in: a file of
  // the listing's rows alone loads, and the daemon would bridge nothing.
  const std::size_t unmapped = audit->incorrect.size();
  // A file that loads but maps nothing is a failure, yet its audit is still returned below, so
  // OnGuard's ids are still listed against it. An empty result is kept for files that do not load.
  if (audit->rows.empty()) {
    r.Fail(fmt::format("{} maps no row: nothing would be bridged{}", name,
                       unmapped == 0 ? std::string()
                                     : fmt::format(" ({} no third column)",
                                                   Plural(unmapped, "row has", "rows have"))));
  } else if (unmapped > 0) {
    r.Ok(fmt::format("{} loads: {}, {} unmapped (no third column)", name,
                     Plural(audit->rows.size(), "mapped row", "mapped rows"),
                     Plural(unmapped, "row", "rows")));
  } else {
    r.Ok(
        fmt::format("{} loads: {}", name, Plural(audit->rows.size(), "mapped row", "mapped rows")));
  }
  // Comes in addition to the line above, whichever it was: that one gives the count, this one
  // tells where the short lines are.
  if (!audit->incorrect.empty()) {
    r.Warn(fmt::format("{}: {} fewer than three fields, skipped as the daemon skips them: {}", name,
                       Plural(audit->incorrect.size(), "line has", "lines have"),
                       IncorrectList(audit->incorrect)));
  }
  for (const config::DuplicateId& d : audit->duplicates) {
    std::string value;
    // The duplicate names its winner by line number, so the value that takes effect is looked up
    // among the rows; it stays empty if no row has that line.
    for (const config::MappingRow& row : audit->rows) {
      if (row.line == d.winner) value = row.target;
    }
    r.Warn(fmt::format(
        "{}: {} {} is given on {}: line {} wins with \"{}\" (a later row replaces an earlier one)",
        name, kind.thing, d.id, LinesWord(d.lines), d.winner, value));
  }
  for (const config::MappingRow& row : audit->rows) {
    // The third column means different things for the two kinds: a camera id that may be any text
    // but empty, or a level out of a fixed pair. Both findings are warnings, as the events still
    // go out.
    if (&kind == &kDeviceKind) {
      if (row.target.empty()) {
        r.Warn(fmt::format(
            "{} line {}: device {} has no Zenthra camera id (third column empty): its events "
            "go out without a camera",
            name, row.line, row.id));
      }
    } else if (row.target != "INFO" && row.target != "ALERT") {
      // The comparison is exact, so "info" or "Alert" is warned about too, and so is an empty
      // level.
      r.Warn(fmt::format(
          "{} line {}: event type {} has the level \"{}\", neither INFO nor ALERT: its events go "
          "out without a level",
          name, row.line, row.id, row.target));
    }
  }
  return std::move(*audit);
}

// The file's ids against OnGuard's: ids OnGuard does not have fail (their
// rows never match an event, most likely a typing error); OnGuard's ids
// that no row maps are counted.
void CompareWithCatalogue(const MappingKind& kind, const std::string& location,
                          const config::MappingAudit& audit, const std::vector<std::string>& known,
                          std::size_t examples, Report& r) {
  const std::string name = FileName(kind, location);
  // The set serves for quick look-ups and counts an id once even if the list repeats it; the
  // vector is still needed below for OnGuard's own order.
  const std::set<std::string> onguard(known.begin(), known.end());
  std::map<std::string, std::vector<std::size_t>> unknown;  // id -> its lines
  std::vector<std::string> unknown_order;
  std::set<std::string> mapped;
  for (const config::MappingRow& row : audit.rows) {
    mapped.insert(row.id);
    if (onguard.count(row.id) != 0) continue;
    auto [it, fresh] = unknown.try_emplace(row.id);
    if (fresh) unknown_order.push_back(row.id);
    it->second.push_back(row.line);
  }
  for (const std::string& id : unknown_order) {
    // One failure per id, however many rows name it, so the fault count tells how many ids need
    // correcting and not how many lines.
    r.Fail(fmt::format("{} {}: OnGuard has no {} {}: the row never matches an event", name,
                       LinesWord(unknown[id]), kind.thing, id));
  }
  if (unknown.empty()) {
    r.Ok(fmt::format("{}: every {} it maps is one of OnGuard's {}", name, kind.thing,
                     Plural(onguard.size(), kind.thing, kind.things)));
  }
  std::vector<std::string> unmapped;
  for (const std::string& id : known) {
    if (mapped.count(id) == 0) unmapped.push_back(id);
  }
  // The other direction is information only: leaving some of OnGuard's ids unmapped may be
  // intended, and does not stop a daemon.
  if (unmapped.empty()) return;
  std::string list;
  // Limits the list for large sites: with 12 unmapped ids and 5 examples, five ids are written and
  // then "... (7 more)".
  for (std::size_t i = 0; i < unmapped.size() && i < examples; ++i) {
    list += (i > 0 ? ", " : "") + unmapped[i];
  }
  if (unmapped.size() > examples)
    list += fmt::format(", ... ({} more)", unmapped.size() - examples);
  r.Info(fmt::format("OnGuard has {} that no row of the {} maps: {}",
                     Plural(unmapped.size(), kind.thing, kind.things), kind.file, list));
}

// Gives the check its own patience: connect_limit applies to connecting and again to the TLS
// handshake, answer_limit to the request. Fields not set here keep the client's defaults.
oaapi::Timings OpenAccessTimings(const Options& o) {
  oaapi::Timings t;
  t.http_connect_timeout = o.connect_limit;
  t.http_tls_timeout = o.connect_limit;
  t.http_timeout = o.answer_limit;
  return t;
}

// The same two limits as for OnGuard, so that one pair of options bounds the waits on both
// systems.
zenthra::Timings ZenthraTimings(const Options& o) {
  zenthra::Timings t;
  t.thrift_connect_timeout = o.connect_limit;
  t.thrift_reply_timeout = o.answer_limit;
  return t;
}

// Logs in as the daemon does when it has no session, and compares the
// mapping files with OnGuard's catalogue.
void CheckOnGuard(const config::Config& cfg, const Options& o,
                  const std::optional<config::MappingAudit>& devices,
                  const std::optional<config::MappingAudit>& events, Report& r) {
  // The address and the user name are added only when the configuration has them, so that the line
  // never shows an empty pair of quotes.
  std::string who = "OnGuard log-in";
  if (!cfg.LnlUrl.empty()) who += " at " + cfg.LnlUrl;
  if (cfg.Credentials && !cfg.Credentials->Name.empty()) {
    who += fmt::format(" as \"{}\"", cfg.Credentials->Name);
  }
  oaapi::LoginResult logged =
      oaapi::Login(cfg, oaapi::QuietLogger(), nullptr, 0, OpenAccessTimings(o));
  // Without a session neither catalogue can be fetched, so the comparison is reported as skipped
  // rather than left out silently. A failed log-in may still hand back a client, which has to be
  // destroyed here since the end of the function is not reached.
  if (logged.error) {
    r.Fail(fmt::format("{} fails: {}", who, logged.error->message()));
    r.Skip("the mapping files against OnGuard's devices and event types: no log-in");
    if (logged.api) logged.api->Destroy();
    return;
  }
  r.Ok(fmt::format("{} works", who));
  const std::shared_ptr<oaapi::OAApi>& api = logged.api;
  // Empty when the device file did not load; that was reported already, and OnGuard is then not
  // asked for a list nobody would compare.
  if (devices) {
    auto list = api->GetAllDevices();
    if (!list) {
      r.Fail(fmt::format("OnGuard's device list: {}", list.error().message()));
    } else {
      std::vector<std::string> ids;
      for (const types::LnlObj& d : *list) ids.push_back(d.Id);
      CompareWithCatalogue(kDeviceKind, cfg.DevicesUrl, *devices, ids, o.unmapped_examples, r);
    }
  }
  if (events) {
    // Independent of the devices: a device list that could not be fetched does not keep the event
    // types from being compared.
    auto list = api->GetAllEventTypes();
    if (!list) {
      r.Fail(fmt::format("OnGuard's event type list: {}", list.error().message()));
    } else {
      std::vector<std::string> ids;
      for (const types::LnlEventType& e : *list) ids.push_back(e.Id);
      CompareWithCatalogue(kEventKind, cfg.AlarmsUrl, *events, ids, o.unmapped_examples, r);
    }
  }
  // The client has no log-out: the session ends when OnGuard lets it
  // expire, as after `-cmd login`.
  api->Destroy();
}

// The publisher and the helper are judged separately, so a publisher that does not answer still
// leaves the helper tested. Within the helper's part, a failure ends the function, as the query
// needs the connection.
void CheckZenthra(const config::Config& cfg, const Options& o, Report& r) {
  const zenthra::Timings timings = ZenthraTimings(o);
  if (auto st = zenthra::ProbeZenthra(cfg.ZenthraUrl, timings); !st) {
    r.Fail(fmt::format("Zenthra publisher \"{}\" (ZenthraUrl) does not answer: {}", cfg.ZenthraUrl,
                       st.error().message()));
  } else {
    // A search for "grpc" that may match at position 0 alone, that is, a test of the prefix. It
    // chooses the wording of the report and has no part in the probe.
    const bool grpc = cfg.ZenthraUrl.rfind("grpc", 0) == 0;
    r.Ok(fmt::format("Zenthra publisher {} answers ({}; nothing is published)", cfg.ZenthraUrl,
                     grpc ? "the gRPC channel is ready" : "a TCP connection"));
  }

  const std::string address = zenthra::HelperAddress(o.helper_host, o.helper_port);
  // Added to the helper's failure lines to show where the address comes from: the variable if one
  // is named in the options, else the default. Without a name it is empty and the lines end at the
  // error.
  const std::string where =
      o.helper_address_env.empty()
          ? std::string()
          : fmt::format(
                " (the daemon's helper address: {} when set, else {})", o.helper_address_env,
                zenthra::HelperAddress(zenthra::kDefaultHelperHost, zenthra::kDefaultHelperPort));
  auto helper = zenthra::NewQorvLenelHelper(address, timings);
  if (!helper) {
    r.Fail(fmt::format("de-duplication helper {} does not answer: {}{}", address,
                       helper.error().message(), where));
    return;
  }
  // A question about no ids: the helper answers without looking anything up.
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  // Making the helper object does not show that queries are served, so one is sent. Its answer is
  // kept while the helper is destroyed, so that both outcomes below leave nothing open.
  auto answer = (*helper)->GetPresentExternalIDs(now_ms, {});
  (*helper)->Destroy();
  if (!answer) {
    r.Fail(fmt::format("de-duplication helper {} does not answer a query: {}{}", address,
                       answer.error().message(), where));
    return;
  }
  r.Ok(fmt::format("de-duplication helper {} answers", address));
}

// The error number is a parameter so that callers fix its value before any formatting here can
// change errno.
std::string Errno(const char* op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Which process holds the store's lock, if one does; the lock file is only
// asked, never locked or written.
std::optional<pid_t> LockHolder(const std::string& dir) {
  const std::string lock = dir + "/LOCK";
  // A lock file that is missing or cannot be opened counts as no holder. Closing a descriptor
  // drops the fcntl locks its own process has on that file, so this must not run in a process that
  // has the store open.
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct flock fl {};
  // Asks whether a write lock would be refused, which a read lock or a write lock of another
  // process both cause. The start and length left at zero mean the whole file. Locks of the
  // calling process are not reported.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  std::optional<pid_t> holder;
  // The kernel overwrites fl with the lock in the way, or sets F_UNLCK when there is none. A
  // failed query is treated as no holder.
  if (::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) holder = fl.l_pid;
  ::close(fd);
  return holder;
}

// The state directory by the daemon's rule, never made here: an existing
// one is written with a probe file of the check's own and must not be held
// by another process; existing or not, the account the units run as must
// be able to open it, or to make it as the daemon does.
void CheckStateDirectory(const config::Config& cfg, const Options& o, Report& r) {
  // The path comes from the daemon's own rule, so that the check looks at the directory the daemon
  // will use; a StateUrl that gives no path ends this section.
  auto dir = config::StateDirectory(cfg.StateUrl);
  if (!dir) {
    r.Fail(
        fmt::format("state directory (StateUrl \"{}\"): {}", cfg.StateUrl, dir.error().message()));
    return;
  }
  const std::string& path = *dir;
  const std::string name = fmt::format("state directory {}", path);
  std::optional<Account> account = LookUpAccount(o.service_user);
  if (!account) {
    // After this the account always has a value, which the two judgements below rely on.
    account = ProcessAccount();
    r.Info(fmt::format(
        "no account {} on this host (the units' User=): the state directory is judged for {}, "
        "who runs this check",
        o.service_user, account->name));
  }
  struct stat st {};
  // A missing directory is the normal case before a first start and is judged by who could make
  // it. Other errors, such as a parent that may not be searched, fail, as nothing can be said
  // about the directory.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      r.Fail(fmt::format("{}: {}", name, Errno("stat", path, errno)));
      return;
    }
    const StateAccess access = JudgeStateAccess(path, *account, o.units_state_root);
    // Both ways of the directory coming into being are good, by the daemon itself or by its unit;
    // other verdicts fail. Each branch returns, so the code below can count on the path existing.
    switch (access.verdict) {
      case StateAccess::Verdict::kMakes:
      case StateAccess::Verdict::kUnitMakes: r.Ok(fmt::format("{}: {}", name, access.text)); return;
      default: r.Fail(fmt::format("{}: {}", name, access.text)); return;
    }
  }
  // stat follows symbolic links, so a link to a directory passes and a link to a file does not.
  if (!S_ISDIR(st.st_mode)) {
    r.Fail(fmt::format("{} is not a directory", name));
    return;
  }
  // Tests the group's and others' bits: 0750 leaves 0050 and is warned about, 0700 leaves nothing.
  // The check goes on, since the mode alone does not keep a daemon from starting.
  if ((st.st_mode & 0077) != 0) {
    r.Warn(fmt::format(
        "{} is open to group or others (mode {:04o}): the daemon makes it 0700 when it starts",
        name, st.st_mode & 07777));
  }

  // The probe's name is none the store uses.
  const std::string probe = fmt::format("{}/.onguard-bridge-check-{}", path, ::getpid());
  // O_EXCL makes the open fail if the name exists, so that no file of someone else is overwritten
  // and then unlinked below. The process id keeps two checks that run at once on a host apart.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    r.Fail(fmt::format("{} cannot be written: {}", name, Errno("open", probe, errno)));
    return;
  }
  constexpr std::string_view kProbe = "onguard-bridge check\n";
  // A short write counts as a failure, and fsync brings out errors that a write into the cache
  // alone would not show, such as a device that fails later.
  const bool written =
      ::write(fd, kProbe.data(), kProbe.size()) == static_cast<ssize_t>(kProbe.size()) &&
      ::fsync(fd) == 0;
  // Saved at once, because close and unlink may change errno before the message is made. They run
  // whether or not the write worked, so the probe is not left behind.
  const int write_err = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  if (!written) {
    r.Fail(fmt::format("{} cannot be written: {}", name, Errno("write", probe, write_err)));
    return;
  }
  // Asked only after the write worked; a directory can be perfectly writable and still unusable
  // while another process holds its store.
  if (auto holder = LockHolder(path)) {
    r.Fail(fmt::format(
        "{} is in use by process {} (a running daemon?): a daemon of this configuration cannot "
        "open it until that process lets go",
        name, *holder));
    return;
  }
  // The probe file showed what the account running this check may do, which may be root. The
  // units' account can have fewer rights, so it is judged separately, and here nothing but kOpens
  // will do because the directory exists.
  const StateAccess access = JudgeStateAccess(path, *account, o.units_state_root);
  if (access.verdict != StateAccess::Verdict::kOpens) {
    r.Fail(fmt::format("{} can be written, but {}", name, access.text));
    return;
  }
  r.Ok(fmt::format("{} can be written; {}", name, access.text));
}

// Opens and closes the file without reading it: this tests the path and the permission of the
// account running the check, not the contents.
base::Status Readable(std::string_view what, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
  ::close(fd);
  return base::Ok();
}

// The acknowledge endpoint's address, bound as the daemon binds it and
// closed at once, and its TLS files read as the daemon reads them.
void CheckAcknowledge(const config::Config& cfg, Report& r) {
  // kFailAtStart is asked for because the result is taken from Start's status straight away; the
  // check has no time to wait for a port to come free.
  httpserver::Options options;
  options.address = cfg.AckAddress;
  options.bind_policy = httpserver::BindPolicy::kFailAtStart;
  {
    // For a moment the server really listens, so it needs a handler: a request that arrives then
    // gets a 503 and acknowledges nothing. The block ends the server's life before the TLS files
    // are looked at.
    httpserver::Server server(options,
                              [](const httpserver::Request&) {
                                httpserver::Response unavailable;
                                unavailable.status = 503;
                                return httpserver::Answer::Now(std::move(unavailable));
                              },
                              {});
    // The status is kept and the server closed before reporting, so that the port is given back on
    // either outcome. A port that is already taken, even by this configuration's own running
    // daemon, shows up as a failure here.
    base::Status bound = server.Start();
    server.Close();
    if (!bound) {
      r.Fail(fmt::format("acknowledge address {} (AckAddress) cannot be bound: {}", cfg.AckAddress,
                         bound.error().message()));
    } else {
      r.Ok(fmt::format("acknowledge address {} can be bound", cfg.AckAddress));
    }
  }
  if (!cfg.AckTlsCertFile.empty()) {
    httpserver::TlsFiles files{cfg.AckTlsCertFile, cfg.AckTlsKeyFile, cfg.AckTlsClientCaFile};
    // Each step runs only while the earlier ones succeeded, so the report names the first file at
    // fault. A client CA is optional and is tried only when configured.
    base::Status readable = Readable("TLS certificate", files.cert_file);
    if (readable) readable = Readable("TLS key", files.key_file);
    if (readable && !files.client_ca_file.empty()) {
      readable = Readable("TLS client CA", files.client_ca_file);
    }
    if (readable) {
      // Opening the files proved no more than access; loading them also finds contents that cannot
      // be used. It comes last, so that a missing file is reported by its own name first.
      auto tls = httpserver::LoadTls(files);
      if (!tls) readable = base::Fail(tls.error());
    }
    if (!readable) {
      r.Fail(fmt::format("acknowledge endpoint's TLS files: {}", readable.error().message()));
    } else {
      r.Ok(fmt::format("acknowledge endpoint's TLS files can be read (certificate, key{})",
                       files.client_ca_file.empty() ? "" : ", client CA"));
    }
  } else if (cfg.AckAllowFrom.empty() && cfg.AckToken.empty()) {
    // Reached only when there is no certificate, no address list and no token; any one of the
    // three silences it. It stays a warning, because the endpoint works without them.
    r.Warn(
        "the acknowledge endpoint lets anyone who reaches its port acknowledge alarms, over plain "
        "HTTP: set AckAllowFrom, AckToken or the AckTls files");
  }
}

// Where an acknowledge endpoint listens, as the endpoint binds its address:
// an empty host or "::" is every interface of both kinds (an IPv6 socket
// that takes IPv4 too), "0.0.0.0" every IPv4 interface, an IP address that
// one, and a name what it resolves to.
struct Listener {
  enum class Kind { kEverywhere, kEveryIpv4, kAddress, kName, kUnreadable };
  // The starting kind, so that an address that does not parse can be returned as it stands and
  // SamePort never matches it.
  Kind kind = Kind::kUnreadable;
  base::IpAddress address;  // kAddress
  std::string name;         // kName
  std::uint16_t port = 0;
};

Listener ListenerOf(const std::string& written) {
  Listener l;
  auto where = base::ParseHostPort(written);
  if (!where) return l;  // the bind check reports it
  l.port = where->port;
  // The written form ":3333" has an empty host and port 3333, and so becomes kEverywhere.
  if (where->host.empty()) {
    l.kind = Listener::Kind::kEverywhere;
    return l;
  }
  // Whatever is not an IP address is taken for a name, "localhost" for instance, and is kept as
  // text without being looked up.
  auto ip = base::ParseIpAddress(where->host);
  if (!ip) {
    l.kind = Listener::Kind::kName;
    l.name = where->host;
    return l;
  }
  const bool unspecified = std::all_of(ip->bytes.begin() + (ip->v4 ? 12 : 0), ip->bytes.end(),
                                       [](std::uint8_t b) { return b == 0; });
  if (unspecified) {
    l.kind = ip->v4 ? Listener::Kind::kEveryIpv4 : Listener::Kind::kEverywhere;
  } else {
    l.kind = Listener::Kind::kAddress;
    l.address = *ip;
  }
  return l;
}

// Whether two endpoints would want the same port, so that only one of
// them can hold it at a time. Port 0 is a free port of each one's own. A
// name is compared with names only, as it is not resolved here; with a
// wildcard it may clash whatever it resolves to.
bool SamePort(const Listener& a, const Listener& b) {
  using Kind = Listener::Kind;
  if (a.kind == Kind::kUnreadable || b.kind == Kind::kUnreadable) return false;
  // Comparing a's port with zero is enough: if only b's were zero, the two would differ and the
  // second test would answer.
  if (a.port == 0 || a.port != b.port) return false;
  if (a.kind == Kind::kEverywhere || b.kind == Kind::kEverywhere) return true;
  if (a.kind == Kind::kName || b.kind == Kind::kName) {
    // Host names are equal whatever their case, so "Gate:3333" and "gate:3333" clash. A name
    // against a single address falls to the next line and gives false, as the two cannot be
    // compared without resolving.
    if (a.kind == Kind::kName && b.kind == Kind::kName) return base::EqualsNoCase(a.name, b.name);
    return a.kind == Kind::kEveryIpv4 || b.kind == Kind::kEveryIpv4;
  }
  // IPv4 every-interface against an IPv4 address (or itself); an IPv6
  // address is another family's port.
  if (a.kind == Kind::kEveryIpv4) return b.kind == Kind::kEveryIpv4 || b.address.v4;
  if (b.kind == Kind::kEveryIpv4) return a.address.v4;
  return a.address == b.address;
}

std::string SectionName(const std::string& location) {
  auto path = config::LocationPath(location);
  return path ? *path : location;
}

// The verdict depends on failures alone. Two warnings and no failure give "Result: ready to start
// (2 warnings)"; one failure gives "Result: 1 fault to mend before starting".
void WriteResult(const Outcome& o, std::ostream& out) {
  const std::string warnings =
      o.warnings == 0 ? std::string()
                      : fmt::format(" ({})", Plural(o.warnings, "warning", "warnings"));
  if (o.failures == 0) {
    out << "Result: ready to start" << warnings << "\n";
  } else {
    out << fmt::format("Result: {} to mend before starting{}\n",
                       Plural(o.failures, "fault", "faults"), warnings);
  }
}

}  // namespace

// When the file does not load, the section has that one failure and the outcome's config stays
// empty, which tells CheckDirectory that there is nothing to compare.
Outcome CheckConfiguration(const std::string& location, const Options& options, std::ostream& out) {
  out << "Configuration " << SectionName(location) << "\n";
  Report r(out);
  Outcome outcome;
  config::SecretForms forms;
  auto cfg = config::LoadConfig(location, options.password_key, &forms);
  if (!cfg) {
    r.Fail(fmt::format("the configuration does not load: {}", cfg.error().message()));
  } else {
    r.Ok("the configuration loads");
    if (const std::string read = config::SecretFormsText(forms); !read.empty()) r.Info(read);
    // The audits are kept for CheckOnGuard, so both files must be read before it is called. Their
    // findings are printed even when OnGuard cannot be reached.
    const auto devices = CheckMappingFile(kDeviceKind, cfg->DevicesUrl, r);
    const auto events = CheckMappingFile(kEventKind, cfg->AlarmsUrl, r);
    CheckOnGuard(*cfg, options, devices, events, r);
    CheckZenthra(*cfg, options, r);
    if (options.cluster_mode) {
      r.Info(
          "state directory: not used in cluster mode, the state is kept in etcd (a state found in "
          "StateUrl is imported at the site's first claim)");
    } else {
      CheckStateDirectory(*cfg, options, r);
    }
    CheckAcknowledge(*cfg, r);
    // Moved out last, because the sections above all read from it. It is handed over even when
    // some of them failed.
    outcome.config = std::move(*cfg);
  }
  outcome.failures = r.failures();
  outcome.warnings = r.warnings();
  WriteResult(outcome, out);
  // Makes a finished section visible before a following one starts waiting on the network.
  out << std::flush;
  return outcome;
}

// Turns the outcome into 0 for no failures and 1 otherwise; warnings do not change it.
int CheckOne(const std::string& location, const Options& options, std::ostream& out) {
  return CheckConfiguration(location, options, out).failures == 0 ? 0 : 1;
}

int CheckDirectory(const std::string& dir, const Options& options, std::ostream& out) {
  const std::vector<std::string> files = config::FindConfFiles(dir);
  if (files.empty()) {
    // Nothing to run is itself a fault. There is no section and no Report yet, so the line is
    // written directly, with the status padded as a Report would.
    out << fmt::format(
        "FAIL  no configuration below {} (a file whose name ends in .json): directory mode would "
        "run no daemon\n",
        dir);
    return 1;
  }
  // Decides the final result, in place of a Report's tally, so whatever counts as a fault of a
  // configuration has to end up here, once.
  std::vector<std::string> failed;
  // What only one daemon can have at a time, and who names it.
  std::map<std::string, std::vector<std::string>> state_dirs, ack_addresses;
  // The map sorts its keys; this keeps the order of the files, and as an address is added only
  // when first met, it holds no text twice.
  std::vector<std::string> ack_order;  // the addresses in the order first named
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out << "\n";
    const Outcome o = CheckConfiguration(config::FileLocation(files[i]), options, out);
    if (o.failures > 0) failed.push_back(files[i]);
    // Comes after the failure is noted. A configuration that loaded but has faults still takes
    // part in the comparisons, since its clashes will remain once those are mended.
    if (!o.config) continue;
    // A state directory that cannot be worked out was already failed in its own section. In
    // cluster mode the state is in etcd, so a shared StateUrl is no clash.
    if (auto state = config::StateDirectory(o.config->StateUrl); state && !options.cluster_mode) {
      // Different spellings must meet under one key: "/srv/a/../b" and "/srv/b" both become
      // "/srv/b". This works on the text alone and does not follow symbolic links.
      state_dirs[std::filesystem::path(*state).lexically_normal().string()].push_back(files[i]);
    }
    // The look-up makes an empty list for a new address, and that emptiness marks the first
    // naming; the test therefore has to come before the file is added.
    auto& naming = ack_addresses[o.config->AckAddress];
    if (naming.empty()) ack_order.push_back(o.config->AckAddress);
    naming.push_back(files[i]);
  }

  out << "\nDirectory " << dir << "\n";
  Report r(out);
  auto names = [](const std::vector<std::string>& list) {
    std::string s;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) s += i + 1 == list.size() ? " and " : ", ";
      s += list[i];
    }
    return s;
  };
  for (const auto& [state, confs] : state_dirs) {
    if (confs.size() < 2) continue;
    r.Fail(fmt::format("state directory {} is named by {}: only one of their daemons can run",
                       state, names(confs)));
    // A clash is nobody's fault in particular, so all the files that share the directory are
    // marked. The search keeps those that failed by themselves from being listed twice.
    for (const std::string& c : confs) {
      if (std::find(failed.begin(), failed.end(), c) == failed.end()) failed.push_back(c);
    }
  }
  for (const auto& [address, confs] : ack_addresses) {
    // With port 0 every daemon gets a free port of its own, so equal texts do not mean a shared
    // port.
    if (confs.size() < 2 || address.ends_with(":0")) continue;
    // Just a warning, unlike a shared state directory: the daemons can run, and the port goes from
    // one to another.
    r.Warn(fmt::format(
        "acknowledge address {} is named by {}: their daemons get the port one at a time", address,
        names(confs)));
  }
  // Addresses written differently that take the same port (":3333" and
  // "0.0.0.0:3333", or "127.0.0.1:3333" and ":3333").
  for (std::size_t i = 0; i < ack_order.size(); ++i) {
    for (std::size_t j = i + 1; j < ack_order.size(); ++j) {
      const std::string &a = ack_order[i], &b = ack_order[j];
      if (!SamePort(ListenerOf(a), ListenerOf(b))) continue;
      r.Warn(fmt::format(
          "acknowledge addresses {} ({}) and {} ({}) take the same port: their daemons get it one "
          "at a time",
          a, names(ack_addresses[a]), b, names(ack_addresses[b])));
    }
  }
  // Warnings about shared ports do not show here, so a directory with such a clash still returns
  // 0.
  if (failed.empty()) {
    out << fmt::format("Result: {}, all ready to start\n",
                       Plural(files.size(), "configuration", "configurations"));
    return 0;
  }
  out << fmt::format("Result: {}, {} with faults to mend: {}\n",
                     Plural(files.size(), "configuration", "configurations"), failed.size(),
                     names(failed));
  return 1;
}

// Reading comes first, then writing, as a user may have the right to one and not to the other. The
// outcome carries no configuration.
Outcome CheckCluster(const cluster::ClusterOptions& c, const Options& options, std::ostream& out) {
  std::string endpoints;
  for (const std::string& e : c.endpoints) endpoints += (endpoints.empty() ? "" : ", ") + e;
  out << fmt::format("Cluster {} (etcd {})\n", c.cluster, endpoints);
  Report r(out);
  Outcome outcome;
  cluster::EtcdOptions eo;
  eo.endpoints = c.endpoints;
  eo.ca_file = c.ca_file;
  eo.cert_file = c.cert_file;
  eo.key_file = c.key_file;
  eo.user = c.user;
  eo.password = c.password;
  // The options' limits take the place of the etcd client's own, so that an endpoint that does not
  // answer ends in a report within the patience asked for.
  eo.connect_limit = options.connect_limit;
  eo.request_limit = options.answer_limit;
  const cluster::Keys keys(c.cluster);
  auto client = cluster::EtcdClient::Connect(eo);
  if (!client) {
    r.Fail(fmt::format("etcd client: {}", client.error().message()));
  } else {
    // One read serves two ends: it shows that the prefix may be read, and its keys give the counts
    // and the registration below.
    auto range = (*client)->Get(keys.prefix(), true);
    if (!range) {
      r.Fail(fmt::format("etcd does not answer a read of {}: {}", keys.prefix(),
                         range.error().message()));
      // After a failed read the write is not tried, and whether the node is registered is not
      // reported either, because it is not known.
      r.Skip("the prefix can be written");
    } else {
      std::size_t hosts = 0, owners = 0, states = 0;
      bool registered = false;
      for (const cluster::KeyValue& kv : range->kvs) {
        // Below gives what follows the prefix in a key that lies under it, and nothing for other
        // keys; for a host key that rest is compared with the node's name.
        if (auto node = cluster::Keys::Below(kv.key, keys.HostsPrefix())) {
          ++hosts;
          // Once true it stays true, whatever hosts come after.
          registered = registered || *node == c.node;
        }
        // has_value adds 1 for a key under the prefix and 0 for another, so a key counts for the
        // group it belongs to.
        owners += cluster::Keys::Below(kv.key, keys.OwnersPrefix()).has_value();
        states += cluster::Keys::Below(kv.key, keys.StatesPrefix()).has_value();
      }
      r.Ok(fmt::format("etcd answers: {} can be read ({} hosts, {} owners, {} states)",
                       keys.prefix(), hosts, owners, states));
      const std::string probe = keys.Probe(c.node);
      // The deletion is tried only after a successful write. If it fails the key stays in etcd,
      // which is why that message names the key itself.
      auto put = (*client)->Put(probe, "onguard-bridge check");
      if (!put) {
        r.Fail(fmt::format("{} cannot be written: {}", keys.prefix(), put.error().message()));
      } else if (auto del = (*client)->Delete(probe); !del) {
        r.Fail(fmt::format("the probe key {} was written but cannot be deleted: {}", probe,
                           del.error().message()));
      } else {
        r.Ok(fmt::format("{} can be written: a probe key written and deleted", keys.prefix()));
      }
      // Information either way, since the check may be run before the bridge starts or beside it.
      // The answer comes from the read above, so it tells the state before the probe key was
      // written.
      r.Info(registered
                 ? fmt::format("node {} is registered: a bridge runs under this name", c.node)
                 : fmt::format("node {} is not registered: no bridge runs under this name now",
                               c.node));
    }
  }
  // Taken over before the result is written, as WriteResult reads the outcome and not the report.
  outcome.failures = r.failures();
  outcome.warnings = r.warnings();
  WriteResult(outcome, out);
  out << std::flush;
  return outcome;
}

}  // namespace check
