// The login, directories, devices and events commands: the onguard-bridge
// binary run as a subprocess against the simulated OnGuard, which runs in
// this test process.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/run_binary.h"
#include "common/temp_dir.h"
#include "config/config.h"
#include "config/password.h"
#include "onguard/onguard_sim.h"

namespace {

using Lines = std::vector<std::string>;
using sim::OnGuardSim;
using test_support::ReadFile;
using test_support::RunResult;

// WriteConfig puts this id into the configuration with a trailing CR LF, while the sim requires it
// bare, so a log-in that succeeds also shows that the line break is dropped.
constexpr const char* kAppId = "7d5e4c3b-2a19-4f08-b7e6-d5c4b3a29180";
// Must spell the same bytes, 0 to 15, that the loop in SetUp puts into its PasswordKey. If the two
// differ, the binary deciphers another password than the one the sim was given.
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f";

// The sim listens in this process, and each Run starts the binary as a child that finds it through
// LnlUrl in conf.json. A test changes the sim or the configuration first, then runs a command,
// then compares status, output and the requests the sim recorded. GoogleTest builds a new fixture
// for each test, so nothing carries over between tests, but within one test instances, faults and
// recorded requests stay until they are changed.
class OAApiCommands : public testing::Test {
 protected:
  void SetUp() override {
    key_file_ = dir_.Write("key", std::string(kKeyHex) + "\n");

    // Started before WriteConfig, which reads the sim's BaseUrl. A failed ASSERT here also keeps
    // the test body from running.
    ASSERT_TRUE(sim_.Start());
    sim_.RequireApplicationId(kAppId);
    // The configured password is deciphered with the key; the sim accepts
    // what the bridge will send.
    config::PasswordKey key;
    for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
    auto clear = config::DecipherPassword(kWrittenPassword, key);
    ASSERT_TRUE(clear);
    clear_password_ = *clear;
    // The directory id has to match Directory_id in WriteConfig, as the name has to match
    // Credentials.Name.
    sim_.AddUser("installer", clear_password_, "id-1");
    WriteConfig();
  }

  // Rewrites the same conf.json, so a change takes effect at the next Run. For `url`, nullopt
  // means the sim's address, while an empty string is written as it is; Login needs that
  // difference to reach "LnlUrl is empty".
  void WriteConfig(const std::string& version = "1.0",
                   std::optional<std::string> url = std::nullopt,
                   const std::string& password = kWrittenPassword) {
    nlohmann::json conf = {
        {"Credentials", {{"Name", "installer"}, {"Password", password}, {"Directory_id", "id-1"}}},
        {"Version", version},
        {"LnlUrl", url.value_or(sim_.BaseUrl() + "/")},
        {"LnlInsecure", true},
        {"ApplicationId", std::string(kAppId) + "\r\n"},
    };
    conf_ = "file:" + dir_.Write("conf.json", conf.dump(2));
  }

  // Runs the binary with -conf and `args`; `input` is standard input (none:
  // closed at once).
  RunResult Run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    // `args` is taken by value, so the insertion leaves the caller's list alone. conf_ is read at
    // the time of the call, after any WriteConfig the test made.
    args.insert(args.begin(), {"-conf", conf_});
    return test_support::RunBinary(
        args, {.env = {{"ONGUARD_BRIDGE_KEY_FILE", key_file_}}, .input = input});
  }

  std::string Loading() const { return "Loading Config from '" + conf_ + "'"; }

  // The ids follow from the numbers: panel 1 is listed as 001/000/000 and reader 2 on panel 1 as
  // 001/002/000. The panel's name holds &, < and > because JSON output escapes them and TSV output
  // does not.
  void SetTwoDevices() {
    sim_.SetInstances("Lnl_Panel", {OnGuardSim::Panel(1, "Main & <Lobby>")});
    sim_.SetInstances("Lnl_Reader", {OnGuardSim::Reader(1, 2, "Front door")});
  }

  // The password as the configuration file holds it, enciphered. It can serve as WriteConfig's
  // default argument above its own declaration because default arguments are looked up in the
  // complete class.
  static constexpr const char* kWrittenPassword = "c2EyvwF3IDZjr5B5f2Sg";
  sim::OnGuardSim sim_;
  TempDir dir_;
  std::string key_file_, conf_, clear_password_;
};

