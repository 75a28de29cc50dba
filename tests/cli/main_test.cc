// The onguard-bridge executable run as a subprocess: exit statuses and the
// exact lines it writes to standard error.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "common/temp_dir.h"

namespace {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  // The messages of the log lines, with their date and time checked and cut.
  std::vector<std::string> messages;
};

std::string Binary() {
  const char* dir = std::getenv("OGB_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/cli/onguard-bridge";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Cli : public testing::Test {
 protected:
  // Runs the binary with `args`; `env` is the whole environment (so that a
  // key file of the test's own environment cannot leak in).
  RunResult Run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}) {
    std::string out_path = dir_.path() + "/stdout", err_path = dir_.path() + "/stderr";
    std::string bin = Binary();
    std::vector<std::string> argv_s{bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s{"TZ=UTC"};
    for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = open("/dev/null", O_RDONLY);
      dup2(n, 0);
      dup2(o, 1);
      dup2(e, 2);
      execve(bin.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    RunResult r;
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus));
    r.status = WEXITSTATUS(wstatus);
    r.out = ReadAll(out_path);
    r.err = ReadAll(err_path);
    static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
    std::istringstream lines(r.err);
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      if (std::regex_match(l, m, line)) r.messages.push_back(m[1]);
    }
    return r;
  }

  std::string Conf(const std::string& body) {
    return "file:" + dir_.Write("conf.json", body);
  }

  TempDir dir_;
};

using Lines = std::vector<std::string>;

TEST_F(Cli, NoOptionsNeedsConfOrConfdir) {
  auto r = Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.messages, (Lines{"Loading Config from ''",
                               "conf or confdir should be specified"}));
  // Every line is a log line, ending with exactly one line break.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
  EXPECT_EQ(r.err.find("\n\n"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

TEST_F(Cli, PendingErrors) {
  struct Case {
    std::vector<std::string> args;
    Lines want;
  };
  const Case cases[] = {
      {{"-cmd", "devices", "-confdir", "/etc/bridge"},
       {"Loading Config from ''", "conf should be specified"}},
      {{"-cmd", "devices"},
       {"Loading Config from ''", "conf or confdir should be specified"}},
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
  EXPECT_NE(r.messages[1].find("none.json: No such file or directory"),
            std::string::npos);
  auto bad = Run({"-conf", Conf(R"({"LnlInsecure": "yes"})")});
  EXPECT_EQ(bad.status, 1);
  ASSERT_EQ(bad.messages.size(), 2u);
  EXPECT_NE(bad.messages[1].find("LnlInsecure"), std::string::npos);
}

TEST_F(Cli, UnknownCommandsDoNothing) {
  std::string conf = Conf(R"({"LnlUrl": "https://127.0.0.1:1"})");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-cmd", "Daemon", "-conf", conf},
        {"-cmd", "nothing", "-conf", conf, "-o", "xml"},
        {"-cmd", "daemon", "-confdir", dir_.path()},
        {"--cmd=Login", "--conf", conf, "trailing", "args"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.messages.size(), 1u) << r.err;
    EXPECT_EQ(r.messages[0].rfind("Loading Config from '", 0), 0u);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Cli, BadOptionsExitTwoWithUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"-help"}, {"-bogus"}, {"-conf"},
        {"-cmd", "login", "-x", "1"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(r.messages.empty()) << r.err;  // no log lines, not even DEBUG
    EXPECT_NE(r.err.find("Usage of onguard-bridge:\n"), std::string::npos);
    EXPECT_NE(r.err.find("  -conf string\n    \tpath to Config file\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("\toutput type (default \"json\")\n"), std::string::npos);
  }
  auto r = Run({"-bogus"});
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -bogus\n", 0), 0u);
}

// Key files, through the environment of the process.

const std::string kHexKey = "000102030405060708090a0b0c0d0e0f";
const char* kEncipheredConf =
    R"({"Credentials": {"Name": "u", "Password": "uvkjiyKWObxx"}})";

TEST_F(Cli, KeyFilesInEitherFormLoadEncipheredPasswords) {
  std::string conf = Conf(kEncipheredConf);
  std::string raw;
  for (int i = 0; i < 16; ++i) raw.push_back(static_cast<char>(i));
  for (const std::string& content : {raw, kHexKey, kHexKey + "\n"}) {
    std::string key = dir_.Write("key", content);
    auto r = Run({"-cmd", "none", "-conf", conf},
                 {{"ONGUARD_BRIDGE_KEY_FILE", key}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.messages.size(), 1u) << r.err;
  }
  // The systemd credential works the same way.
  std::filesystem::create_directory(dir_.path() + "/creds");
  dir_.Write("creds/password-key", kHexKey + "\n");
  auto r = Run({"-cmd", "none", "-conf", conf},
               {{"CREDENTIALS_DIRECTORY", dir_.path() + "/creds"}});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Cli, BadKeyFilesStopTheStartNamingTheFile) {
  std::string conf = Conf(R"({"LnlUrl": "x"})");
  for (const std::string& content :
       {std::string(15, 'k'), std::string(17, 'k'), kHexKey + "0",
        kHexKey + "\n\n", std::string("")}) {
    std::string key = dir_.Write("bad-key", content);
    auto r = Run({"-cmd", "none", "-conf", conf},
                 {{"ONGUARD_BRIDGE_KEY_FILE", key}});
    EXPECT_EQ(r.status, 1) << content.size();
    ASSERT_EQ(r.messages.size(), 2u) << r.err;
    EXPECT_EQ(r.messages[0], "Loading Config from '" + conf + "'");
    EXPECT_NE(r.messages[1].find(key), std::string::npos) << r.messages[1];
    // The key file's contents never appear.
    if (content.size() > 4) {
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

}  // namespace
