/*
 * Exercises the configuration and mapping-file loaders through real files: a test writes its text
 * into a temporary directory, hands the resulting "file:" location to a loader and checks the
 * values or the error text that come back. The first tests cover locations and key matching, on
 * which the loaders rest. The next ones cover the settings, then the secrets, where one fixed key
 * deciphers values given as literals or made on the spot by EncipherPassword. The last group reads
 * tab-separated mapping files and also captures the log, since rows that are too short are
 * reported there and not as an error.
 */
#include "config/config.h"

#include <unistd.h>

#include <optional>
#include <random>
#include <sstream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/malformed_json.h"
#include "common/temp_dir.h"

namespace config {
namespace {

// The enciphered literals below, such as "uvkjiyKWObxx" for "Secret pw", were made under this key.
// Changing a byte here means making them all again.
const PasswordKey kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// GoogleTest builds a new fixture object for every test, so each test has its own dir_ and file
// names may repeat from one test to the next.
class ConfigFiles : public testing::Test {
 protected:
  // Writes the file and gives the location a loader takes. Tests call it in loops with the same
  // name and other content, so they rely on a second write replacing the first.
  std::string Loc(const std::string& name, const std::string& content) {
    return "file:" + dir_.Write(name, content);
  }
  // Used directly where a test needs a bare path, or the path of a file that was not written.
  TempDir dir_;
};

TEST_F(ConfigFiles, LocationsNeedTheFileScheme) {
  std::string path = dir_.Write("a.json", "{}");
  // The scheme must be there in full and in lower case: "fil" is cut short, a bare path has none,
  // and "File:" differs only by case.
  for (const std::string& loc : {std::string("fil"), std::string(""), path, "File:" + path,
                                 std::string("http://x/a.json")}) {
    auto got = GetContent(loc);
    ASSERT_FALSE(got) << loc;
    EXPECT_EQ(got.error().message(), "Unsupported path type");
    // The reader must refuse the location when it is asked for, with the same words, and not at
    // the first read.
    auto reader = GetContentReader(loc);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().message(), "Unsupported path type");
  }
  auto got = GetContent("file:" + path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{}");
}

// The three naming rules on the same values: a location (configuration,
// mapping files), a mapping file as directory mode watches it, StateUrl.
TEST(Locations, EachRuleOnTheSameValues) {
  const std::string kUnsupported = "Unsupported path type";
  // The last three fields hold either the path a rule gives or the text of its error. One table
  // can then show where the three rules part on the same value.
  struct Case {
    std::string value;
    std::string location;  // path, or the error
    std::string watched;
    std::string state;
  };
  // LocationPath wants exactly "file:". WatchedPath looks only at the length and drops five
  // characters whatever they are, so "db:/var/x" loses "db:/v" and leaves "ar/x". StateDirectory
  // compares the first four characters with "file" and also drops five, so "file;/a" gives "/a"
  // while "db:/var/x" is refused with "db:/" in the error. The bare "file:" has an empty path,
  // which none of the three treats as an error.
  const Case cases[] = {
      {"file:/a/b", "/a/b", "/a/b", "/a/b"},
      {"file:", "", "", ""},
      {"file;/a", kUnsupported, "/a", "/a"},
      {"File:/a", kUnsupported, "/a", "file source File is unsupported"},
      {"db:/var/x", kUnsupported, "ar/x", "file source db:/ is unsupported"},
      {"file", kUnsupported, "DevicesUrl \"file\" is too short for a file: location",
       "file source file is unsupported"},
      {"fil", kUnsupported, "DevicesUrl \"fil\" is too short for a file: location",
       "file source fil is unsupported"},
      {"", kUnsupported, "DevicesUrl \"\" is too short for a file: location",
       "file source  is unsupported"},
  };
  // Folds a result into one string, so that values and errors compare with the same table column.
  auto text = [](const base::Result<std::string>& r) { return r ? *r : r.error().message(); };
  for (const Case& c : cases) {
    EXPECT_EQ(text(LocationPath(c.value)), c.location) << c.value;
    EXPECT_EQ(text(WatchedPath("DevicesUrl", c.value)), c.watched) << c.value;
    EXPECT_EQ(text(StateDirectory(c.value)), c.state) << c.value;
  }
  // FileLocation only puts the scheme in front: a relative path stays relative and LocationPath
  // gives it back unchanged.
  EXPECT_EQ(FileLocation("/etc/bridge/a.json"), "file:/etc/bridge/a.json");
  EXPECT_EQ(text(LocationPath(FileLocation("rel/a.json"))), "rel/a.json");
}

// The exact name wins; else the first that differs only by ASCII case.
TEST(Keys, ExactMatchWinsThenFirstCaseFold) {
  using Names = std::vector<std::string_view>;
  // `match` is an index into `names`, or nothing when no name fits.
  struct Case {
    std::string_view key;
    Names names;
    std::optional<std::size_t> match;
  };
  // In the first case index 0 already fits by case folding, yet the exact name at index 1 wins. In
  // the second nothing is exact, so the earliest fold, 0, is taken. The two accented letters
  // differ in their second byte, 0x89 against 0xA9, by the same 0x20 that parts ASCII cases.
  // Folding by that bit alone would wrongly match them.
  const Case cases[] = {
      {"Version", {"version", "Version"}, 1},
      {"VERSION", {"Version", "version"}, 0},
      {"version", {"LnlUrl", "Version"}, 1},
      {"Versio", {"Version"}, std::nullopt},
      {"\xC3\x89t", {"\xC3\xA9t"}, std::nullopt},  // only ASCII letters fold
      {"", {"a", ""}, 1},
      {"a", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchKey(c.key, c.names), c.match) << c.key;
}

// The three locations have a valid scheme but an empty path, a missing file and a directory. Their
// errors must therefore come from the file system and not from the scheme check.
TEST_F(ConfigFiles, FileSystemFaultsAreReturned) {
  for (const std::string& loc :
       {std::string("file:"), "file:" + dir_.path() + "/missing.json", "file:" + dir_.path()}) {
    auto got = GetContent(loc);
    ASSERT_FALSE(got) << loc;
    EXPECT_NE(got.error().message(), "Unsupported path type");
    // A file that cannot be read fails when the reader is made, so a caller holding a reader has
    // got past these faults.
    EXPECT_FALSE(GetContentReader(loc)) << loc;
  }
  // The system's own words must reach the message, as they tell the operator what is wrong.
  EXPECT_NE(GetContent("file:" + dir_.path() + "/missing.json")
                .error()
                .message()
                .find("No such file or directory"),
            std::string::npos);
}

// Only a path that does not exist is a not-found error (directory mode
// takes it for a deleted configuration); every reader reports it alike.
TEST_F(ConfigFiles, OnlyAMissingFileIsNotFound) {
  // Exists so that "/below" can be added to it: a path that runs through a regular file fails in
  // another way than a missing one and must not count as not found.
  const std::string present = Loc("c.json", "{}");
  const std::pair<std::string, bool> cases[] = {
      {"file:" + dir_.path() + "/missing.json", true},
      {"file:" + dir_.path() + "/no-dir/c.json", true},
      {"file:" + dir_.path(), false},  // a directory
      {"http://x/c.json", false},      // not a location
      {present + "/below", false},     // a file where a directory should be
  };
  // The same location goes through both content functions and all three loaders. A loader that
  // wrapped the error and lost its kind would show up here.
  for (const auto& [loc, not_found] : cases) {
    SCOPED_TRACE(loc);
    auto content = GetContent(loc);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().Is(base::ErrorKind::kNotFound), not_found)
        << content.error().message();
    auto reader = GetContentReader(loc);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().Is(base::ErrorKind::kNotFound), not_found);
    auto cfg = LoadConfig(loc, std::nullopt);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Is(base::ErrorKind::kNotFound), not_found);
    // No location in the table yields rows to count, so a null logger is enough.
    auto devices = LoadDevices(loc, nullptr);
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().Is(base::ErrorKind::kNotFound), not_found);
    auto events = LoadEvents(loc, nullptr);
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().Is(base::ErrorKind::kNotFound), not_found);
  }
  // A file that is there but does not parse is a plain error.
  auto bad = LoadConfig(Loc("bad.json", "{"), std::nullopt);
  // The file holds a lone "{", so it opens and reads well and fails only in the parser.
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(base::ErrorKind::kNotFound));
}

