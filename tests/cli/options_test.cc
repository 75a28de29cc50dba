/*
 * Checks how a list of command-line arguments becomes an Options value, and what is printed when
 * it does not. Each test hands its arguments to one helper, which runs the parser against a string
 * stream and returns both the result and the text written. A filled result means the arguments
 * were accepted; an empty one means help was asked for or an argument was refused, and the text
 * then holds the usage. The tests share no state, so they can run in any order.
 */
#include "cli/options.h"

#include <sstream>

#include <gtest/gtest.h>

#include "cli/usage.h"

namespace cli {
namespace {

struct Parsed {
  std::optional<Options> opts;
  std::string err;
};

// The error stream is local to the call, so the text returned belongs to this one parse.
Parsed Parse(std::vector<std::string> args) {
  std::ostringstream err;
  auto opts = ParseOptions(args, err, UsageAfterOptions());
  return {opts, err.str()};
}

TEST(Options, Defaults) {
  auto p = Parse({});
  // ASSERT rather than EXPECT: the lines below dereference the optional, which must not happen
  // when it is empty.
  ASSERT_TRUE(p.opts);
  EXPECT_EQ(p.opts->cmd, "daemon");
  EXPECT_EQ(p.opts->conf, "");
  EXPECT_EQ(p.opts->confdir, "");
  EXPECT_EQ(p.opts->output_type, "json");
  EXPECT_EQ(p.opts->output_file, "");
  EXPECT_EQ(p.err, "");
}

TEST(Options, ValueForms) {
  // Mixes the accepted spellings: one dash or two, and the value after "=" or as the next
  // argument.
  auto p = Parse({"-cmd", "devices", "--conf=file:a=b.json", "-o=tsv", "--file", "-out.tsv",
                  "-confdir", "/etc/x"});
  ASSERT_TRUE(p.opts) << p.err;
  EXPECT_EQ(p.opts->cmd, "devices");
  EXPECT_EQ(p.opts->conf, "file:a=b.json");  // only the first = splits
  EXPECT_EQ(p.opts->output_type, "tsv");
  EXPECT_EQ(p.opts->output_file, "-out.tsv");  // a value may begin with -
  EXPECT_EQ(p.opts->confdir, "/etc/x");
}

TEST(Options, LastValueWinsAndEmptyValuesCount) {
  // "-o=" replaces the earlier "tsv" with an empty string; it does not bring back the default
  // "json".
  auto p = Parse({"-o", "tsv", "-o=", "-cmd", "a", "-cmd", "b"});
  ASSERT_TRUE(p.opts);
  EXPECT_EQ(p.opts->output_type, "");
  EXPECT_EQ(p.opts->cmd, "b");
}

TEST(Options, RemembersWhichOptionsWereGiven) {
  // -o given with its default's value is still given; left out, it is not.
  auto given = Parse({"-cmd", "keygen", "-o", "json", "--file="});
  ASSERT_TRUE(given.opts);
  // Names are recorded without their dashes, and "--file=" counts as given although its value is
  // empty.
  EXPECT_EQ(given.opts->given, (std::set<std::string>{"cmd", "o", "file"}));
  // "extra" ends the options, so "-o key" is never read: the output type stays "json" and "o" is
  // missing from the set.
  auto defaults = Parse({"-cmd", "keygen", "extra", "-o", "key"});
  ASSERT_TRUE(defaults.opts);
  EXPECT_EQ(defaults.opts->output_type, "json");
  EXPECT_EQ(defaults.opts->given, (std::set<std::string>{"cmd"}));
}

// "--" and a lone "-" end the options just as a plain word does. In the last case "-bogus" comes
// after the end, so it is not reported as undefined.
TEST(Options, ParsingStopsAtTheFirstNonOption) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-cmd", "login", "extra", "-conf", "file:x"},
        {"-cmd", "login", "--", "-conf", "file:x"},
        {"-cmd", "login", "-", "-conf", "file:x"},
        {"-cmd", "login", "extra", "-bogus"}}) {
    auto p = Parse(args);
    ASSERT_TRUE(p.opts) << p.err;
    EXPECT_EQ(p.opts->cmd, "login");
    EXPECT_EQ(p.opts->conf, "");
  }
}