TEST_F(OAApiCommands, Login) {
  auto r = Run({"-cmd", "login"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The client's own line shows: the login command's oaapi logger writes.
  EXPECT_EQ(r.messages, (Lines{Loading(), "Logged in ok", "Logged in OK"}));
  EXPECT_EQ(r.out, "");
  auto reqs = sim_.Requests();
  // The login command sends a single request, so it makes no log-out call. The ASSERT guards the
  // indexing below.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Application-Id"), kAppId);
  // The request carries the deciphered password, not the text from the file, and the line after
  // checks that standard error never shows it.
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["password"], clear_password_);
  EXPECT_EQ(r.err.find(clear_password_), std::string::npos);

  // This text must still decipher without an error: the failure wanted is OnGuard's 401 answer,
  // not a configuration that does not load.
  WriteConfig("1.0", std::nullopt, "d3Jvbmc=");
  r = Run({"-cmd", "login"});
  EXPECT_EQ(r.status, 1);
  // The error line is the status code followed by the response body unchanged, so the sim's JSON
  // appears in it word for word.
  EXPECT_EQ(
      r.messages,
      (Lines{
          Loading(),
          R"(Reuqest error: [Code 401]. {"error":{"code":"openaccess.general.invalidcredentials",)"
          R"("message":"The user name or password is not valid."}})"}));

  // No OnGuard address: refused before any request.
  sim_.ClearRequests();
  WriteConfig("1.0", "");
  r = Run({"-cmd", "login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.messages, (Lines{Loading(), "LnlUrl is empty"}));
  // Without a scheme the value is not read as having a host, although it looks like one. The empty
  // request list checked below covers this run and the one before it.
  WriteConfig("1.0", "onguard.example.com");
  r = Run({"-cmd", "devices"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.messages, (Lines{Loading(), "LnlUrl \"onguard.example.com\" has no host"}));
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST_F(OAApiCommands, Directories) {
  sim_.SetDirectories(
      {OnGuardSim::Directory("id-1", "50% <off> & %s"), OnGuardSim::Directory("id-2", "Windows")});
  WriteConfig("3.0");  // directories always asks for version 1.0
  auto r = Run({"-cmd", "directories"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[\n {\n  \"Id\": \"id-1\",\n  \"Name\": \"50% \\u003coff\\u003e \\u0026 %s\"\n },"
            "\n {\n  \"Id\": \"id-2\",\n  \"Name\": \"Windows\"\n }\n]");
  EXPECT_EQ(r.messages, Lines{Loading()});  // the client is silent
  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 1u);  // no log-in
  EXPECT_EQ(reqs[0].target, "/api/access/onguard/openaccess/directories?version=1.0");

  r = Run({"-cmd", "directories", "-o", "tsv"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ID\tNAME\nid-1\t50% <off> & %s\nid-2\tWindows\n");

  // For directories an unknown output type prints nothing and still succeeds; for devices and
  // events it is an error with status 1 (see ListingsToStandardOutput).
  r = Run({"-cmd", "directories", "-o", "xml"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");

  sim_.SetDirectories({});
  r = Run({"-cmd", "directories"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[]");

  sim::OnGuardFault fault;
  // Part of the request target seen above. The fault is added last because the earlier runs need a
  // working answer.
  fault.target_part = "/directories";
  fault.response.status = 500;
  fault.response.body = "broken";
  sim_.AddFault(fault);
  r = Run({"-cmd", "directories", "-o", "tsv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.messages, (Lines{Loading(), "Reuqest error: [Code 500]. broken"}));
}

TEST_F(OAApiCommands, ListingsToStandardOutput) {
  SetTwoDevices();
  auto r = Run({"-cmd", "devices", "-o", "tsv"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The header names three columns but the rows have two: the third is left for the installer to
  // fill in.
  EXPECT_EQ(r.out,
            "ID\tNAME\tZENTHRA CAMERA ID\n"
            "001/000/000\tMain & <Lobby>\n"
            "001/002/000\tFront door\n");
  // Listing commands log nothing about the log-in, unlike the login command with its two lines.
  EXPECT_EQ(r.messages, Lines{Loading()});

  r = Run({"-cmd", "devices"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "[\n"
            " {\n"
            "  \"Id\": \"001/000/000\",\n"
            "  \"Name\": \"Main \\u0026 \\u003cLobby\\u003e\",\n"
            "  \"ParentId\": \"\"\n"
            " },\n"
            " {\n"
            "  \"Id\": \"001/002/000\",\n"
            "  \"Name\": \"Front door\",\n"
            "  \"ParentId\": \"\"\n"
            " }\n"
            "]\n");

  r = Run({"-cmd", "events"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[]\n");
  // Given with subtype 12 before 2, yet listed as 004/002 and then 004/012, so the output does not
  // follow the order in which the sim was filled.
  sim_.SetInstances("Lnl_EventSubtypeDefinition",
                    {OnGuardSim::EventSubtype(4, 12, "Access Granted"),
                     OnGuardSim::EventSubtype(4, 2, "Door \"Forced\"")});
  r = Run({"-cmd", "events"});
  EXPECT_EQ(r.out,
            "[\n {\n  \"Id\": \"004/002\",\n  \"Name\": \"Door \\\"Forced\\\"\"\n },\n"
            " {\n  \"Id\": \"004/012\",\n  \"Name\": \"Access Granted\"\n }\n]\n");
  r = Run({"-cmd", "events", "-o", "tsv"});
  EXPECT_EQ(r.out, "ID\tNAME\tZENTHRA LEVEL\n004/002\tDoor \"Forced\"\n004/012\tAccess Granted\n");

  // Type names are case-sensitive, so "TSV" is refused. The empty type is not replaced by the
  // default: its message has two spaces in a row, "Output type  is not defined".
  for (const char* type : {"TSV", "xml", ""}) {
    r = Run({"-cmd", "devices", "-o", type});
    EXPECT_EQ(r.status, 1) << type;
    EXPECT_EQ(r.out, "") << type;
    EXPECT_EQ(r.messages,
              (Lines{Loading(), std::string("Output type ") + type + " is not defined"}));
  }
}

TEST_F(OAApiCommands, ListingFailures) {
  SetTwoDevices();
  sim::OnGuardFault fault;
  // The panel and the reader can still be read, but one failing class fails the whole listing.
  // Nothing is printed, so a partial list cannot be taken for a full one.
  fault.target_part = "Lnl_AlarmInput";
  fault.response.status = 503;
  fault.response.body = "later";
  sim_.AddFault(fault);
  auto r = Run({"-cmd", "devices", "-o", "tsv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.messages, (Lines{Loading(), "Reuqest error: [Code 503]. later"}));

  // The fault is still set, but it concerns a class of the devices listing; the events run fails
  // earlier, at the log-in.
  WriteConfig("1.0", std::nullopt, "d3Jvbmc=");
  r = Run({"-cmd", "events"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[1].rfind("Reuqest error: [Code 401]. ", 0), 0u);
}

TEST_F(OAApiCommands, OutputFile) {
  SetTwoDevices();
  const std::string tsv =
      "ID\tNAME\tZENTHRA CAMERA ID\n001/000/000\tMain & <Lobby>\n001/002/000\tFront door\n";
  const std::string path = dir_.path() + "/devices.tsv";

  // A new file is written without asking, mode 0644 less the umask: a
  // mapping file is data, not a program.
  auto r = Run({"-cmd", "devices", "-o", "tsv", "-file", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(path), tsv);
  // umask() can be read only by setting it, so it is set to 0 and put back at once. The child
  // inherits it: with 022 the new file has mode 0644, with 077 it has 0600.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  // The prompt goes to standard output even with -file, so it is the whole of r.out in the cases
  // below.
  const std::string prompt = "This will overwrite " + path + ". Do you want to continue? (Y/n) ";
  struct Case {
    std::optional<std::string> input;
    int status;
    bool overwritten;
    std::string error;
  };
  // Only the exact word "Y" overwrites; blanks before it are skipped and the line break after it
  // is optional. Any other word declines, which is no error: status 0 and the file untouched. A
  // line without a word and an input that ends at once are errors with status 1, and they leave
  // the file alone too.
  const Case cases[] = {
      {"Y\n", 0, true, ""},
      {" \tY\n", 0, true, ""},
      {"Y", 0, true, ""},
      {"y\n", 0, false, ""},
      {"yes\n", 0, false, ""},
      {"n\n", 0, false, ""},
      {"N\n", 0, false, ""},
      {"Yes\n", 0, false, ""},
      {"\n", 1, false, "unexpected newline"},
      {"  \n", 1, false, "unexpected newline"},
      {"", 1, false, "EOF"},
      {std::nullopt, 1, false, "EOF"},
  };
  for (const Case& c : cases) {
    // Restored for every case, since an accepted one replaces the content. Mode 0640 differs from
    // the 0644 a new file gets under umask 022, so a file that was recreated instead of rewritten
    // would show.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "keep me";
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    r = Run({"-cmd", "devices", "-o", "tsv", "-file", path}, c.input);
    const std::string shown = c.input ? *c.input : "(closed)";
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.out, prompt) << shown;
    EXPECT_EQ(ReadFile(path), c.overwritten ? tsv : "keep me") << shown;
    // A file written over keeps its mode.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << shown;
    Lines want{Loading()};
    if (!c.error.empty()) want.push_back(c.error);
    EXPECT_EQ(r.messages, want) << shown;
  }

  // An output type that is not defined is found after the file was opened:
  // the file is left empty.
  const std::string fresh = dir_.path() + "/fresh.json";
  // No input is given and none is needed: the file does not exist yet, so there is no prompt.
  r = Run({"-cmd", "events", "-o", "xml", "-file", fresh});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.messages, (Lines{Loading(), "Output type xml is not defined"}));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_EQ(ReadFile(fresh), "");

  // A path whose directory does not exist cannot be opened.
  r = Run({"-cmd", "events", "-file", dir_.path() + "/no/such/dir.json"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_NE(r.messages[1].find("No such file or directory"), std::string::npos);
}

TEST_F(OAApiCommands, TsvListingBecomesAMappingFile) {
  SetTwoDevices();
  auto r = Run({"-cmd", "devices", "-o", "tsv"});
  ASSERT_EQ(r.status, 0);
  // The installer adds a tab and the Zenthra camera to each row.
  std::istringstream rows(r.out);
  std::string mapping, row;
  // The header is copied without a third field added; LoadDevices does not count it as a device,
  // hence two entries from three lines.
  std::getline(rows, row);
  mapping = row + "\n";
  // Numbers the cameras in row order: the first row becomes 001/000/000, "Main & <Lobby>", cam-1,
  // and the second one ends in cam-2.
  int n = 0;
  while (std::getline(rows, row)) mapping += row + "\tcam-" + std::to_string(++n) + "\n";
  auto loaded = config::LoadDevices("file:" + dir_.Write("devices.tsv", mapping),
                                    base::Logger::Discard("main"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].LenelObj->Id, "001/000/000");
  EXPECT_EQ((*loaded)[0].LenelObj->Name, "Main & <Lobby>");
  EXPECT_EQ((*loaded)[0].ZenthraId, "cam-1");
  EXPECT_EQ((*loaded)[1].LenelObj->Id, "001/002/000");
  EXPECT_EQ((*loaded)[1].ZenthraId, "cam-2");
}

// The files of a directory, by name.
std::set<std::string> Entries(const std::string& dir) {
  // A set, because directory_iterator gives no particular order and the caller compares two
  // listings for equality.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

TEST_F(OAApiCommands, UpdateKeepsTheInstallersColumn) {
  sim_.SetInstances("Lnl_Panel", {OnGuardSim::Panel(1, "Main panel")});
  sim_.SetInstances("Lnl_Reader",
                    {OnGuardSim::Reader(1, 2, "Front door"), OnGuardSim::Reader(1, 4, "Side door"),
                     OnGuardSim::Reader(1, 5, "Lobby\t\"east\"")});
  // The installer's file: a device renamed since, one mapped with a note
  // in a fourth column, one with a quoted camera id, one not mapped, and
  // two that OnGuard no longer has.
  const std::string old_file =
      "id\tname\tcamera\n"
      "001/002/000\tFront door (old)\tcam-1\tby the stairs\n"
      "001/003/000\tBack door\tcam-2\n"
      "001/000/000\tMain panel\n"
      "001/004/000\tSide door\t\"cam \"\"4\"\"\"\n"
      "009/009/000\tOld\n";
  const std::string path = dir_.Write("devices.tsv", old_file);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // Taken after the file is written, so that the comparison after the update shows only what the
  // update itself left behind.
  const auto before = Entries(dir_.path());

  auto r = Run({"-cmd", "devices", "-o", "tsv", "-update", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // no prompt: nothing of the installer's is lost
  // The header is replaced, and names and row order come from the new listing. From the third
  // column on, the old text is kept as written, quotes and fourth column included. The new
  // reader's name contains a tab, so it is quoted and its own quotes are doubled.
  EXPECT_EQ(ReadFile(path),
            "ID\tNAME\tZENTHRA CAMERA ID\n"
            "001/000/000\tMain panel\n"
            "001/002/000\tFront door\tcam-1\tby the stairs\n"
            "001/004/000\tSide door\t\"cam \"\"4\"\"\"\n"
            "001/005/000\t\"Lobby\t\"\"east\"\"\"\n");
  EXPECT_EQ(
      r.messages,
      (Lines{Loading(),
             path + " line 3: device 001/003/000 is no longer in OnGuard: its row (\"cam-2\") "
                    "is left out",
             path + " line 6: device 009/009/000 is no longer in OnGuard: its row (no third "
                    "column) is left out",
             "Updated " + path + ": 4 devices, 2 keep their third column, 1 new; 2 gone"}));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Entries(dir_.path()), before);  // replaced, no temporary file left
  // What the daemon loads from it: the two mapped rows, as they were.
  auto loaded = config::LoadDevices("file:" + path, base::Logger::Discard("main"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Four rows were written but only those with a third column are loaded. The quoted camera id
  // comes back as cam "4", without its outer quotes.
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].ZenthraId, "cam-1");
  EXPECT_EQ((*loaded)[1].ZenthraId, "cam \"4\"");

  // Event types alike, through a symbolic link: the file it names is
  // replaced and the link stays.
  sim_.SetInstances("Lnl_EventSubtypeDefinition", {OnGuardSim::EventSubtype(4, 12, "Granted"),
                                                   OnGuardSim::EventSubtype(4, 13, "Denied")});
  const std::string events = dir_.Write("events.tsv", "h\n004/013\tDenied\tALERT\n");
  const std::string link = dir_.path() + "/events-link.tsv";
  std::filesystem::create_symlink(events, link);
  // No -o is given, and the update still writes tsv, although the usage names json as the default.
  // Only an explicit "-o json" is refused, as UpdateRefusals checks.
  r = Run({"-cmd", "events", "-update", link});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(events),
            "ID\tNAME\tZENTHRA LEVEL\n004/012\tGranted\n004/013\tDenied\tALERT\n");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // The message names the path as given, here the link, not the file that was replaced.
  EXPECT_EQ(r.messages.back(),
            "Updated " + link + ": 2 event types, 1 keep their third column, 1 new; 0 gone");
}

TEST_F(OAApiCommands, UpdateRefusals) {
  SetTwoDevices();
  const std::string path = dir_.Write("devices.tsv", "h\n001/002/000\tFront door\tcam-1\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string error_part;
  };
  const std::string bad = dir_.Write("bad.tsv", "h\n001/002/000\tDoor \"A\"\tcam-1\n");
  const std::string missing = dir_.path() + "/missing.tsv";
  const Case cases[] = {
      {"with -file",
       {"-update", path, "-file", dir_.path() + "/x.tsv"},
       "-file and -update both name the output file"},
      {"as JSON", {"-update", path, "-o", "json"}, "-update writes a mapping file (tsv), not json"},
      {"a file that is not there", {"-update", missing}, "open " + missing},
      {"a file that does not load", {"-update", bad}, bad + ": parse error on line 2"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-cmd", "devices"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Counts requests of every kind, log-ins included. An equal count after the run shows that the
    // refusal came before OnGuard was contacted.
    const auto logins = sim_.Requests().size();
    auto r = Run(args);
    EXPECT_EQ(r.status, 1) << c.what;
    ASSERT_EQ(r.messages.size(), 2u) << c.what << "\n" << r.err;
    EXPECT_NE(r.messages[1].find(c.error_part), std::string::npos)
        << c.what << ": " << r.messages[1];
    EXPECT_EQ(sim_.Requests().size(), logins) << c.what << ": OnGuard was asked";
  }
  // A refused update must leave the installer's file as it was, and must not create the missing
  // file or the one named by -file.
  EXPECT_EQ(ReadFile(path), "h\n001/002/000\tFront door\tcam-1\n");
  EXPECT_EQ(ReadFile(bad), "h\n001/002/000\tDoor \"A\"\tcam-1\n");
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/x.tsv"));
}

}  // namespace