TEST_F(ConfigFiles, RelativeLocationsUseTheWorkingDirectory) {
  dir_.Write("rel.json", "{\"Version\":\"6.0\"}");
  // getcwd fails if the path does not fit, and the check then ends the test before the directory
  // is changed.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  auto cfg = LoadConfig("file:rel.json", std::nullopt);
  // Goes back before the result is looked at. A failed ASSERT returns from the test at once, and
  // the working directory belongs to the whole process, so later tests would otherwise run in the
  // temporary directory.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Version, "6.0");
}

TEST_F(ConfigFiles, ReadsEveryKey) {
  // The file gives no Password, which is why it loads without a key and why Password is expected
  // empty below while its neighbours are filled.
  auto cfg = LoadConfig(Loc("c.json", R"({
    "Credentials": {"Name": "admin", "Oidc": "tok", "Directory_id": "id1"},
    "Version": "1.0", "LnlUrl": "https://lnl", "ZenthraUrl": "thrift://z:1",
    "DevicesUrl": "file:d.tsv", "AlarmsUrl": "file:e.tsv",
    "StateUrl": "file:/var/st", "LnlInsecure": true,
    "ApplicationId": "00000000-0000-0000-0000-000000000001"})"),
                        std::nullopt);
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(cfg->Credentials);
  EXPECT_EQ(cfg->Credentials->Name, "admin");
  EXPECT_EQ(cfg->Credentials->Password, "");
  EXPECT_EQ(cfg->Credentials->Oidc, "tok");
  EXPECT_EQ(cfg->Credentials->Directory_id, "id1");
  EXPECT_EQ(cfg->Version, "1.0");
  EXPECT_EQ(cfg->LnlUrl, "https://lnl");
  EXPECT_EQ(cfg->ZenthraUrl, "thrift://z:1");
  EXPECT_EQ(cfg->DevicesUrl, "file:d.tsv");
  EXPECT_EQ(cfg->AlarmsUrl, "file:e.tsv");
  EXPECT_EQ(cfg->StateUrl, "file:/var/st");
  EXPECT_TRUE(cfg->LnlInsecure);
  EXPECT_EQ(cfg->ApplicationId, "00000000-0000-0000-0000-000000000001");
}

