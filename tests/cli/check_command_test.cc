// The check command: the onguard-bridge binary run as a subprocess against
// the simulated OnGuard and Zenthra of this test process, one configuration
// per case, each with its exit status and the report line that names the
// fault.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/held_port.h"
#include "common/run_binary.h"
#include "common/temp_dir.h"
#include "config/password.h"
#include "onguard/onguard_sim.h"
#include "state/state_db.h"
#include "zenthra/zenthra_sim.h"

namespace {

using sim::OnGuardSim;
using test_support::RunResult;

// Sixteen bytes, 0 to 15, in hex. SetUp writes them to the key file for the binary and fills the
// same values into a key of its own, so the two must change together.
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f";
// The password in the form the configuration carries. SetUp derives the clear form from it, and
// Run looks for both in the output.
constexpr const char* kWrittenPassword = "c2EyvwF3IDZjr5B5f2Sg";

// A newline at the end of the text adds no empty last line, as getline finds nothing after it.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Compares whole lines, so a report line with a word more or less does not count as found.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using test_support::HeldPort;

// A port that nothing listens on: bound, then let go.
std::uint16_t HeldPortGone() { return HeldPort().port(); }

// Public: the cases of the table below arrange their faults on it.
class CheckCommand : public testing::Test {
 public:
  // The order matters: the clear password comes first because the simulated user needs it, and
  // both simulators start before conf_ is filled because their addresses go into it. A failed
  // ASSERT here ends SetUp, and gtest then leaves out the test body.
  void SetUp() override {
    key_file_ = dir_.Write("key", std::string(kKeyHex) + "\n");
    config::PasswordKey key;
    for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
    auto clear = config::DecipherPassword(kWrittenPassword, key);
    ASSERT_TRUE(clear);
    clear_password_ = *clear;

    ASSERT_TRUE(onguard_.Start());
    // The simulator gets the clear password while the configuration holds the written one, so the
    // log-in also depends on the binary reading the key file.
    onguard_.AddUser("installer", clear_password_, "id-1");
    // One panel, three readers and two event subtypes. The mapping files below name just reader
    // 001/002/000 and event type 004/012, which leaves the others for the tests of unmapped ids.
    onguard_.SetInstances("Lnl_Panel", {OnGuardSim::Panel(1, "Main panel")});
    onguard_.SetInstances("Lnl_Reader", {OnGuardSim::Reader(1, 2, "Front door"),
                                         OnGuardSim::Reader(1, 3, "Back door"),
                                         OnGuardSim::Reader(1, 4, "Side door")});
    onguard_.SetInstances(
        "Lnl_EventSubtypeDefinition",
        {OnGuardSim::EventSubtype(4, 12, "Granted"), OnGuardSim::EventSubtype(4, 13, "Denied")});
    auto ports = zenthra_.Start();
    ASSERT_TRUE(ports.has_value()) << ports.error().message();
    helper_address_ = zenthra_.HelperAddress();

    devices_ = "ID\tNAME\tZENTHRA CAMERA ID\n001/002/000\tFront door\tcam-1\n";
    events_ = "ID\tNAME\tZENTHRA LEVEL\n004/012\tGranted\tINFO\n";
    // In nlohmann's braces a list made up of pairs that start with a string becomes an object, and
    // other lists become arrays, so AckAllowFrom is an array of one. Port 0 in AckAddress lets the
    // system choose a free port.
    conf_ = {
        {"Credentials",
         {{"Name", "installer"}, {"Password", kWrittenPassword}, {"Directory_id", "id-1"}}},
        {"Version", "1.0"},
        {"LnlUrl", onguard_.BaseUrl()},
        {"LnlInsecure", true},
        {"ApplicationId", "app-1"},
        {"ZenthraUrl", zenthra_.ElogUrl()},
        {"DevicesUrl", "file:" + DevicesPath()},
        {"AlarmsUrl", "file:" + EventsPath()},
        {"StateUrl", "file:" + StatePath()},
        {"AckAddress", "127.0.0.1:0"},
        {"AckAllowFrom", {"127.0.0.1"}},
    };
  }

  std::string DevicesPath() const { return dir_.path() + "/devices.tsv"; }
  std::string EventsPath() const { return dir_.path() + "/events.tsv"; }
  // Two levels below the temporary directory, and SetUp makes neither of them, so a test decides
  // how much of the path exists before the check runs.
  std::string StatePath() const { return dir_.path() + "/state/site"; }

