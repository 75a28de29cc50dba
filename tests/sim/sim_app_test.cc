// The onguard-sim program: run as a subprocess on free ports, with the real
// onguard-bridge binary run against the configuration it writes; and its
// parts (data file, live event rounds, password and mapping files) in
// process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bridge_config.h"
#include "app/event_rounds.h"
#include "app/site.h"
#include "common/held_port.h"
#include "common/run_binary.h"
#include "common/temp_dir.h"
#include "config/config.h"
#include "config/password.h"

namespace {

using namespace std::chrono_literals;
using test_support::BinaryProcess;
using test_support::RunBinary;
using test_support::RunResult;

// Bridge commands (and failing sim starts) are killed when still running
// after this.
constexpr std::chrono::milliseconds kCommandLimit = 60s;

// onguard-sim as a long-running child whose standard output (the lines up
// to "ready") the test reads while it runs.
BinaryProcess StartSim(const std::vector<std::string>& args) {
  return BinaryProcess(
      args, {.inherit_env = true, .program = test_support::SimPath(), .read_lines = true});
}

// Keeps the nine permission bits. A failed stat gives -1, which equals no mode, so a comparison
// with 0600 also fails when the file was never written.
int Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// The search goes on one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa".
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A mapping file as the listing it was made from: the header kept, the
// rows without their third column.
std::string TwoColumns(const std::string& tsv) {
  // Neither a TAB nor a line feed can be inside the field, so a match is the last column of one
  // row with its line feed. "001/001/000\tFront door\tX\n" becomes "001/001/000\tFront door\n". A
  // row of two columns would lose its name.
  static const std::regex third("\t[^\t\n]*\n");
  // The header has three titles and would lose its last one to the pattern, so it is split off
  // first. Without a line feed, npos + 1 wraps to 0 and the whole text is treated as rows.
  const auto header_end = tsv.find('\n') + 1;
  return tsv.substr(0, header_end) + std::regex_replace(tsv.substr(header_end), third, "\n");
}

// Expected twice below: as the bridge's TSV listing and as the written mapping file after
// TwoColumns. The header names three columns while the rows fill two, which is why TwoColumns
// leaves the header alone.
constexpr const char* kBuiltInDevices =
    "ID\tNAME\tZENTHRA CAMERA ID\n"
    "001/000/000\tMain building panel\n"
    "001/001/000\tFront door\n"
    "001/001/001\tFront door contact\n"
    "001/002/000\tBack door\n"
    "002/000/000\tWarehouse panel\n"
    "002/001/000\tLoading dock\n"
    "002/001/001\tWarehouse siren\n";
constexpr const char* kBuiltInEvents =
    "ID\tNAME\tZENTHRA LEVEL\n"
    "004/001\tAccess Granted\n"
    "004/002\tAccess Denied\n"
    "019/000\tDoor Forced Open\n"
    "019/001\tDoor Held Open\n"
    "020/000\tAlarm Active\n";

// Runs the two programs against each other. The sim starts first and its output gives the
// addresses; then the written configuration is checked against them, and last the bridge is run
// with that configuration while the sim is still serving. The sim has to stay up until the last
// bridge command has ended.
TEST(OnGuardSimProgram, ServesTheBridgeFromTheConfigurationItWrites) {
  TempDir dir;
  const std::string conf_path = dir.path() + "/site.json";
  // Options are given here both with two dashes and a separate value, and with one dash and "=".
  // The password has a space in it, so it must come through as one piece. The short event period
  // keeps the wait for live events below short.
  BinaryProcess sim = StartSim(
      {"--write-config", conf_path, "--event-period-ms", "40", "-admin-password=s3cret pass"});
  ASSERT_TRUE(sim.started());
  // Four peer addresses, then the configuration and the key file; "ready" itself is not among the
  // lines. The count is asserted because the checks below index up to lines[5].
  const std::vector<std::string> lines = sim.ReadUntil("ready");
  ASSERT_EQ(lines.size(), 6u) << sim.Err();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(onguard (https://127\.0\.0\.1:\d+))")))
      << lines[0];
  // Copied out at once: m refers into lines[0] and is overwritten by the next match.
  const std::string onguard_url = m[1];
  ASSERT_TRUE(
      std::regex_match(lines[1], m, std::regex(R"(zenthra-elog (thrift:127\.0\.0\.1:\d+))")))
      << lines[1];
  const std::string elog_url = m[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(zenthra-helper 127\.0\.0\.1:\d+)")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(zenthra-gateway grpc:127\.0\.0\.1:\d+)")))
      << lines[3];
  EXPECT_EQ(lines[4], "config " + conf_path);
  // The names beside the configuration come from its own name without the extension: site.json
  // gives site-password-key, site-devices.tsv, site-events.tsv and site-state.
  const std::string key_path = dir.path() + "/site-password-key";
  EXPECT_EQ(lines[5], "key-file " + key_path);

  // The configuration: these peers, an enciphered password, files beside it.
  const std::string conf_text = test_support::ReadFile(conf_path);
  auto conf = nlohmann::json::parse(conf_text);
  // conf is not const, so operator[] on a missing member yields null and the comparison fails with
  // a message instead of breaking an assertion in the JSON library.
  EXPECT_EQ(conf["LnlUrl"], onguard_url);
  EXPECT_EQ(conf["ZenthraUrl"], elog_url);
  EXPECT_EQ(conf["LnlInsecure"], true);
  EXPECT_EQ(conf["Version"], "1.0");
  EXPECT_EQ(conf["Credentials"]["Name"], "admin");
  EXPECT_EQ(conf["Credentials"]["Directory_id"], "id-1");
  EXPECT_EQ(conf["DevicesUrl"], "file:" + dir.path() + "/site-devices.tsv");
  EXPECT_EQ(conf["AlarmsUrl"], "file:" + dir.path() + "/site-events.tsv");
  EXPECT_EQ(conf["StateUrl"], "file:" + dir.path() + "/site-state");
  // Searches the whole text, not just the password member, so a clear copy anywhere in the file is
  // noticed.
  EXPECT_EQ(conf_text.find("s3cret"), std::string::npos);
  auto key = config::ReadPasswordKeyFile(key_path);
  ASSERT_TRUE(key) << key.error().message();
  // A password that cannot be deciphered becomes "" here and so shows up as a plain mismatch.
  EXPECT_EQ(config::DecipherPassword(conf["Credentials"]["Password"], *key).value_or(""),
            "s3cret pass");
  EXPECT_EQ(Mode(conf_path), 0600);
  EXPECT_EQ(Mode(key_path), 0600);

  // The configuration holds just the enciphered password; the bridge gets the key file's path
  // through its environment. The bridge lambda captures these options by reference, so they must
  // stay in scope as long as it is used.
  const test_support::RunOptions with_key{.env = {{"ONGUARD_BRIDGE_KEY_FILE", key_path}},
                                          .limit = kCommandLimit};
  auto bridge = [&](const std::string& cmd, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"-cmd", cmd, "-conf", "file:" + conf_path};
    args.insert(args.end(), more.begin(), more.end());
    return RunBinary(args, with_key);
  };