TEST_F(ConfigFiles, KeysMatchWithoutRegardToCase) {
  // "Versions" must not be taken for "Version": it holds a number, so a match by prefix would fail
  // the load as a wrong kind. Keys that match nothing are passed over whatever they hold, nested
  // values included.
  auto cfg = LoadConfig(Loc("c.json",
                            R"({"lnlinsecure": true, "LNLURL": "u", "credentials": {"NAME": "n",
              "directory_ID": "d"}, "Unknown": [1, {"x": 2}], "Versions": 5})"),
                        std::nullopt);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->LnlInsecure);
  EXPECT_EQ(cfg->LnlUrl, "u");
  EXPECT_EQ(cfg->Credentials->Name, "n");
  EXPECT_EQ(cfg->Credentials->Directory_id, "d");
  EXPECT_EQ(cfg->Version, "");
}

TEST_F(ConfigFiles, AbsentValuesStayEmpty) {
  // A null is treated like a key that is not there, for a string and for a whole object, and is
  // not a wrong kind.
  auto cfg = LoadConfig(Loc("c.json", R"({"LnlUrl": null, "Credentials": null})"), std::nullopt);
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(cfg->Credentials);  // absent credentials count as empty ones
  EXPECT_EQ(cfg->Credentials->Name, "");
  EXPECT_EQ(cfg->LnlUrl, "");
  EXPECT_FALSE(cfg->LnlInsecure);
  EXPECT_EQ(cfg->DevicesUrl, "");
}

// The acknowledge endpoint's address: optional, matched like any key; an
// absent, null or empty value keeps port 3333 on every interface.
TEST_F(ConfigFiles, AckAddress) {
  // The default is filled in by the load itself, so readers of AckAddress see ":3333" and not an
  // empty text. A port of 0 written out is kept and does not fall back to the default.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", ":3333"},
      {R"({"AckAddress": null})", ":3333"},
      {R"({"AckAddress": ""})", ":3333"},
      {R"({"AckAddress": "10.0.0.5:4444"})", "10.0.0.5:4444"},
      {R"({"ackaddress": ":0"})", ":0"},
  };
  for (const auto& [text, address] : cases) {
    auto cfg = LoadConfig(Loc("c.json", text), std::nullopt);
    ASSERT_TRUE(cfg) << text << ": " << cfg.error().message();
    EXPECT_EQ(cfg->AckAddress, address) << text;
  }
  // A bare port number is a wrong kind, not a short way of writing ":3333". The error has to name
  // the setting.
  auto cfg = LoadConfig(Loc("c.json", R"({"AckAddress": 3333})"), std::nullopt);
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message().find("AckAddress"), std::string::npos);
}

// The bound on live events waiting for publishing: optional, a count; absent,
// null or 0 keeps the daemon's default.
TEST_F(ConfigFiles, LiveEventsBound) {
  // Unlike AckAddress, the default is not filled in here: the field stays 0. After loading, an
  // absent bound and a written 0 cannot be told apart.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {R"({})", 0},
      {R"({"LiveEventsBound": null})", 0},
      {R"({"LiveEventsBound": 0})", 0},
      {R"({"LiveEventsBound": 250000})", 250000},
      {R"({"liveeventsbound": 7})", 7},
  };
  for (const auto& [text, bound] : cases) {
    auto cfg = LoadConfig(Loc("c.json", text), std::nullopt);
    ASSERT_TRUE(cfg) << text << ": " << cfg.error().message();
    EXPECT_EQ(cfg->LiveEventsBound, bound) << text;
  }
  // A negative number, a fraction and a number in quotes are each refused rather than wrapped,
  // rounded or converted. The error gives the key with its "Config." prefix.
  for (const char* text : {R"({"LiveEventsBound": -1})", R"({"LiveEventsBound": 1.5})",
                           R"({"LiveEventsBound": "1000"})"}) {
    auto cfg = LoadConfig(Loc("c.json", text), std::nullopt);
    ASSERT_FALSE(cfg) << text;
    EXPECT_NE(cfg.error().message().find("Config.LiveEventsBound"), std::string::npos)
        << cfg.error().message();
  }
}

