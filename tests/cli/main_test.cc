// The onguard-bridge executable run as a subprocess: exit statuses and the
// exact lines it writes to standard error.
#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "common/run_binary.h"
#include "common/temp_dir.h"

namespace {

using test_support::RunResult;

// A test writes its input files into dir_, lets Run take the binary to its end, and then compares
// the exit status and output. Of the result, err is the raw standard error, while messages holds
// just the texts of the log lines, so usage text shows up in the first and not in the second.
// googletest builds a fresh fixture for each test.
class Cli : public testing::Test {
 protected:
  // Runs the binary with `args`; `env` is the whole environment (so that a
  // key file of the test's own environment cannot leak in).
  RunResult Run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}) {
    return test_support::RunBinary(args, {.env = env});
  }

  // Gives back a file: URL, the form -conf takes, not a bare path. The file name is fixed, so a
  // test with several configurations runs the binary on one before it writes the next.
  std::string Conf(const std::string& body) { return "file:" + dir_.Write("conf.json", body); }

  TempDir dir_;
};

using Lines = std::vector<std::string>;

TEST_F(Cli, NoOptionsNeedsConfOrConfdir) {
  auto r = Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.messages, (Lines{"Loading Config from ''", "conf or confdir should be specified"}));
  // Every line is a log line, ending with exactly one line break.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
  // The count would also come to two if one line ended in two breaks and the other in none, so
  // blank lines are ruled out separately.
  EXPECT_EQ(r.err.find("\n\n"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

TEST_F(Cli, PendingErrors) {
  struct Case {
    std::vector<std::string> args;
    Lines want;
  };
  // Loading comes before the command is looked at: even the unknown whatever gets the load error.
  // A bare path is refused because it lacks the file: prefix, and fil is too short to hold one.
  // With devices, -confdir does not stand in for -conf, so the message then asks for conf alone.
  const Case cases[] = {
      {{"-cmd", "devices", "-confdir", "/etc/bridge"},
       {"Loading Config from ''", "conf should be specified"}},
      {{"-cmd", "devices"}, {"Loading Config from ''", "conf or confdir should be specified"}},
      {{"-cmd", "daemon", "-conf", "/etc/bridge/a.json"},
       {"Loading Config from '/etc/bridge/a.json'", "Unsupported path type"}},
      {{"-cmd", "login", "-conf", "/etc/bridge/a.json"},
       {"Loading Config from '/etc/bridge/a.json'", "Unsupported path type"}},
      {{"-cmd", "whatever", "-conf", "fil"},
       {"Loading Config from 'fil'", "Unsupported path type"}},
      // A failed load is replaced by the missing-option error where it applies.
      {{"-cmd", "daemon", "-conf", ""},
       {"Loading Config from ''", "conf or confdir should be specified"}},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.messages, c.want) << r.err;
  }
}

TEST_F(Cli, LoadErrorsAreLogged) {
  auto r = Run({"-cmd", "login", "-conf", "file:" + dir_.path() + "/none.json"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_NE(r.messages[1].find("none.json: No such file or directory"), std::string::npos);
  auto bad = Run({"-conf", Conf(R"({"LnlInsecure": "yes"})")});
  EXPECT_EQ(bad.status, 1);
  ASSERT_EQ(bad.messages.size(), 2u);
  EXPECT_NE(bad.messages[1].find("LnlInsecure"), std::string::npos);
}

// A daemon whose state store cannot be loaded ends the program with its
// error as the last line: the daemon is given up as it stands, in
// StateConnecting, and is not destroyed.
TEST_F(Cli, DaemonLoadFailureIsTheLastLine) {
  // Both mapping files hold just a header row, which is enough to load them, so the state store is
  // the one thing left to fail.
  const std::string devices = dir_.Write("devices.tsv", "ID\tNAME\tZENTHRA\n");
  const std::string events = dir_.Write("events.tsv", "ID\tNAME\tLEVEL\n");
  // A store that cannot be opened: its directory would be below a file.
  dir_.Write("plain-file", "");
  // A regular file in the middle of the path stops even root, which missing permissions would not.
  const std::string blocked = dir_.path() + "/plain-file/state";
  struct Case {
    std::string state_url;
    std::string error_part;
  };
  const Case cases[] = {
      {"db:/x", "file source db:/ is unsupported"},
      {"file:" + blocked, dir_.path() + "/plain-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state_url);
    // The raw string pieces join into one JSON object, with StateUrl set to "db:/x" in the first
    // case. The paths go in unescaped, so they must hold no quotes or backslashes.
    const std::string conf =
        Conf(R"({"DevicesUrl": "file:)" + devices + R"(", "AlarmsUrl": "file:)" + events +
             R"(", "StateUrl": ")" + c.state_url + R"("})");
    auto r = Run({"-cmd", "daemon", "-conf", conf});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.messages.size(), 3u) << r.err;
    EXPECT_EQ(r.messages[0], "Loading Config from '" + conf + "'");
    EXPECT_EQ(r.messages[1], "State = StateConnecting");
    EXPECT_NE(r.messages[2].find(c.error_part), std::string::npos) << r.messages[2];
  }
}

TEST_F(Cli, UnknownCommandsDoNothing) {
  std::string conf = Conf(R"({"LnlUrl": "https://127.0.0.1:1"})");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-cmd", "Daemon", "-conf", conf},
        {"-cmd", "nothing", "-conf", conf, "-o", "xml"},
        {"--cmd=Login", "--conf", conf, "trailing", "args"},
        // The usage's switches are no commands.
        {"-cmd", "version", "-conf", conf},
        {"-cmd", "help", "-conf", conf}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.messages.size(), 1u) << r.err;
    EXPECT_EQ(r.messages[0].rfind("Loading Config from '", 0), 0u);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Cli, BadOptionsExitTwoWithUsage) {
  // Options are parsed before anything is loaded, so no Loading Config line comes out. Asking for
  // help ends with status 2 as well.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"},
                                               {"-help"},
                                               {"-bogus"},
                                               {"-conf"},
                                               {"-cmd", "login", "-x", "1"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(r.messages.empty()) << r.err;  // no log lines, not even DEBUG
    EXPECT_NE(r.err.find("Usage of onguard-bridge:\n"), std::string::npos);
    EXPECT_NE(r.err.find("  -conf string\n    \tpath to Config file\n"), std::string::npos);
    EXPECT_NE(r.err.find("\toutput type (default \"json\")\n"), std::string::npos);
  }
  auto r = Run({"-bogus"});
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -bogus\n", 0), 0u);
}

// Key files, through the environment of the process.

const std::string kHexKey = "000102030405060708090a0b0c0d0e0f";
const char* kEncipheredConf = R"({"Credentials": {"Name": "u", "Password": "uvkjiyKWObxx"}})";

TEST_F(Cli, KeyFilesInEitherFormLoadEncipheredPasswords) {
  std::string conf = Conf(kEncipheredConf);
  std::string raw;
  // The bytes 0 to 15 are the same key that kHexKey spells in hex. They include NUL and, as 10, a
  // line feed, so reading the raw form as a line of text would cut it short.
  for (int i = 0; i < 16; ++i) raw.push_back(static_cast<char>(i));
  for (const std::string& content : {raw, kHexKey, kHexKey + "\n"}) {
    std::string key = dir_.Write("key", content);
    auto r = Run({"-cmd", "none", "-conf", conf}, {{"ONGUARD_BRIDGE_KEY_FILE", key}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.messages.size(), 1u) << r.err;
  }
  // The systemd credential works the same way.
  std::filesystem::create_directory(dir_.path() + "/creds");
  dir_.Write("creds/password-key", kHexKey + "\n");
  auto r =
      Run({"-cmd", "none", "-conf", conf}, {{"CREDENTIALS_DIRECTORY", dir_.path() + "/creds"}});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Cli, BadKeyFilesStopTheStartNamingTheFile) {
  std::string conf = Conf(R"({"LnlUrl": "x"})");
  // The sizes are 15, 17, 33, 34 and 0. A raw key has 16 bytes and a hex key 32 digits plus at
  // most one line break, so 33 characters pass in the test above, ending in a line break, and are
  // refused here, ending in a digit. The configuration has no password, yet a bad key file still
  // stops the start.
  for (const std::string& content : {std::string(15, 'k'), std::string(17, 'k'), kHexKey + "0",
                                     kHexKey + "\n\n", std::string("")}) {
    std::string key = dir_.Write("bad-key", content);
    auto r = Run({"-cmd", "none", "-conf", conf}, {{"ONGUARD_BRIDGE_KEY_FILE", key}});
    EXPECT_EQ(r.status, 1) << content.size();
    ASSERT_EQ(r.messages.size(), 2u) << r.err;
    EXPECT_EQ(r.messages[0], "Loading Config from '" + conf + "'");
    EXPECT_NE(r.messages[1].find(key), std::string::npos) << r.messages[1];
    // The key file's contents never appear.
    if (content.size() > 4) {
      // The empty file is left out because an empty string is found at position 0 of any text,
      // which would fail this check.
      EXPECT_EQ(r.err.find(content.substr(0, 15)), std::string::npos);
    }
  }
  auto missing = Run({"-cmd", "none", "-conf", conf},
                     {{"ONGUARD_BRIDGE_KEY_FILE", dir_.path() + "/no-such-key"}});
  EXPECT_EQ(missing.status, 1);
  ASSERT_EQ(missing.messages.size(), 2u);
  EXPECT_NE(missing.messages[1].find(dir_.path() + "/no-such-key"), std::string::npos);
}

TEST_F(Cli, PasswordWithoutKeyFailsToLoad) {
  auto r = Run({"-cmd", "none", "-conf", Conf(kEncipheredConf)});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_NE(r.messages[1].find("password key is not set"), std::string::npos);
  // A credentials directory without the key file is no key either.
  auto r2 = Run({"-cmd", "none", "-conf", Conf(kEncipheredConf)},
                {{"CREDENTIALS_DIRECTORY", dir_.path()}});
  EXPECT_EQ(r2.status, 1);
}

// The daemon's first line after loading says how each secret was written,
// never its value (here a daemon whose state store cannot be opened, so it
// ends at once).
TEST_F(Cli, DaemonSaysWhichFormTheSecretsWereReadIn) {
  const std::string key = dir_.Write("key", kHexKey + "\n");
  const std::string devices = dir_.Write("devices.tsv", "ID\tNAME\tZENTHRA\n");
  const std::string events = dir_.Write("events.tsv", "ID\tNAME\tLEVEL\n");
  struct Case {
    std::string password, token;  // as written
    std::string line;
  };
  // "uvkjiyKWObxx" is "Secret pw", "k/kujS+QeOFytPyjYPAaf+NA" is
  // "zenthra-token-0001", both enciphered under the key.
  const Case cases[] = {
      {"uvkjiyKWObxx", "s3cret-token-0123456789",
       "Configuration secrets: Password enciphered, AckToken as written"},
      {"s3cret-password-12", "", "Configuration secrets: Password as written"},
      {"", "k/kujS+QeOFytPyjYPAaf+NA", "Configuration secrets: AckToken enciphered"},
  };
  for (const Case& c : cases) {
    const std::string conf =
        Conf(R"({"DevicesUrl": "file:)" + devices + R"(", "AlarmsUrl": "file:)" + events +
             R"(", "StateUrl": "db:/x", "Credentials": {"Name": "u", "Password": ")" + c.password +
             R"("}, "AckToken": ")" + c.token + R"("})");
    auto r = Run({"-cmd", "daemon", "-conf", conf}, {{"ONGUARD_BRIDGE_KEY_FILE", key}});
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_EQ(r.messages.size(), 4u) << r.err;
    EXPECT_EQ(r.messages[1], c.line) << r.err;
    EXPECT_EQ(r.messages[2], "State = StateConnecting");
    for (const std::string& secret :
         {c.password, c.token, std::string("Secret pw"), std::string("zenthra-token-0001")}) {
      if (secret.empty()) continue;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
    // The other commands keep their lines as they are.
    auto other = Run({"-cmd", "none", "-conf", conf}, {{"ONGUARD_BRIDGE_KEY_FILE", key}});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.messages.size(), 1u) << other.err;
  }
  // A token too short to be safe stops the start, naming the setting.
  auto r = Run({"-cmd", "daemon", "-conf", Conf(R"({"AckToken": "short-token"})")},
               {{"ONGUARD_BRIDGE_KEY_FILE", key}});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.messages.size(), 2u) << r.err;
  EXPECT_EQ(r.messages[1].rfind("AckToken is shorter than 16 bytes", 0), 0u) << r.messages[1];
  EXPECT_EQ(r.err.find("short-token"), std::string::npos) << r.err;
}