  // The listings, and the written mapping files that bridge all of it.
  for (const auto& [cmd, listing, file] :
       {std::tuple{"devices", kBuiltInDevices, "/site-devices.tsv"},
        std::tuple{"events", kBuiltInEvents, "/site-events.tsv"}}) {
    RunResult r = bridge(cmd, {"-o", "tsv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, listing);
    // Stripped of its third column, the mapping file has to equal the listing, which shows that
    // each listed device and event type got a row, in the same order.
    EXPECT_EQ(TwoColumns(test_support::ReadFile(dir.path() + file)), listing);
  }

  RunResult r = bridge("login");
  EXPECT_EQ(r.status, 0) << r.err;
  // The bridge reports on standard error, so that is where both the success text and a leaked
  // password are looked for.
  EXPECT_NE(r.err.find("Logged in OK"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);

  // Live events of the mapped devices reach the test command...
  r = bridge("test");
  EXPECT_EQ(r.status, 0) << r.err;
  // An exact count together with status 0: the command ends by itself after five events and is not
  // cut off by kCommandLimit.
  EXPECT_EQ(Count(r.err, "Got event "), 5) << r.err;
  // ...and went to the event log as well, after the five built-in ones.
  r = bridge("get_events");
  EXPECT_EQ(r.status, 0) << r.err;
  // A lower bound, because the sim goes on making events between the two commands: five built-in
  // ones plus the five just seen, and possibly more.
  EXPECT_GE(Count(r.err, "&{"), 5 + 5) << r.err;

  // The exit status 0 shows that the sim handled the signal and left by itself. Its standard error
  // is read after that, when the closing message has been written.
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
  EXPECT_NE(sim.Err().find("stopping on signal"), std::string::npos) << sim.Err();
}

TEST(OnGuardSimProgram, RunsASiteFromADataFileWithAGivenKey) {
  TempDir dir;
  const std::string data = dir.Write("site-data.json", R"({
    "users": [{"name": "admin", "password": "from-file", "directory_id": "d-7"},
              {"name": "guard", "password": "other"}],
    "directories": [{"id": "d-7", "name": "Site"}],
    "panels": [{"id": 12, "name": "Tab\there"}],
    "readers": [{"panel": 12, "reader": 3, "name": "Door \"A\""}],
    "event_types": [{"type": 4, "subtype": 1, "description": "Granted"}],
    "logged_events": [{"controller": 12, "device": 3, "subdevice": 0, "type": 4,
                       "subtype": 1, "ago_s": 60},
                      {"controller": 12, "device": 3, "subdevice": 0, "type": 4,
                       "subtype": 1, "time": "2024-05-01T08:00:00Z"}]})");
  // The key is given as 32 hex digits and a line feed. The same sixteen bytes are built by hand
  // below, so deciphering with them proves that the sim used this key and did not make its own.
  const std::string key_path = dir.Write("k", "000102030405060708090a0b0c0d0e0f\n");
  const std::string conf_path = dir.path() + "/a.json";
  // Without the zenthra side its three address lines are gone, so three lines come before "ready"
  // instead of six. The empty application id checks that an empty argument counts as a value.
  BinaryProcess sim = StartSim({"--data", data, "--zenthra=false", "--key-file", key_path,
                                "--write-config", conf_path, "--application-id", ""});
  ASSERT_TRUE(sim.started());
  const std::vector<std::string> lines = sim.ReadUntil("ready");
  ASSERT_EQ(lines.size(), 3u) << sim.Err();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(onguard https://127\.0\.0\.1:\d+)")));
  EXPECT_EQ(lines[1], "config " + conf_path);
  EXPECT_EQ(lines[2], "key-file " + key_path);

  auto conf = nlohmann::json::parse(test_support::ReadFile(conf_path));
  EXPECT_EQ(conf["ZenthraUrl"], "");
  EXPECT_EQ(conf["ApplicationId"], "");
  // The first user of the data file supplies the credentials and its directory; "guard", the
  // second, has no directory.
  EXPECT_EQ(conf["Credentials"]["Directory_id"], "d-7");
  config::PasswordKey key;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(config::DecipherPassword(conf["Credentials"]["Password"], key).value_or(""),
            "from-file");
  EXPECT_EQ(test_support::ReadFile(key_path), "000102030405060708090a0b0c0d0e0f\n");  // kept

  // Names with a TAB and quotes survive the mapping file's quoting.
  auto mapped = config::LoadDevices("file:" + dir.path() + "/a-devices.tsv");
  ASSERT_TRUE(mapped) << mapped.error().message();
  // One panel and one reader make two rows, the panel first. The size is asserted before the rows
  // are indexed.
  ASSERT_EQ(mapped->size(), 2u);
  EXPECT_EQ((*mapped)[0].LenelObj->Name, "Tab\there");
  EXPECT_EQ((*mapped)[1].LenelObj->Id, "012/003/000");
  EXPECT_EQ((*mapped)[1].LenelObj->Name, "Door \"A\"");
  EXPECT_EQ((*mapped)[1].ZenthraId, "camera-2");

  const test_support::RunOptions with_key{.env = {{"ONGUARD_BRIDGE_KEY_FILE", key_path}},
                                          .limit = kCommandLimit};
  RunResult r = RunBinary({"-cmd", "devices", "-o", "tsv", "-conf", "file:" + conf_path}, with_key);
  EXPECT_EQ(r.status, 0) << r.err;
  // The listing prints the TAB and the quotes as they are; the quoting belongs to the mapping file
  // alone.
  EXPECT_EQ(r.out,
            "ID\tNAME\tZENTHRA CAMERA ID\n012/000/000\tTab\there\n012/003/000\tDoor \"A\"\n");
  r = RunBinary({"-cmd", "login", "-conf", "file:" + conf_path}, with_key);
  EXPECT_EQ(r.status, 0) << r.err;
  r = RunBinary({"-cmd", "get_events", "-conf", "file:" + conf_path}, with_key);
  EXPECT_EQ(r.status, 0) << r.err;
  // The device id and the event type id are printed with nothing between them: 012/003/000 and
  // 004/001. Both logged events share them and differ in time.
  EXPECT_EQ(Count(r.err, "&{012/003/000004/001"), 2) << r.err;
  // The time follows the type id directly: 004/001 and then 1714550400, which is
  // 2024-05-01T08:00:00Z in seconds. The space after it makes sure that the number ends there and
  // is not in milliseconds.
  EXPECT_NE(r.err.find("&{012/003/000004/0011714550400 "), std::string::npos) << r.err;

  // A second run keeps the installer's mapping files.
  dir.Write("a-devices.tsv", "ID\tNAME\tZENTHRA CAMERA ID\n012/003/000\tmine\tcam-9\n");
  // The first sim is gone before the second starts on the same files. SIGINT is used here and
  // SIGTERM elsewhere, so both ways of stopping are covered.
  EXPECT_EQ(sim.Stop(SIGINT), 0);
  BinaryProcess again = StartSim(
      {"--data", data, "--zenthra=false", "--key-file", key_path, "--write-config", conf_path});
  ASSERT_TRUE(again.started());
  EXPECT_EQ(again.ReadUntil("ready").size(), 3u) << again.Err();
  // Made anew from the data file, it would have two rows with other names and camera ids; the
  // edited single row must still be there byte for byte.
  EXPECT_EQ(test_support::ReadFile(dir.path() + "/a-devices.tsv"),
            "ID\tNAME\tZENTHRA CAMERA ID\n012/003/000\tmine\tcam-9\n");
  EXPECT_NE(again.Err().find("kept the existing mapping file"), std::string::npos);
  EXPECT_EQ(again.Stop(SIGTERM), 0);
}

TEST(OnGuardSimProgram, RefusesBadStartsWithAReason) {
  TempDir dir;
  // A port that is taken.
  const test_support::HeldPort taken;
  // The port is held until the end of the test, so it is still taken when the cases run.
  const std::string port = std::to_string(taken.port());

  const std::string unknown =
      dir.Write("unknown.json", R"({"panels": [{"id": 1, "name": "x", "colour": "red"}]})");
  const std::string no_json = dir.Write("bad.json", "{\"panels\": [");
  // An empty out_part or err_part matches whatever was printed, since find("") gives 0; such a
  // case leaves that stream unchecked.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_part, err_part;
  };
  // Status 1 is for a start that fails on its files or ports, 2 for a command line that cannot be
  // used, and 0 for the help text.
  const std::vector<Case> cases = {
      {{"--data", unknown}, 1, "", "unknown.json: panels[0]: unknown member \"colour\""},
      {{"--data", no_json}, 1, "", "bad.json: [json.exception.parse_error"},
      {{"--data", dir.path() + "/none.json"}, 1, "", "cannot read data file"},
      {{"--onguard-port", port, "--zenthra=false"}, 1, "", "onguard: cannot start on port " + port},
      {{"--elog-port", port, "--onguard=false"}, 1, "", "zenthra: cannot start"},
      {{"--write-config", dir.path() + "/no/such/c.json", "--zenthra=false"},
       1,
       "",
       "cannot create " + dir.path() + "/no/such/c-password-key"},
      {{"--event-period-ms", "soon"}, 2, "", "invalid value \"soon\" for -event-period-ms"},
      {{"--onguard-port", "70000"}, 2, "", "for -onguard-port: a number from 0 to 65535"},
      {{"--publish", "smtp"}, 2, "", "for -publish: thrift or grpc"},
      {{"--no-such"}, 2, "", "flag provided but not defined: --no-such"},
      {{"--data"}, 2, "", "flag needs an argument: --data"},
      {{"8443"}, 2, "", "unexpected argument: 8443"},
      {{"--onguard=false", "--zenthra=false"}, 2, "", "nothing to run"},
      {{"--help"}, 0, "--event-period-ms MS", ""},
  };
  for (const auto& c : cases) {
    // The limit ends a sim that wrongly accepts its arguments and would otherwise keep serving.
    RunResult r = RunBinary(c.args, {.program = test_support::SimPath(), .limit = 20s});
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    // A refused start must not print the line that callers wait for. The help case is left out, as
    // its text is free to use the word.
    if (c.status != 0) {
      EXPECT_EQ(r.out.find("ready"), std::string::npos) << r.out;
    }
  }
}

// ---- The parts, in process ---------------------------------------------

TEST(SimSite, ReadsEverySectionAndTimeForm) {
  // The last argument, 1000, stands for the current time in seconds, which makes the result of
  // "ago_s" predictable.
  auto site = simapp::ParseSite(R"({
    "users": [{"name": "u", "password": "p"}],
    "directories": [{"id": "d", "name": "D"}],
    "panels": [{"id": 1000, "name": "P"}],
    "readers": [{"panel": 1, "reader": 2, "name": "R"}],
    "alarm_inputs": [{"panel": 1, "alarm_panel": 2, "input": 3, "name": "I"}],
    "alarm_outputs": [{"panel": 4, "alarm_panel": 5, "output": 6, "name": "O"}],
    "event_types": [{"type": 4, "subtype": 12, "description": "T", "must_acknowledge": true}],
    "logged_events": [
      {"controller": 1, "device": 2, "subdevice": 0, "type": 4, "subtype": 12, "time": 7},
      {"controller": 1, "device": 2, "subdevice": 0, "type": 4, "subtype": 12,
       "time": "2024-05-01T10:00:00+02:00", "description": "x\"y"},
      {"controller": 1, "device": 2, "subdevice": 0, "type": 4, "subtype": 12, "ago_s": 30}]})",
                                "t.json", 1000);
  ASSERT_TRUE(site) << site.error().message();
  ASSERT_EQ(site->devices.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& d : site->devices) ids.push_back(simapp::DeviceId(d));
  // Panels come first, then readers, alarm inputs and alarm outputs, with 0 for the parts a kind
  // lacks. Three digits are a minimum width: panel 1000 keeps all four.
  EXPECT_EQ(
      ids, (std::vector<std::string>{"1000/000/000", "001/002/000", "001/002/003", "004/005/006"}));
  ASSERT_EQ(site->event_types.size(), 1u);
  EXPECT_EQ(simapp::EventTypeId(site->event_types[0]), "004/012");
  EXPECT_TRUE(site->event_types[0].must_acknowledge);
  ASSERT_EQ(site->logged_events.size(), 3u);
  EXPECT_EQ(site->logged_events[0].time, 7);
  // 10:00 at +02:00 is 08:00 UTC, so the offset is taken off.
  EXPECT_EQ(site->logged_events[1].time, 1714550400);
  // 30 seconds before the given time: 1000 - 30 = 970.
  EXPECT_EQ(site->logged_events[2].time, 970);
  ASSERT_NE(site->FindUser("u"), nullptr);
  EXPECT_EQ(site->FindUser("u")->directory_id, "");
  // Logged events are valid JSON whatever their texts hold.
  auto logged = nlohmann::json::parse(simapp::LoggedEventJson(site->logged_events[1]));
  EXPECT_EQ(logged["description"], "x\"y");
  // The time is written in UTC whatever offset it was read with.
  EXPECT_EQ(logged["timestamp"], "2024-05-01T08:00:00+00:00");
}