TEST_F(ConfigFiles, WrongKindsAndBadJsonFail) {
  // Three groups: values of the wrong kind, with no conversion from "true" or 1 to a boolean;
  // valid JSON whose top level is not an object; and text that is not JSON, through a trailing
  // comma, extra characters after the end, or no content at all.
  const char* bad[] = {
      R"({"LnlInsecure": "true"})",
      R"({"lnlinsecure": 1})",
      R"({"LnlUrl": 5})",
      R"({"Version": ["1.0"]})",
      R"({"Credentials": "admin"})",
      R"({"Credentials": {"Password": 1234}})",
      R"([1, 2])",
      R"({"LnlUrl": "u",})",
      R"({"LnlUrl": "u"} x)",
      "",
  };
  for (const char* text : bad) {
    // The key is supplied so that a missing key cannot be the reason the Password case fails.
    auto cfg = LoadConfig(Loc("c.json", text), kKey);
    EXPECT_FALSE(cfg) << text;
  }
  auto cfg = LoadConfig(Loc("c.json", R"({"LnlInsecure": "yes"})"), kKey);
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message().find("LnlInsecure"), std::string::npos);
}

// A file the JSON reader refuses: the error gives the reader's kind of
// fault and its line and column, and nothing of the text read.
TEST_F(ConfigFiles, MalformedFilesShowNoPartOfTheirSecrets) {
  for (const test_support::MalformedJson& c : test_support::MalformedSecretFiles()) {
    auto cfg = LoadConfig(Loc("m.json", c.text), kKey);
    ASSERT_FALSE(cfg) << c.name;
    const std::string& error = cfg.error().message();
    // Checked apart from the exact text below, so that a leaked secret can be told from a mere
    // change of wording.
    EXPECT_EQ(test_support::PartShown(error, c.secret), "") << c.name << ": " << error;
    EXPECT_EQ(error, test_support::ExpectedError(c)) << c.name;
  }
}

TEST_F(ConfigFiles, DeciphersThePassword) {
  // The twelve base64 characters decode to nine bytes, which decipher to the nine of "Secret pw".
  auto cfg = LoadConfig(
      Loc("c.json", R"({"Credentials": {"Name": "u", "Password": "uvkjiyKWObxx"}})"), kKey);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Credentials->Password, "Secret pw");
}

TEST_F(ConfigFiles, KeepsClearAndEmptyPasswords) {
  // Read as written although a key is given: "abc" is shorter than one base64 group, "p@ssword"
  // has a character outside the alphabet, and the empty text has nothing to decipher.
  for (const char* pw : {"abc", "p@ssword", ""}) {
    // The password is pasted into the JSON text without escaping, so samples here must not contain
    // quotes or backslashes.
    auto cfg = LoadConfig(Loc("c.json", std::string(R"({"Credentials":
        {"Password": ")") + pw + "\"}}"),
                          kKey);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Credentials->Password, pw);
  }
}

TEST_F(ConfigFiles, PasswordWithoutKeyFailsAndSaysHow) {
  auto cfg =
      LoadConfig(Loc("c.json", R"({"Credentials": {"Password": "uvkjiyKWObxx"}})"), std::nullopt);
  // The text is base64 from end to end, so without a key it might be enciphered. The load stops
  // there instead of passing the enciphered text on as the password.
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message().find("password key is not set"), std::string::npos);
  EXPECT_NE(cfg.error().message().find("ONGUARD_BRIDGE_KEY_FILE"), std::string::npos);
  // Without a password no key is needed.
  EXPECT_TRUE(LoadConfig(Loc("d.json", R"({"Credentials": {"Name": "x"}})"), std::nullopt));
}