  // Writes the files and runs `-cmd check` with `args` (-conf file:<the
  // configuration> by default).
  RunResult Run(std::vector<std::string> args = {}) {
    // The files are written here and not in SetUp, so whatever a test changed in devices_, events_
    // or conf_ beforehand takes effect, and a second Run writes them afresh.
    dir_.Write("devices.tsv", devices_);
    dir_.Write("events.tsv", events_);
    conf_path_ = dir_.Write("site.json", conf_.dump(2));
    // Arguments given by the caller replace -conf altogether. site.json is written all the same,
    // but it lies beside the sites directory that the directory tests name, not in it.
    if (args.empty()) args = {"-conf", "file:" + conf_path_};
    args.insert(args.begin(), {"-cmd", "check"});
    std::map<std::string, std::string> env = {{"ONGUARD_BRIDGE_KEY_FILE", key_file_},
                                              {"ONGUARD_BRIDGE_HELPER_ADDRESS", helper_address_}};
    // Left unset when empty, as a variable set to an empty string is not the same as a missing
    // one.
    if (!service_user_.empty()) env["ONGUARD_BRIDGE_SERVICE_USER"] = service_user_;
    RunResult r = test_support::RunBinary(args, {.env = env});
    // Nothing secret, whatever the case.
    EXPECT_EQ(r.out.find(clear_password_), std::string::npos);
    // These are EXPECTs because gtest's ASSERT macros return without a value, which a function
    // returning RunResult cannot do.
    EXPECT_EQ(r.err.find(clear_password_), std::string::npos);
    EXPECT_EQ(r.out.find(kWrittenPassword), std::string::npos);
    // Nothing is published.
    EXPECT_EQ(zenthra_.Elog().CallCount(), 0u);
    // The simulators live as long as the test, so after a second Run the count covers both runs.
    EXPECT_EQ(zenthra_.Gateway().CallCount(), 0u);
    return r;
  }