TEST(SimSite, RefusesWhatItCannotUse) {
  // Each message names the file, then the path to the member with its array index.
  // 18446744073709551615 is 2^64 - 1: an integer, but beyond a signed 64-bit one, so it gets a
  // different message from 1.5 and "1".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "f: not a JSON object"},
      {R"({"panel": []})", "f: unknown member \"panel\""},
      {R"({"panels": {}})", "f: panels: not a JSON array"},
      {R"({"panels": [3]})", "f: panels[0]: not a JSON object"},
      {R"({"panels": [{"name": "x"}]})", "f: panels[0].id: missing"},
      {R"({"panels": [{"id": "1", "name": "x"}]})", "f: panels[0].id: not an integer"},
      {R"({"panels": [{"id": 1.5, "name": "x"}]})", "f: panels[0].id: not an integer"},
      {R"({"panels": [{"id": 18446744073709551615, "name": "x"}]})", "f: panels[0].id: too large"},
      {R"({"users": [{"name": "a"}]})", "f: users[0].password: missing"},
      {R"({"event_types": [{"type": 1, "subtype": 2, "description": "d", "must_acknowledge": 1}]})",
       "f: event_types[0].must_acknowledge: not true or false"},
      {R"({"logged_events": [{"controller": 1, "device": 1, "subdevice": 1, "type": 1, "subtype": 1}]})",
       "f: logged_events[0]: needs exactly one of \"time\" and \"ago_s\""},
      {R"({"logged_events": [{"controller": 1, "device": 1, "subdevice": 1, "type": 1,
           "subtype": 1, "time": "yesterday"}]})",
       "f: logged_events[0].time: not an RFC 3339 date and time"},
  };
  for (const auto& [text, error] : cases) {
    // The time can be 0 because no case gives "ago_s".
    auto site = simapp::ParseSite(text, "f", 0);
    ASSERT_FALSE(site) << text;
    EXPECT_EQ(site.error().message(), error) << text;
  }
}