// The acknowledge endpoint's settings: all optional, read with the same
// key rules as the others, checked at load.
TEST_F(ConfigFiles, AckAccessSettings) {
  auto absent = LoadConfig(Loc("a.json", "{}"), std::nullopt);
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_TRUE(absent->AckAllowFrom.empty());
  EXPECT_EQ(absent->AckToken, "");
  EXPECT_EQ(absent->AckTlsCertFile, "");
  // As with LiveEventsBound, 0 stands for a limit that was not given.
  EXPECT_EQ(absent->AckMaxConnections, 0);
  EXPECT_EQ(absent->AckMaxConnectionsPerSource, 0);

  // Some keys are in lower case on purpose, to show that these settings fold case too. The token
  // is 24 base64 characters, hence 18 bytes once deciphered, which is above the 16-byte minimum
  // that ShortTokensAreRefused checks.
  auto cfg = LoadConfig(Loc("c.json", R"({
      "ackallowfrom": ["10.1.2.3", "192.168.0.0/16", "2001:db8::/32"],
      "AckToken": "k/kujS+QeOFytPyjYPAaf+NA",
      "AckTlsCertFile": "/etc/b/cert.pem", "acktlskeyfile": "/etc/b/key.pem",
      "AckTlsClientCaFile": "/etc/b/ca.pem",
      "AckMaxConnections": 200, "AckMaxConnectionsPerSource": 50})"),
                        kKey);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->AckAllowFrom,
            (std::vector<std::string>{"10.1.2.3", "192.168.0.0/16", "2001:db8::/32"}));
  EXPECT_EQ(cfg->AckToken, "zenthra-token-0001");  // deciphered like the password
  EXPECT_EQ(cfg->AckTlsCertFile, "/etc/b/cert.pem");
  EXPECT_EQ(cfg->AckTlsKeyFile, "/etc/b/key.pem");
  EXPECT_EQ(cfg->AckTlsClientCaFile, "/etc/b/ca.pem");
  EXPECT_EQ(cfg->AckMaxConnections, 200);
  EXPECT_EQ(cfg->AckMaxConnectionsPerSource, 50);

  // A clear token stays as written.
  auto clear = LoadConfig(Loc("t.json", R"({"AckToken": "p@ss-p@ss-p@ss-p@ss"})"), kKey);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->AckToken, "p@ss-p@ss-p@ss-p@ss");

  // `error` is searched for within the message, so a case can give just the setting's name where
  // the rest of the wording does not matter.
  struct Fault {
    std::string text;
    std::string error;  // a part of the error
  };
  const std::vector<Fault> faults = {
      {R"({"AckAllowFrom": "10.0.0.1"})", "AckAllowFrom"},
      {R"({"AckAllowFrom": [1]})", "AckAllowFrom"},
      {R"({"AckAllowFrom": ["10.0.0.1", "zenthra.example"]})",
       "AckAllowFrom: zenthra.example: not an IP address or CIDR prefix"},
      {R"({"AckAllowFrom": ["10.0.0.1/8"]})",
       "AckAllowFrom: 10.0.0.1/8: address has bits set beyond the prefix length"},
      {R"({"AckTlsCertFile": "/c.pem"})",
       "AckTlsCertFile and AckTlsKeyFile must be given together"},
      {R"({"AckTlsKeyFile": "/k.pem"})", "AckTlsCertFile and AckTlsKeyFile must be given together"},
      {R"({"AckTlsClientCaFile": "/ca.pem"})", "AckTlsClientCaFile needs AckTlsCertFile"},
      {R"({"AckMaxConnections": -1})", "AckMaxConnections must not be negative"},
      {R"({"AckMaxConnections": "64"})", "AckMaxConnections"},
      {R"({"AckMaxConnectionsPerSource": 1.5})", "AckMaxConnectionsPerSource"},
      {R"({"AckToken": 7})", "AckToken"},
  };
  for (const Fault& f : faults) {
    auto got = LoadConfig(Loc("f.json", f.text), kKey);
    ASSERT_FALSE(got) << f.text;
    EXPECT_NE(got.error().message().find(f.error), std::string::npos)
        << f.text << ": " << got.error().message();
  }

  // Without the key a token cannot be deciphered: the load fails, naming
  // the setting but never the token.
  auto keyless = LoadConfig(Loc("k.json", R"({"AckToken": "k/kujS+QeOFytPyjYPAb"})"), std::nullopt);
  // The token has 20 characters, five whole base64 groups, so it counts as possibly enciphered and
  // needs the key.
  ASSERT_FALSE(keyless);
  EXPECT_NE(keyless.error().message().find("AckToken"), std::string::npos);
  // Looks for the first six characters only, so an error quoting a shortened token would be caught
  // as well.
  EXPECT_EQ(keyless.error().message().find("k/kujS"), std::string::npos);
}