  // Declared first and so destroyed last, after the simulators and the held port.
  TempDir dir_;
  OnGuardSim onguard_;
  sim::ZenthraSim zenthra_;
  std::string key_file_, clear_password_, helper_address_, conf_path_;
  std::string service_user_;  // the units' account check judges for; empty: its default
  std::string devices_, events_;
  nlohmann::json conf_;
  std::unique_ptr<HeldPort> held_;  // a port the test holds while the check runs
};

// One configuration with one fault (or none): the exit status and the line
// of the report that names it.
struct CheckCase {
  // Becomes part of the gtest name, so it must be unique within the table and made of letters,
  // digits and underscores.
  const char* name;
  // Puts the fault in place; returns the line the report must hold.
  std::function<std::string(CheckCommand&)> arrange;
  // In the table below a FAIL line goes with status 1, while OK and WARN lines go with 0: a
  // warning alone does not fail the check.
  int status;
};

// Joins the fixture to one row of the table. Each row is a test of its own, with new simulators
// and a new directory, so the change one row makes does not reach the next.
class CheckCases : public CheckCommand, public testing::WithParamInterface<CheckCase> {};

TEST_P(CheckCases, StatusAndTheLineThatNamesTheFault) {
  // Must come after SetUp, whose values it alters, and before Run, which writes them out. The
  // expected line is built here too, as it holds paths and ports known only at run time.
  const std::string line = GetParam().arrange(*this);
  RunResult r = Run();
  EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
  EXPECT_TRUE(HasLine(Lines(r.out), line)) << "no line\n  " << line << "\nin\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, CheckCases,
    testing::Values(
        CheckCase{"AllGood", [](CheckCommand&) { return std::string("Result: ready to start"); },
                  0},
        CheckCase{"UnknownDevice",
                  [](CheckCommand& t) {
                    // A well-formed id that SetUp gave the simulator no reader for. The row has
                    // all three fields, so the catalogue comparison is what refuses it.
                    t.devices_ += "009/001/000\tNowhere\tcam-9\n";
                    return "FAIL  device file " + t.DevicesPath() +
                           " line 3: OnGuard has no device 009/001/000: the row never matches an "
                           "event";
                  },
                  1},
        CheckCase{"EventTypeOnGuardDoesNotHave",
                  [](CheckCommand& t) {
                    // Device type 4 exists with subtypes 12 and 13 only, so 004/099 is well formed
                    // but unknown.
                    t.events_ += "004/099\tMade up\tALERT\n";
                    return "FAIL  event-type file " + t.EventsPath() +
                           " line 3: OnGuard has no event type 004/099: the row never matches an "
                           "event";
                  },
                  1},
        CheckCase{"LinesWithFewerThanThreeFields",
                  [](CheckCommand& t) {
                    t.devices_ +=
                        "001/003/000 Back door cam-2\n001/004/000\tSide door\n001/000/000\tMain "
                        "panel\n";
                    return "WARN  device file " + t.DevicesPath() +
                           ": 3 lines have fewer than three fields, skipped as the daemon skips "
                           "them: line 3 (1 field, separated by spaces rather than a TAB?), lines "
                           "4-5 (2 fields)";
                  },
                  0},
        // The listing as written, its third column not yet filled in.
        CheckCase{"DeviceFileMapsNoRow",
                  [](CheckCommand& t) {
                    // Assigned, not appended, so the mapped row of SetUp is gone. Both rows that
                    // remain stop after the name, which gives the "2 rows" in the report.
                    t.devices_ =
                        "ID\tNAME\tZENTHRA CAMERA ID\n001/002/000\tFront door\n"
                        "001/003/000\tBack door\n";
                    return "FAIL  device file " + t.DevicesPath() +
                           " maps no row: nothing would be bridged (2 rows have no third column)";
                  },
                  1},
        CheckCase{"EventTypeFileMapsNoRow",
                  [](CheckCommand& t) {
                    // A header and no rows, so the report has no count of rows without a third
                    // column, unlike the device case above.
                    t.events_ = "ID\tNAME\tZENTHRA LEVEL\n";
                    return "FAIL  event-type file " + t.EventsPath() +
                           " maps no row: nothing would be bridged";
                  },
                  1},
        CheckCase{"SomeRowsUnmapped",
                  [](CheckCommand& t) {
                    t.devices_ += "001/003/000\tBack door\n001/004/000\tSide door\n";
                    return "OK    device file " + t.DevicesPath() +
                           " loads: 1 mapped row, 2 rows unmapped (no third column)";
                  },
                  0},
        CheckCase{"MisplacedQuote",
                  [](CheckCommand& t) {
                    // Columns count from 1: the id takes 1 to 11, the TAB 12, "Door" and its space
                    // 13 to 17, so the first quote is at column 18.
                    t.devices_ += "001/003/000\tDoor \"B\"\tcam-2\n";
                    return "FAIL  device file " + t.DevicesPath() +
                           " does not load: parse error on line 3, column 18: bare \" in "
                           "non-quoted field";
                  },
                  1},
        CheckCase{"IdGivenTwice",
                  [](CheckCommand& t) {
                    t.devices_ += "001/003/000\tBack door\tcam-2\n001/002/000\tFront\tcam-3\n";
                    return "WARN  device file " + t.DevicesPath() +
                           ": device 001/002/000 is given on lines 2 and 4: line 4 wins with "
                           "\"cam-3\" (a later row replaces an earlier one)";
                  },
                  0},
        CheckCase{"ZenthraUnreachable",
                  [](CheckCommand& t) {
                    // The port was bound and released a moment ago, so a connection to it is
                    // refused at once instead of timing out. The report gives the address twice:
                    // in the URL with its scheme, and bare in the brackets.
                    const std::string address = "127.0.0.1:" + std::to_string(HeldPortGone());
                    const std::string url = "thrift:" + address;
                    t.conf_["ZenthraUrl"] = url;
                    return "FAIL  Zenthra publisher \"" + url +
                           "\" (ZenthraUrl) does not answer: socket open() error: Connection "
                           "refused (Zenthra's ELog at " +
                           address + ")";
                  },
                  1},
        CheckCase{"HelperUnreachable",
                  [](CheckCommand& t) {
                    // This address reaches the binary through the environment that Run builds, not
                    // through conf_, so the member is what has to change.
                    t.helper_address_ = "127.0.0.1:" + std::to_string(HeldPortGone());
                    return "FAIL  de-duplication helper " + t.helper_address_ +
                           " does not answer: socket open() error: Connection refused (the "
                           "de-duplication helper at " +
                           t.helper_address_ +
                           ") (the "
                           "daemon's helper address: ONGUARD_BRIDGE_HELPER_ADDRESS when set, "
                           "else 127.0.0.1:50056)";
                  },
                  1},
        CheckCase{"AcknowledgeAddressInUse",
                  [](CheckCommand& t) {
                    // Kept in the fixture because a local would release the port when this
                    // function returns, before Run starts the check.
                    t.held_ = std::make_unique<HeldPort>();
                    const std::string address = "127.0.0.1:" + std::to_string(t.held_->port());
                    t.conf_["AckAddress"] = address;
                    return "FAIL  acknowledge address " + address +
                           " (AckAddress) cannot be bound: listen tcp " + address +
                           ": bind: Address already in use";
                  },
                  1},
        CheckCase{"WrongPassword",
                  [](CheckCommand& t) {
                    // Differs from the written password whose clear form the simulator knows, so
                    // the log-in is answered with 401. The report passes on the body of that
                    // answer, and the expected line holds it word for word.
                    t.conf_["Credentials"]["Password"] = "d3Jvbmc=";
                    return "FAIL  OnGuard log-in at " + t.onguard_.BaseUrl() +
                           " as \"installer\" fails: Reuqest error: [Code 401]. "
                           "{\"error\":{\"code\":\"openaccess.general.invalidcredentials\","
                           "\"message\":\"The user name or password is not valid.\"}}";
                  },
                  1},
        CheckCase{"ConfigurationDoesNotLoad",
                  [](CheckCommand& t) {
                    // A host name where an address or prefix is required. The configuration is
                    // refused while it loads, so the line names the setting and no file or server.
                    t.conf_["AckAllowFrom"] = {"onguard.example"};
                    return std::string(
                        "FAIL  the configuration does not load: AckAllowFrom: onguard.example: not "
                        "an IP address or CIDR prefix");
                  },
                  1}),
    [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// The log-in is what yields OnGuard's devices and event types, so without it the mapping files
// cannot be compared. The report must say so with a SKIP line, and go on with the checks that do
// not depend on it.
TEST_F(CheckCommand, AFailedLogInSkipsTheCatalogue) {
  conf_["Credentials"]["Password"] = "d3Jvbmc=";
  RunResult r = Run();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasLine(Lines(r.out),
                      "SKIP  the mapping files against OnGuard's devices and event types: no "
                      "log-in"))
      << r.out;
  // The checks that need no log-in still ran.
  EXPECT_TRUE(HasLine(Lines(r.out), "OK    de-duplication helper " + helper_address_ + " answers"))
      << r.out;
}

// The opposite of the UnknownDevice case: here OnGuard has ids that the files lack. That is
// information and not a fault, so the status stays 0.
TEST_F(CheckCommand, ReportsOnGuardsIdsThatNoRowMaps) {
  RunResult r = Run();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = Lines(r.out);
  // Of the panel and readers 2, 3 and 4 only 001/002/000 is mapped, which leaves three. The panel
  // itself appears as 001/000/000.
  EXPECT_TRUE(HasLine(lines,
                      "INFO  OnGuard has 3 devices that no row of the device file maps: "
                      "001/000/000, 001/003/000, 001/004/000"))
      << r.out;
  // Subtype 12 is mapped and 13 is not. With a count of one the report says "event type", in the
  // singular.
  EXPECT_TRUE(HasLine(lines,
                      "INFO  OnGuard has 1 event type that no row of the event-type file "
                      "maps: 004/013"))
      << r.out;
}

// The report says how each secret was written, never its value.
TEST_F(CheckCommand, SaysWhichFormTheSecretsWereReadIn) {
  // The same sixteen bytes as in the key file; the key that SetUp filled was local to it.
  config::PasswordKey key;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  auto enciphered = config::EncipherPassword(clear_password_, key);
  ASSERT_TRUE(enciphered);
  // The clear password is unchanged, so the log-in still succeeds and only the written form
  // differs.
  conf_["Credentials"]["Password"] = *enciphered;
  conf_["AckToken"] = "s3cret-token-0123456789";
  RunResult r = Run();
  // Run looks for kWrittenPassword, which this configuration no longer holds, so the enciphered
  // text needs a search of its own.
  EXPECT_EQ(r.out.find(*enciphered), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(Lines(r.out),
                      "INFO  Configuration secrets: Password enciphered, AckToken as written"))
      << r.out;
  // Searching for the first part of the token also catches a report that prints it cut short.
  EXPECT_EQ(r.out.find("s3cret-token"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("s3cret-token"), std::string::npos) << r.err;
}

TEST_F(CheckCommand, GrpcPublisherAnswersWithoutACall) {
  // Run itself checks that the gateway counted no calls, so the "answers" below must come from the
  // state of the channel.
  conf_["ZenthraUrl"] = zenthra_.GatewayUrl();
  RunResult r = Run();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(Lines(r.out), "OK    Zenthra publisher " + zenthra_.GatewayUrl() +
                                        " answers (the gRPC channel is ready; nothing is "
                                        "published)"))
      << r.out;
}

// Made by the check (as root, say), the directory would be the check's
// own, and a service running as another account could not open it.
TEST_F(CheckCommand, StateDirectoryIsNeverMade) {
  // With no such account on the host, the check falls back to judging for the user who runs it and
  // says so in an INFO line.
  service_user_ = "no-such-account-on-this-host";
  RunResult r = Run();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Copied into a string at once, because getpwuid returns storage that a later call may
  // overwrite.
  const std::string me = getpwuid(geteuid())->pw_name;
  struct stat parent {};
  // The mode is read and not assumed, since the expected line quotes it.
  ASSERT_EQ(stat(dir_.path().c_str(), &parent), 0);
  EXPECT_TRUE(HasLine(Lines(r.out),
                      "INFO  no account no-such-account-on-this-host on this host "
                      "(the units' User=): the state directory is judged for " +
                          me + ", who runs this check"))
      << r.out;
  // st_mode also holds the file type, so 07777 keeps just the permission bits: 040700 becomes
  // 0700. Both "state" and "site" are missing, so the directory named is the nearest one that
  // exists, two levels up.
  EXPECT_TRUE(HasLine(Lines(r.out),
                      fmt::format("OK    state directory {}: it does not exist yet: {} can make it "
                                  "in {} (owner {}:{}, mode {:04o}), as the daemon does at its "
                                  "start",
                                  StatePath(), me, dir_.path(), me, getgrgid(getegid())->gr_name,
                                  parent.st_mode & 07777)))
      << r.out;
  // Looks at the upper of the two missing levels, so a check that made just the parent would fail
  // as well.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/state"));
}

// The state directory judged for the units' account (here nobody, as the
// check runs as root): whether it could open the directory, or make it as
// the daemon does, and what to run when it could not.
struct AccountCase {
  // Used as the gtest name, under the same rules as the name in CheckCase.
  const char* name;
  // Arranges the directories (the account's uid and gid given); returns the
  // line the report must hold.
  std::function<std::string(CheckCommand&, uid_t, gid_t, const std::string&)> arrange;
  int status;
};

// Adds the account cases to the same fixture, so the rest of the configuration is good and the
// state directory alone decides the status.
class StateDirectoryAccount : public CheckCommand,
                              public testing::WithParamInterface<AccountCase> {};

TEST_P(StateDirectoryAccount, IsJudgedForTheUnitsAccount) {
  // Comes before anything is changed, as chown to another account fails without root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give directories to another account";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Looked up because the name of this account's group differs between systems.
  const std::string group = getgrgid(nobody->pw_gid)->gr_name;
  // The account may pass through the test's folders, as through /var/lib
  // and the folder systemd makes above an instance's.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // The parent is made here and belongs to root; whether the last level exists, and whose it is,
  // is left to the case.
  std::filesystem::create_directory(dir_.path() + "/state");
  // Set explicitly because the mode of a new directory depends on the umask, and one expected line
  // quotes 0755.
  ASSERT_EQ(chmod((dir_.path() + "/state").c_str(), 0755), 0);
  service_user_ = "nobody";
  const std::string line = GetParam().arrange(*this, nobody->pw_uid, nobody->pw_gid, group);
  // Taken after the case has arranged its directories and before the check runs, so the comparison
  // at the end shows that the check neither made nor removed the state directory.
  const bool existed = std::filesystem::exists(StatePath());
  RunResult r = Run();
  EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
  EXPECT_TRUE(HasLine(Lines(r.out), line)) << "no line\n  " << line << "\nin\n" << r.out;
  EXPECT_EQ(std::filesystem::exists(StatePath()), existed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateDirectoryAccount,
    testing::Values(
        AccountCase{"MissingInRootsFolder",
                    [](CheckCommand& t, uid_t, gid_t, const std::string& group) {
                      // Nothing to arrange: the parent is root's with mode 0755, so nobody may
                      // pass through it but not create an entry in it.
                      return "FAIL  state directory " + t.StatePath() +
                             ": nobody cannot make it: its nearest existing parent " +
                             t.dir_.path() +
                             "/state is not writable to it (owner root:root, mode 0755); run: "
                             "install -d -o nobody -g " +
                             group + " -m 0700 " + t.StatePath();
                    },
                    1},
        AccountCase{"MissingInTheAccountsFolder",
                    [](CheckCommand& t, uid_t uid, gid_t gid, const std::string& group) {
                      // Giving the parent to the account is the one difference from the case
                      // above, and it turns FAIL into OK.
                      EXPECT_EQ(chown((t.dir_.path() + "/state").c_str(), uid, gid), 0);
                      return "OK    state directory " + t.StatePath() +
                             ": it does not exist yet: nobody can make it in " + t.dir_.path() +
                             "/state (owner nobody:" + group +
                             ", mode 0755), as the daemon does at its start";
                    },
                    0},
        AccountCase{"MadeByRoot",
                    [](CheckCommand& t, uid_t, gid_t, const std::string& group) {
                      // Mode 0700 shuts out everyone but the owner. The check runs as root and can
                      // write there itself, so the report has to keep the two answers apart.
                      std::filesystem::create_directory(t.StatePath());
                      EXPECT_EQ(chmod(t.StatePath().c_str(), 0700), 0);
                      return "FAIL  state directory " + t.StatePath() +
                             " can be written, but nobody cannot open it (owner root:root, mode "
                             "0700); run: chown -R nobody:" +
                             group + " " + t.StatePath();
                    },
                    1},
        AccountCase{"HandedOver",
                    [](CheckCommand& t, uid_t uid, gid_t gid, const std::string& group) {
                      // The directory of the case above after a chown, the same step that the FAIL
                      // line there advises.
                      std::filesystem::create_directory(t.StatePath());
                      EXPECT_EQ(chmod(t.StatePath().c_str(), 0700), 0);
                      EXPECT_EQ(chown(t.StatePath().c_str(), uid, gid), 0);
                      return "OK    state directory " + t.StatePath() +
                             " can be written; nobody can open it (owner nobody:" + group +
                             ", mode 0700)";
                    },
                    0},
        AccountCase{"AStoreFileOfRoots",
                    [](CheckCommand& t, uid_t uid, gid_t gid, const std::string& group) {
                      // The directory is the account's own, but a file in it is not, so judging
                      // the directory alone would give a wrong OK.
                      std::filesystem::create_directory(t.StatePath());
                      EXPECT_EQ(chmod(t.StatePath().c_str(), 0700), 0);
                      EXPECT_EQ(chown(t.StatePath().c_str(), uid, gid), 0);
                      const std::string current = t.StatePath() + "/CURRENT";
                      // The unnamed stream closes at the end of this statement, so the file is
                      // complete before its mode is changed.
                      std::ofstream(current) << "MANIFEST-000001\n";
                      EXPECT_EQ(chmod(current.c_str(), 0600), 0);
                      return "FAIL  state directory " + t.StatePath() +
                             " can be written, but nobody cannot open the store in it: CURRENT "
                             "is not its (owner root:root, mode 0600); run: chown -R nobody:" +
                             group + " " + t.StatePath();
                    },
                    1}),
    [](const testing::TestParamInfo<AccountCase>& info) { return std::string(info.param.name); });

TEST_F(CheckCommand, AStoreHeldByAnotherProcessFails) {
  // This process holds the store, as a running daemon would.
  auto store = state::NewStateDB(StatePath(), base::Logger::Discard("test"));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // File names with their times of last change. Comparing the two maps shows a file added or
  // removed as well as one written to.
  std::map<std::string, std::filesystem::file_time_type> before;
  for (const auto& e : std::filesystem::directory_iterator(StatePath())) {
    before[e.path().filename().string()] = e.last_write_time();
  }
  RunResult r = Run();
  EXPECT_EQ(r.status, 1) << r.out;
  // The test process holds the store, so the process the report names must be this one.
  EXPECT_TRUE(HasLine(Lines(r.out), "FAIL  state directory " + StatePath() +
                                        " is in use by process " + std::to_string(getpid()) +
                                        " (a running daemon?): a daemon of this configuration "
                                        "cannot open it until that process lets go"))
      << r.out;
  // The store's files are as they were.
  std::map<std::string, std::filesystem::file_time_type> after;
  for (const auto& e : std::filesystem::directory_iterator(StatePath())) {
    after[e.path().filename().string()] = e.last_write_time();
  }
  EXPECT_EQ(after, before);
  (*store)->Destroy();
}

// Three runs over one directory, with b.json rewritten between them: a configuration with a fault,
// then a copy of a.json, then a good one with its own state directory.
TEST_F(CheckCommand, DirectoryWithOneGoodAndOneBadConfiguration) {
  std::filesystem::create_directories(dir_.path() + "/sites");
  dir_.Write("sites/a.json", conf_.dump());
  nlohmann::json bad = conf_;
  bad["LnlUrl"] = "";
  // A state directory of its own, so the empty LnlUrl is the one fault in this run.
  bad["StateUrl"] = "file:" + dir_.path() + "/state/b";
  dir_.Write("sites/b.json", bad.dump());
  dir_.Write("sites/notes.txt", "not a configuration");
  RunResult r = Run({"-confdir", dir_.path() + "/sites"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto lines = Lines(r.out);
  const std::string a = dir_.path() + "/sites/a.json", b = dir_.path() + "/sites/b.json";
  EXPECT_TRUE(HasLine(lines, "Configuration " + a)) << r.out;
  EXPECT_TRUE(HasLine(lines, "Configuration " + b)) << r.out;
  EXPECT_TRUE(HasLine(lines, "FAIL  OnGuard log-in as \"installer\" fails: LnlUrl is empty"))
      << r.out;
  // The closing line counts both configurations but names just the one with faults.
  EXPECT_TRUE(HasLine(lines, "Result: 2 configurations, 1 with faults to mend: " + b)) << r.out;
  EXPECT_EQ(r.out.find("notes.txt"), std::string::npos);

  // Both good: status 0. Then two naming one state directory: only one
  // daemon could run.
  dir_.Write("sites/b.json", conf_.dump());
  // b.json now equals a.json. Each would pass alone; the fault lies in the pair, as both name the
  // same state directory.
  r = Run({"-confdir", dir_.path() + "/sites"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(HasLine(Lines(r.out), "FAIL  state directory " + StatePath() + " is named by " + a +
                                        " and " + b + ": only one of their daemons can run"))
      << r.out;
  // With the URL restored and its separate StateUrl still in place, the second configuration no
  // longer clashes with the first.
  bad["LnlUrl"] = onguard_.BaseUrl();
  dir_.Write("sites/b.json", bad.dump());
  r = Run({"-confdir", dir_.path() + "/sites"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(HasLine(Lines(r.out), "Result: 2 configurations, all ready to start")) << r.out;
}

// Two configurations' acknowledge addresses, written differently: the
// directory's section warns when their daemons would take the same port,
// by the addresses' hosts and ports as the endpoint binds them.
struct AddressPair {
  const char* name;
  std::string a, b;  // PORT and OTHER stand for two ports
  // Whether the directory's section must hold the warning; false demands that it holds none.
  bool warn;
};

class AddressPairs : public CheckCommand, public testing::WithParamInterface<AddressPair> {};

TEST_P(AddressPairs, WarnWhenBothTakeTheSamePort) {
  const std::string port = std::to_string(HeldPortGone());
  const std::string other = std::to_string(HeldPortGone());
  // Puts the real port in place of its word. Neither word contains the other, so their order does
  // not matter, and a text with neither, such as ":0", comes back unchanged.
  auto address = [&](std::string text) {
    for (const auto& [word, value] : {std::pair{"OTHER", other}, std::pair{"PORT", port}}) {
      if (auto at = text.find(word); at != std::string::npos) text.replace(at, strlen(word), value);
    }
    return text;
  };
  const std::string a_address = address(GetParam().a), b_address = address(GetParam().b);
  std::filesystem::create_directories(dir_.path() + "/sites");
  nlohmann::json a = conf_, b = conf_;
  a["AckAddress"] = a_address;
  b["AckAddress"] = b_address;
  // Without its own state directory the pair would also be reported for sharing one.
  b["StateUrl"] = "file:" + dir_.path() + "/state/b";
  const std::string a_path = dir_.Write("sites/a.json", a.dump());
  const std::string b_path = dir_.Write("sites/b.json", b.dump());
  RunResult r = Run({"-confdir", dir_.path() + "/sites"});
  const auto lines = Lines(r.out);
  // The search for warnings starts at the directory's heading, so lines from the sections of the
  // single configurations above it are not counted.
  const auto directory =
      std::find(lines.begin(), lines.end(), "Directory " + dir_.path() + "/sites");
  // Without this, a report lacking the section would yield no warnings, and the cases that expect
  // none would pass for the wrong reason.
  ASSERT_NE(directory, lines.end()) << r.out;
  std::vector<std::string> warnings;
  for (auto it = directory; it != lines.end(); ++it) {
    // rfind with position 0 tests for a prefix. This one fits both wordings, "address" and
    // "addresses".
    if (it->rfind("WARN  acknowledge address", 0) == 0) warnings.push_back(*it);
  }
  if (!GetParam().warn) {
    EXPECT_TRUE(warnings.empty()) << r.out;
    return;
  }
  // The wording depends on the text, not on the meaning: equal texts are named once, while
  // "localhost:PORT" and "LocalHost:PORT" are listed as two addresses.
  const std::string want =
      a_address == b_address
          ? "WARN  acknowledge address " + a_address + " is named by " + a_path + " and " + b_path +
                ": their daemons get the port one at a time"
          : "WARN  acknowledge addresses " + a_address + " (" + a_path + ") and " + b_address +
                " (" + b_path + ") take the same port: their daemons get it one at a time";
  // Compares the whole list, so a second warning for the same pair fails too.
  EXPECT_EQ(warnings, std::vector<std::string>{want}) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Directory, AddressPairs,
    testing::Values(AddressPair{"SameText", "127.0.0.1:PORT", "127.0.0.1:PORT", true},
                    AddressPair{"EveryInterfaceAndEveryIpv4", ":PORT", "0.0.0.0:PORT", true},
                    AddressPair{"EveryInterfaceAndEveryIpv6", ":PORT", "[::]:PORT", true},
                    AddressPair{"LoopbackAndEveryInterface", "127.0.0.1:PORT", ":PORT", true},
                    AddressPair{"EveryIpv4AndLoopback", "0.0.0.0:PORT", "127.0.0.1:PORT", true},
                    AddressPair{"EveryIpv6AndIpv4Loopback", "[::]:PORT", "127.0.0.1:PORT", true},
                    AddressPair{"EveryIpv6AndIpv6Loopback", "[::]:PORT", "[::1]:PORT", true},
                    AddressPair{"MappedAndPlainIpv4", "[::ffff:127.0.0.1]:PORT", "127.0.0.1:PORT",
                                true},
                    AddressPair{"NameAndEveryInterface", "localhost:PORT", ":PORT", true},
                    AddressPair{"NameInAnotherCase", "localhost:PORT", "LocalHost:PORT", true},
                    AddressPair{"TwoLoopbackAddresses", "127.0.0.1:PORT", "127.0.0.2:PORT", false},
                    AddressPair{"OtherPorts", ":PORT", "0.0.0.0:OTHER", false},
                    AddressPair{"EveryIpv4AndIpv6Loopback", "0.0.0.0:PORT", "[::1]:PORT", false},
                    AddressPair{"Ipv6AndIpv4Loopback", "[::1]:PORT", "127.0.0.1:PORT", false},
                    AddressPair{"FreePorts", ":0", "0.0.0.0:0", false},
                    AddressPair{"FreePortsSameText", "127.0.0.1:0", "127.0.0.1:0", false}),
    [](const testing::TestParamInfo<AddressPair>& info) { return info.param.name; });

TEST_F(CheckCommand, DirectoryWithoutConfigurationsFails) {
  RunResult r = Run({"-confdir", dir_.path() + "/none"});
  EXPECT_EQ(r.status, 1);
  // The whole output is compared, so this line must be all that the check prints when the
  // directory yields no configuration.
  EXPECT_EQ(r.out, "FAIL  no configuration below " + dir_.path() +
                       "/none (a file whose name ends in .json): directory mode would run no "
                       "daemon\n");
}

}  // namespace