// PickEvent maps a running number to a device and a type without keeping state, so the test can
// ask for the numbers before and after freely.
TEST(SimEventRounds, EveryDeviceMeetsEveryTypeOncePerRound) {
  // The sizes include pairs with a common factor. Taking n modulo each size would fail there: for
  // 4x6 it repeats after 12 picks and misses half of the 24 pairs.
  for (auto [devices, types] : {std::pair<std::size_t, std::size_t>{1, 1},
                                {1, 4},
                                {4, 1},
                                {3, 5},
                                {4, 6},
                                {7, 3},
                                {2, 2}}) {
    SCOPED_TRACE(std::to_string(devices) + "x" + std::to_string(types));
    const std::uint64_t round = devices * types;
    std::set<std::pair<std::size_t, std::size_t>> seen;
    for (std::uint64_t n = 0; n < round; ++n) {
      auto pick = simapp::PickEvent(n, devices, types);
      ASSERT_LT(pick.device, devices);
      ASSERT_LT(pick.type, types);
      seen.insert({pick.device, pick.type});
      // Neighbouring events come from different devices, which is impossible with one device. At n
      // = 0 there is no earlier pick, and n - 1 would wrap around.
      if (devices > 1 && n > 0) {
        EXPECT_NE(pick.device, simapp::PickEvent(n - 1, devices, types).device);
      }
      // The order repeats exactly after one round, so checking the first round settles the pairs
      // of the second.
      auto next_round = simapp::PickEvent(n + round, devices, types);
      EXPECT_EQ(next_round.device, pick.device);
      EXPECT_EQ(next_round.type, pick.type);
    }
    // There were exactly `round` picks, so a set of that size means that no pair came twice and
    // none was left out.
    EXPECT_EQ(seen.size(), round);
  }
}