TEST_F(Cli, UnusableHelperAddressStopsTheStart) {
  std::string conf = Conf(R"({"LnlUrl": "x"})");
  // In turn: no colon, no port, no host, a port above 65535, port 0, and one colon too many.
  for (const char* value :
       {"nonsense", "127.0.0.1:", ":50056", "127.0.0.1:70000", "127.0.0.1:0", "a:b:1"}) {
    auto r = Run({"-cmd", "none", "-conf", conf}, {{"ONGUARD_BRIDGE_HELPER_ADDRESS", value}});
    EXPECT_EQ(r.status, 1) << value;
    ASSERT_EQ(r.messages.size(), 2u) << r.err;
    EXPECT_NE(r.messages[1].find("ONGUARD_BRIDGE_HELPER_ADDRESS"), std::string::npos);
  }
  // A well-formed address passes although this test starts no helper there, so the refusals above
  // come from the form of the value.
  auto ok =
      Run({"-cmd", "none", "-conf", conf}, {{"ONGUARD_BRIDGE_HELPER_ADDRESS", "127.0.0.1:50057"}});
  EXPECT_EQ(ok.status, 0) << ok.err;
}

// The cluster settings: the command line, else the environment; a value
// that cannot be used stops the commands that speak to etcd, before they
// do anything.
TEST_F(Cli, ClusterSettingsComeFromTheCommandLineOrTheEnvironment) {
  const std::map<std::string, std::string> env = {{"ONGUARD_BRIDGE_ETCD_ENDPOINTS", "127.0.0.1:1"},
                                                  {"ONGUARD_BRIDGE_LEASE_TTL", "0"}};
  const std::string ttl_error = "-lease-ttl: \"0\" is not a whole number of seconds from 1 to 3600";
  for (const char* cmd : {"daemon", "check", "cluster"}) {
    auto r = Run({"-cmd", cmd, "-confdir", dir_.path()}, env);
    EXPECT_EQ(r.status, 1) << cmd;
    ASSERT_EQ(r.messages.size(), 2u) << r.err;
    EXPECT_EQ(r.messages[1], ttl_error);
  }
  // The command line's value takes the variable's place: the next fault
  // found is the node name's.
  auto r = Run({"-cmd", "daemon", "-confdir", dir_.path(), "-lease-ttl", "3", "-node", "a b"}, env);
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.messages.size(), 2u) << r.err;
  EXPECT_EQ(r.messages[1],
            "-node: \"a b\" is not a name of 1 to 128 letters, digits, '.', '_' or '-'");
  // A cluster setting without endpoints is refused rather than ignored.
  auto alone = Run({"-cmd", "daemon", "-confdir", dir_.path(), "-cluster", "north"});
  EXPECT_EQ(alone.status, 1);
  ASSERT_EQ(alone.messages.size(), 2u) << alone.err;
  EXPECT_EQ(alone.messages[1], "-cluster is given without -etcd-endpoints");
  // Commands that do not speak to etcd do not read them.
  auto other = Run({"-cmd", "none", "-conf", Conf("{}")}, env);
  EXPECT_EQ(other.status, 0) << other.err;
}

}  // namespace