TEST(Options, FaultsPrintReportAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // empty: help, usage only
  };
  // An undefined option is reported with one dash and without its value ("--nope=1" gives
  // "-nope"), while a syntax fault repeats the argument as typed.
  const Case cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-cmd", "login", "-h"}, ""},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-cmd=a", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"-cmd"}, "flag needs an argument: -cmd"},
      {{"-conf", "file:a", "-o"}, "flag needs an argument: -o"},
      {{"---cmd", "a"}, "bad flag syntax: ---cmd"},
      {{"-=a"}, "bad flag syntax: -=a"},
  };
  for (const Case& c : cases) {
    auto p = Parse(c.args);
    EXPECT_FALSE(p.opts) << c.args[0];
    std::string usage = p.err;
    if (!c.first_line.empty()) {
      // rfind from position 0 can match only at the start, so this is a prefix test. It must hold
      // before the substr below, which throws if the text is shorter than the offset.
      ASSERT_EQ(p.err.rfind(c.first_line + "\n", 0), 0u) << p.err;
      // The 1 skips the newline: for "bad flag syntax: -=a", 20 characters long, the usage starts
      // at offset 21.
      usage = p.err.substr(c.first_line.size() + 1);
    }
    // Compared whole, so adding an option or changing a default or help text means changing this
    // listing too.
    EXPECT_EQ(usage,
              "Usage of onguard-bridge:\n"
              "  -cluster string\n    \tcluster name: the etcd key prefix (cluster mode) "
              "(default \"default\")\n"
              "  -cmd string\n    \tcommand (default \"daemon\")\n"
              "  -conf string\n    \tpath to Config file\n"
              "  -confdir string\n    \tpath to Config directory\n"
              "  -etcd-ca-file string\n    \tCA certificate of the etcd members (TLS)\n"
              "  -etcd-cert-file string\n    \tclient certificate for etcd (TLS)\n"
              "  -etcd-endpoints string\n    \tetcd endpoints, comma-separated host:port "
              "(cluster mode)\n"
              "  -etcd-key-file string\n    \tclient key for etcd (TLS)\n"
              "  -etcd-password-file string\n    \tfile holding the etcd user's password\n"
              "  -etcd-user string\n    \tetcd user\n"
              "  -file string\n    \toutput filename\n"
              "  -lease-ttl string\n    \tseconds a host's lease lives (cluster mode) "
              "(default \"5\")\n"
              "  -node string\n    \tthis host's name in the cluster (default: the host "
              "name)\n"
              "  -o string\n    \toutput type (default \"json\")\n"
              "  -update string\n    \tmapping file to bring up to date in place (devices, "
              "events)\n"
              "  -version\n    \tprint the version and exit\n" +
                  UsageAfterOptions());
  }
}

// -version is a switch: it takes no value of its own, or one of Go's
// boolean spellings after "=".
TEST(Options, VersionIsASwitch) {
  struct Case {
    std::vector<std::string> args;
    bool version;
    std::string conf;
  };
  const Case cases[] = {
      {{}, false, ""},
      {{"-version"}, true, ""},
      {{"--version"}, true, ""},
      // The next argument stays an argument: here it ends the options.
      {{"-version", "file:x"}, true, ""},
      {{"-version", "-conf", "file:x"}, true, "file:x"},
      {{"-version=true"}, true, ""},
      {{"-version=1"}, true, ""},
      {{"-version=T"}, true, ""},
      {{"-version=false"}, false, ""},
      {{"-version", "-version=0"}, false, ""},
      {{"-version=F", "-version"}, true, ""},
  };
  for (const Case& c : cases) {
    auto p = Parse(c.args);
    ASSERT_TRUE(p.opts) << p.err;
    // The whole list is printed because the first case has no arguments, and args[0] would be out
    // of range there.
    EXPECT_EQ(p.opts->version, c.version) << testing::PrintToString(c.args);
    // Shows whether the argument after the switch was left alone: "file:x" reaches conf only
    // through its own -conf.
    EXPECT_EQ(p.opts->conf, c.conf);
    EXPECT_EQ(p.err, "");
  }
  for (const std::string bad : {"-version=yes", "-version=", "--version=on"}) {
    auto p = Parse({bad});
    EXPECT_FALSE(p.opts) << bad;
    // For "-version=" this is the empty string, so the report is expected to show a pair of quotes
    // with nothing between them.
    const std::string value = bad.substr(bad.find('=') + 1);
    EXPECT_EQ(p.err.rfind("invalid boolean value \"" + value + "\" for -version: parse error\n" +
                              "Usage of onguard-bridge:\n",
                          0),
              0u)
        << p.err;
  }
}

}  // namespace
}  // namespace cli