TEST(SimEventRounds, AnEventCarriesTheHardwareAddressInMilliseconds) {
  simapp::SiteDevice reader{simapp::SiteDevice::Kind::kReader, 1, 2, 0, "Front door"};
  simapp::SiteEventType alarm{19, 0, "Door Forced Open", true};
  // The 123 milliseconds at the end would be lost if the time were cut to seconds on the way.
  auto e = simapp::LiveEventJson(reader, alarm, 1714550400123, 9);
  EXPECT_EQ(e["controller_id"], 1);
  EXPECT_EQ(e["device_id"], 2);
  EXPECT_EQ(e["subdevice_id"], 0);
  EXPECT_EQ(e["event_type"], 19);
  EXPECT_EQ(e["event_subtype"], 0);
  EXPECT_EQ(e["timestamp"], 1714550400123);
  EXPECT_EQ(e["must_acknowledge"], true);
  EXPECT_EQ(e["serial_number"], 9);
}

TEST(SimBridgeConfig, EncipheredPasswordsComeBackWhole) {
  EXPECT_EQ(simapp::Base64Encode({}), "");
  // One byte over a group of three needs two padding signs, two bytes need one, and a full group
  // none.
  EXPECT_EQ(simapp::Base64Encode({'f'}), "Zg==");
  EXPECT_EQ(simapp::Base64Encode({'f', 'o'}), "Zm8=");
  EXPECT_EQ(simapp::Base64Encode({'f', 'o', 'o'}), "Zm9v");
  EXPECT_EQ(simapp::Base64Encode({'f', 'o', 'o', 'b', 'a', 'r'}), "Zm9vYmFy");
  // The bits regroup as 62, 63 and 60, which gives "+", "/" and "8". This pins the standard
  // alphabet, as the URL form has "-" and "_" for the first two.
  EXPECT_EQ(simapp::Base64Encode({0xfb, 0xff}), "+/8=");
  config::PasswordKey key;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  // The last password holds a two-byte UTF-8 letter, so bytes above 0x7f have to survive as well.
  for (const std::string clear : {"a", "ab", "abc", "abcd", "p\xc3\xa4sswort mit Leerzeichen"}) {
    const std::string written = simapp::EncipherPassword(clear, key);
    // Guards against a cipher that hands its input back, which the round trip alone might not
    // notice.
    EXPECT_NE(written, clear);
    EXPECT_EQ(config::DecipherPassword(written, key).value_or(""), clear) << clear;
  }
}

}  // namespace