// Tokens as the usual tools make them: random bytes in base64url without
// padding (a password manager, `secrets.token_urlsafe`) or in hexadecimal
// (`openssl rand -hex`), 12 to 40 bytes long. The same seed gives the same
// table on every run.
std::vector<std::string> RandomTokens(std::size_t count) {
  // The last two characters are "-" and "_" where the alphabet DecodeBase64 reads has "+" and "/".
  // A token containing either cannot be mistaken for enciphered text.
  static constexpr char kUrlSafe[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::mt19937 random(22);
  // The smallest size, 12 bytes, gives 16 characters in base64url and 24 in hexadecimal, so even
  // the shortest token meets the 16-byte minimum for AckToken. The distributions belong to the
  // standard library, so another library may draw another table from the same seed.
  std::uniform_int_distribution<int> byte(0, 255), size(12, 40);
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<int> bytes(static_cast<std::size_t>(size(random)));
    for (int& b : bytes) b = byte(random);
    std::string token;
    // One token in four is hexadecimal. Such a token uses only base64 letters, so an even number
    // of bytes makes it whole base64: 12 bytes give 24 characters. It then stays as written only
    // because what it deciphers to is not UTF-8.
    if (i % 4 == 3) {
      for (int b : bytes) {
        // The high half of the byte comes first: 0xaf gives "a", then "f".
        token += "0123456789abcdef"[b >> 4];
        token += "0123456789abcdef"[b & 15];
      }
    } else {
      unsigned bits = 0;
      int have = 0;
      for (int b : bytes) {
        // `have` counts the bits not yet written. At most 4 are left over from the byte before, so
        // 12 are waiting at most and the 16-bit mask loses none of them.
        bits = (bits << 8 | static_cast<unsigned>(b)) & 0xffff;
        have += 8;
        while (have >= 6) token += kUrlSafe[(bits >> (have -= 6)) & 63];
      }
      // Left-over bits are padded with zeros on the right to make a last character. For a single
      // byte 0xff the loop writes 63, "_", and keeps two bits; these become 110000, which is 48,
      // "w", so the token is "_w".
      if (have > 0) token += kUrlSafe[(bits << (6 - have)) & 63];
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// A configuration holding `password` and `token` as written.
std::string SecretsJson(const std::string& password, const std::string& token) {
  // Built as a JSON value so that dump() escapes quotes and backslashes in the secrets. dump()
  // throws on bytes that are not UTF-8, so callers must pass UTF-8 text.
  nlohmann::json conf = {{"Credentials", {{"Name", "u"}, {"Password", password}}}};
  // An empty token leaves the key out altogether, since an AckToken under 16 bytes would not load.
  // An empty password is still written, as "".
  if (!token.empty()) conf["AckToken"] = token;
  return conf.dump();
}

// A clear token is taken as written, whatever base64 it starts with; only
// a text that is base64 from end to end is read as enciphered.
TEST_F(ConfigFiles, ClearTokensAndPasswordsAreTakenAsWritten) {
  // Each sample comes close to base64. The third starts with complete, padded groups before other
  // text follows; the last is 24 base64 letters around one space, and would be whole base64 if
  // spaces were skipped.
  std::vector<std::string> clear = {"s3cret-token-0123456789", "Bearer-w,n-is-not-it!",
                                    "QUJDRA==-then-more-text", "abcdefghijklmnop qrstuvwx"};
  for (std::string& t : RandomTokens(2000)) clear.push_back(std::move(t));
  int changed = 0;
  for (const std::string& written : clear) {
    // The same text serves as password and token, so both settings are held to the same rule.
    auto cfg = LoadConfig(Loc("c.json", SecretsJson(written, written)), kKey);
    ASSERT_TRUE(cfg) << written << ": " << cfg.error().message();
    // Counts the altered values beside the single checks, so that the last line can give the
    // total: 2004 texts, each used twice, make 4008 values.
    changed += cfg->AckToken != written;
    changed += cfg->Credentials->Password != written;
    EXPECT_EQ(cfg->AckToken, written);
    EXPECT_EQ(cfg->Credentials->Password, written);
  }
  EXPECT_EQ(changed, 0) << "of " << 2 * clear.size();

  // The first characters of "s3cret-..." are base64 ("s3cr" gives three
  // bytes): under any key the token stays whole.
  const std::string example = "s3cret-token-0123456789";
  // Written once and loaded under 64 keys, as only the key changes in the loop.
  const std::string file = Loc("e.json", SecretsJson(example, example));
  std::mt19937 random(7);
  for (int k = 0; k < 64; ++k) {
    PasswordKey key;
    // Keeps the low byte of each 32-bit number. The generator's sequence for a given seed is fixed
    // by the C++ standard, so every run tries the same keys.
    for (auto& b : key) b = static_cast<std::uint8_t>(random());
    auto cfg = LoadConfig(file, key);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->AckToken, example) << "key " << k;
    EXPECT_EQ(cfg->Credentials->Password, example) << "key " << k;
  }
}

// What `encipher` prints comes back as the clear text it was made from.
TEST_F(ConfigFiles, EncipheredTokensAndPasswordsRoundTrip) {
  // The lengths vary on purpose: 23 bytes end in a group padded with one "=", while 303 bytes fill
  // 101 groups with no padding. The second sample adds characters of two and three bytes.
  std::vector<std::string> clear = {"s3cret-token-0123456789", "Pässwörd ✓ 12345 and more",
                                    std::string(300, 'z') + "end"};
  for (std::string& t : RandomTokens(300)) clear.push_back(std::move(t));
  for (const std::string& text : clear) {
    // One enciphered text goes into both settings, so the token must decipher by the same steps as
    // the password.
    auto written = EncipherPassword(text, kKey);
    ASSERT_TRUE(written) << text;
    auto cfg = LoadConfig(Loc("c.json", SecretsJson(*written, *written)), kKey);
    ASSERT_TRUE(cfg) << text << ": " << cfg.error().message();
    EXPECT_EQ(cfg->AckToken, text);
    EXPECT_EQ(cfg->Credentials->Password, text);
  }
}

// A token shorter than 16 bytes (of its clear text) is refused; the error
// names the setting, never the value in either form.
TEST_F(ConfigFiles, ShortTokensAreRefused) {
  // These two differ by one byte, on either side of the limit.
  auto fifteen = EncipherPassword("zenthra-token-1", kKey);
  auto sixteen = EncipherPassword("zenthra-token-16", kKey);
  ASSERT_TRUE(fifteen && sixteen);
  struct Case {
    std::string written;
    bool loads;
  };
  // The enciphered fifteen is the telling case: counting the characters in the file would let its
  // 20 pass, so the length has to be taken after deciphering.
  const Case cases[] = {
      {"short-token", false},     {"xyzzy", false},
      {"fifteen-bytes!!", false}, {*fifteen, false},  // 20 characters, 15 bytes once deciphered
      {"sixteen-bytes!!!", true}, {*sixteen, true},
  };
  for (const Case& c : cases) {
    auto cfg = LoadConfig(Loc("t.json", SecretsJson("", c.written)), kKey);
    ASSERT_EQ(cfg.has_value(), c.loads) << c.written;
    if (cfg) continue;
    const std::string& error = cfg.error().message();
    EXPECT_NE(error.find("AckToken is shorter than 16 bytes"), std::string::npos) << error;
    EXPECT_EQ(error.find(c.written), std::string::npos) << error;
    // The clear text behind the enciphered case, which the check above cannot find because it
    // looks for the written form.
    EXPECT_EQ(error.find("zenthra-token-1"), std::string::npos) << error;
  }
}

// Which form each secret was read in, for the line at load; never a value.
TEST_F(ConfigFiles, SaysWhichFormEachSecretWasReadIn) {
  auto password = EncipherPassword("Secret pw", kKey);
  auto token = EncipherPassword("zenthra-token-0001", kKey);
  ASSERT_TRUE(password && token);
  struct Case {
    std::string password, token, line;
  };
  // With neither secret set the line is empty and not a heading with nothing after it. When both
  // are set, Password comes first.
  const Case cases[] = {
      {"", "", ""},
      {*password, "", "Configuration secrets: Password enciphered"},
      {"Secret pw", "", "Configuration secrets: Password as written"},
      {"", "s3cret-token-0123456789", "Configuration secrets: AckToken as written"},
      {"Secret pw", *token, "Configuration secrets: Password as written, AckToken enciphered"},
      {*password, "s3cret-token-0123456789",
       "Configuration secrets: Password enciphered, AckToken as written"},
  };
  for (const Case& c : cases) {
    SecretForms forms;
    forms.password = SecretForm::kAsWritten;  // what a load without secrets resets
    // The forms come back through the optional third argument, which the other tests leave out.
    auto cfg = LoadConfig(Loc("f.json", SecretsJson(c.password, c.token)), kKey, &forms);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(SecretFormsText(forms), c.line) << c.password << " " << c.token;
  }
}

// Mapping files.

const char* kDevHeader = "ID\tNAME\tZENTHRA CAMERA ID\n";

// Adds a logger that writes into a string, so tests can check what the loaders report about rows
// they leave out.
class MappingFiles : public ConfigFiles {
 protected:
  std::shared_ptr<base::Logger> log_ = base::Logger::ToStream("main", logged_);
  std::ostringstream logged_;
};

TEST_F(MappingFiles, DevicesInFileOrderWithShortRowsCounted) {
  // The header is skipped, then five lines follow. The first loses its "\r\n" but keeps the space
  // after "cam-2". "Panel" has two columns and is the first incorrect line. The repeated ID makes
  // a second entry rather than replacing the first, and its fourth column is ignored. The empty
  // line is passed over, but the line of three spaces is one column and is the second incorrect
  // line.
  auto got = LoadDevices(
      Loc("d.tsv", std::string(kDevHeader) + "005/002/000\tDoor 2\tcam-2 \r\n"
                                             "001/001/000\tPanel\n"
                                             "005/002/000\tDoor 2 again\tcam-9\tignored\n"
                                             "\n"
                                             "   \n"),
      log_);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].LenelObj->Id, "005/002/000");
  EXPECT_EQ((*got)[0].LenelObj->Name, "Door 2");
  EXPECT_EQ((*got)[0].LenelObj->ParentId, "");
  EXPECT_EQ((*got)[0].ZenthraId, "cam-2 ");
  EXPECT_EQ((*got)[1].LenelObj->Id, "005/002/000");
  EXPECT_EQ((*got)[1].LenelObj->Name, "Door 2 again");
  EXPECT_EQ((*got)[1].ZenthraId, "cam-9");
  std::string line = logged_.str();
  // Compared word for word, spelling included, so a change to the loader's message must be made
  // here as well.
  EXPECT_NE(line.find(" System detected 2 incorrect TSV lines in the defices file. "
                      "Each line should contain three columns divided by tab.\n"),
            std::string::npos)
      << line;
  // The short rows are summed up in one log line however many there are.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST_F(MappingFiles, EventsUseTheSameRulesAndWords) {
  // A quoted field may hold quotes written twice, so the third line's name is read as Door
  // "Forced". The last line has one column and is the one counted as incorrect.
  auto got = LoadEvents(Loc("e.tsv",
                            "anything\there\n"
                            "019/000\tAccess Granted\tINFO\n"
                            "020/000\t\"Door \"\"Forced\"\"\"\tALERT\n"
                            "021/000\n"),
                        log_);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].LnlEvent->Id, "019/000");
  EXPECT_EQ((*got)[0].LnlEvent->Name, "Access Granted");
  EXPECT_EQ((*got)[0].ZenthraEventType, "INFO");
  EXPECT_EQ((*got)[1].LnlEvent->Name, "Door \"Forced\"");
  EXPECT_EQ((*got)[1].ZenthraEventType, "ALERT");
  // Events are reported with the same sentence as devices, down to the name of the file.
  EXPECT_NE(logged_.str().find("System detected 1 incorrect TSV lines in the "
                               "defices file."),
            std::string::npos);
}

TEST_F(MappingFiles, HeaderOnlyOrEmptyGivesNothingAndLogsNothing) {
  // In the second text the header follows two empty lines and has two columns. It must still be
  // taken as the header and not be counted as a short row.
  for (const char* text : {"ID\tNAME\tZENTHRA CAMERA ID\n", "\n\nID\tNAME\n", ""}) {
    auto devs = LoadDevices(Loc("d.tsv", text), log_);
    ASSERT_TRUE(devs);
    EXPECT_TRUE(devs->empty());
  }
  // Checked once after the loop, as the stream gathers the output of all three loads.
  EXPECT_EQ(logged_.str(), "");
}

TEST_F(MappingFiles, HeaderIsSkippedWhateverItHolds) {
  // A header that looks like a mapping row is still skipped.
  auto devs = LoadDevices(Loc("d.tsv", "001/001/000\tA\tcam\n002/001/000\tB\tcam\n"), log_);
  ASSERT_TRUE(devs);
  // Only the first line is dropped, although both have the shape of a device row.
  ASSERT_EQ(devs->size(), 1u);
  EXPECT_EQ((*devs)[0].LenelObj->Id, "002/001/000");
}

TEST_F(MappingFiles, MisplacedQuoteRefusesTheWholeFile) {
  auto got = LoadDevices(Loc("d.tsv", std::string(kDevHeader) + "001/001/000\tDoor A\tcam\n"
                                                                "005/002/000\tDoor \"A\"\tcam\n"),
                         log_);
  ASSERT_FALSE(got);
  // Lines and columns count from 1, the header included: the ID fills columns 1 to 11, the tab is
  // 12, "Door " runs from 13 to 17 and the quote stands at 18. The good row before it is not
  // returned either.
  EXPECT_EQ(got.error().message(), "parse error on line 3, column 18: bare \" in non-quoted field");
  // Here a quote opens the field and is not closed before the file ends, which is refused as well.
  EXPECT_FALSE(LoadEvents(Loc("e.tsv", "h\n\"x\tINFO\n"), log_));
}

TEST_F(MappingFiles, LocationFaults) {
  // An empty location is an error, not an empty list of devices.
  auto devs = LoadDevices("", log_);
  ASSERT_FALSE(devs);
  EXPECT_EQ(devs.error().message(), "Unsupported path type");
  auto evs = LoadEvents("file:" + dir_.path() + "/none.tsv", log_);
  ASSERT_FALSE(evs);
  EXPECT_NE(evs.error().message().find("none.tsv"), std::string::npos);
}

}  // namespace
}  // namespace config
