// The keygen and encipher commands: the onguard-bridge binary run as a
// subprocess (through a pseudo-terminal where the terminal matters), its
// results read back by the daemon's own decoding and by a log-in against
// the simulated OnGuard of this process.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/run_binary.h"
#include "common/temp_dir.h"
#include "config/config.h"
#include "config/password.h"
#include "onguard/onguard_sim.h"

extern char** environ;

namespace {

using Lines = std::vector<std::string>;
using test_support::ReadFile;
using test_support::RunBinary;
using test_support::RunResult;

constexpr const char* kAppId = "7d5e4c3b-2a19-4f08-b7e6-d5c4b3a29180";
const std::string kLoading = "Loading Config from ''";

class KeyCommands : public testing::Test {
 protected:
  RunResult Keygen(const std::string& path, std::map<std::string, std::string> env = {}) {
    return RunBinary({"-cmd", "keygen", "-o", path}, {.env = env});
  }

  // A new key file made by keygen, and the key it holds.
  std::string NewKeyFile(const std::string& name = "key") {
    const std::string path = dir_.path() + "/" + name;
    RunResult r = Keygen(path);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }

  static config::PasswordKey KeyOf(const std::string& path) {
    auto key = config::ReadPasswordKeyFile(path);
    EXPECT_TRUE(key) << key.error().message();
    return key ? *key : config::PasswordKey{};
  }

  RunResult Encipher(const std::string& key_file, std::optional<std::string> input) {
    return RunBinary({"-cmd", "encipher"},
                     {.env = {{"ONGUARD_BRIDGE_KEY_FILE", key_file}}, .input = input});
  }

  // A configuration for the simulated OnGuard with `password` as written.
  std::string WriteConfig(const std::string& password, const std::string& url = "") {
    const nlohmann::json conf = {
        {"Credentials", {{"Name", "installer"}, {"Password", password}, {"Directory_id", "id-1"}}},
        {"Version", "1.0"},
        {"LnlUrl", url},
        {"LnlInsecure", true},
        {"ApplicationId", kAppId},
    };
    return "file:" + dir_.Write("conf.json", conf.dump());
  }

  TempDir dir_;
};

TEST_F(KeyCommands, KeygenWritesHexDigitsOnlyTheOwnerMayRead) {
  const mode_t old_umask = ::umask(0);  // the child inherits the most permissive
  const std::string first = dir_.path() + "/key";
  RunResult r = Keygen(first);
  const std::string second = NewKeyFile("key2");
  ::umask(old_umask);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = ReadFile(first);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{32}\n"))) << text;
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The key is nowhere but in its file.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find(text.substr(0, 32)), std::string::npos);
  EXPECT_EQ(r.messages, (Lines{kLoading, "New password key written to " + first}));
  // The daemon reads it, and a second run makes another key.
  EXPECT_NE(KeyOf(first), KeyOf(second));
}

TEST_F(KeyCommands, KeygenNeverOverwrites) {
  const std::string existing = dir_.Write("key", "keep me");
  RunResult r = Keygen(existing);
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.messages.size(), 2u) << r.err;
  EXPECT_NE(r.messages[1].find(existing), std::string::npos) << r.messages[1];
  EXPECT_EQ(ReadFile(existing), "keep me");

  // Nor a key it wrote itself, nor through a link.
  const std::string made = NewKeyFile("made");
  const std::string before = ReadFile(made);
  EXPECT_EQ(Keygen(made).status, 1);
  EXPECT_EQ(ReadFile(made), before);
  ASSERT_EQ(::symlink(made.c_str(), (dir_.path() + "/link").c_str()), 0);
  EXPECT_EQ(Keygen(dir_.path() + "/link").status, 1);
  EXPECT_EQ(ReadFile(made), before);
}

TEST_F(KeyCommands, KeygenNeedsOutputGivenExplicitly) {
  // -o defaults to "json" for the listings; keygen must not write a file
  // of that name. The child runs in the key directory to show it.
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  RunResult r = RunBinary({"-cmd", "keygen"});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.messages, (Lines{kLoading, "keygen needs -o FILE: the new key file to write"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(KeyCommands, OnlyKeygenAndEncipherGoWithoutConf) {
  // The key file the daemon will read need not exist before keygen makes
  // it: keygen does not read it.
  const std::string key = dir_.path() + "/key";
  RunResult made = Keygen(key, {{"ONGUARD_BRIDGE_KEY_FILE", key}});
  EXPECT_EQ(made.status, 0) << made.err;
  RunResult enciphered = Encipher(key, "pw\n");
  EXPECT_EQ(enciphered.status, 0) << enciphered.err;
  EXPECT_EQ(enciphered.messages, Lines{kLoading});

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case others[] = {
      {{"-cmd", "login"}, "conf or confdir should be specified"},
      {{"-cmd", "devices", "-confdir", dir_.path()}, "conf should be specified"},
      {{}, "conf or confdir should be specified"},
      {{"-cmd", "Keygen", "-o", dir_.path() + "/k2"}, "conf or confdir should be specified"},
  };
  for (const Case& c : others) {
    RunResult r = RunBinary(c.args, {.env = {{"ONGUARD_BRIDGE_KEY_FILE", key}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.messages, (Lines{kLoading, c.error}));
  }
}

TEST_F(KeyCommands, EncipheredPasswordsComeBackThroughTheDaemonsDecoding) {
  const std::string key_file = NewKeyFile();
  const config::PasswordKey key = KeyOf(key_file);
  struct Case {
    std::string input;  // standard input
    std::string clear;  // the password it gives
  };
  const Case cases[] = {
      {"Spring2024!\n", "Spring2024!"},
      {"Pässwörd ✓ пароль 密码\n", "Pässwörd ✓ пароль 密码"},
      {"x\n", "x"},
      {std::string(600, 'k') + "\n", std::string(600, 'k')},
      {"  spaces\tand tab \"dq\" 'sq' \\ \n", "  spaces\tand tab \"dq\" 'sq' \\ "},
      {"crlf\r\n", "crlf"},
      {"no line end", "no line end"},
      {"first line\nsecond line\n", "first line"},
  };
  for (const Case& c : cases) {
    RunResult r = Encipher(key_file, c.input);
    ASSERT_EQ(r.status, 0) << c.clear << ": " << r.err;
    ASSERT_FALSE(r.out.empty());
    ASSERT_EQ(r.out.back(), '\n');
    const std::string written = r.out.substr(0, r.out.size() - 1);
    EXPECT_TRUE(std::regex_match(written, std::regex("[A-Za-z0-9+/]+={0,2}"))) << written;
    // Nothing of the password on standard error, only the start-up line.
    EXPECT_EQ(r.messages, Lines{kLoading});
    auto loaded = config::LoadConfig(WriteConfig(written), key);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(loaded->Credentials);
    EXPECT_EQ(loaded->Credentials->Password, c.clear);
  }
}

TEST_F(KeyCommands, EncipherRefusesWithoutKeyOrPassword) {
  const std::string key_file = NewKeyFile();
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> input;
    std::string error;  // the start of the ERROR line
  };
  const Case cases[] = {
      {{}, "pw\n", "No password key: set ONGUARD_BRIDGE_KEY_FILE"},
      {{{"ONGUARD_BRIDGE_KEY_FILE", dir_.path() + "/none"}},
       "pw\n",
       "password key file " + dir_.path() + "/none"},
      {{{"ONGUARD_BRIDGE_KEY_FILE", key_file}}, std::nullopt, "no password on standard input"},
      {{{"ONGUARD_BRIDGE_KEY_FILE", key_file}}, "\n", "the password is empty"},
      {{{"ONGUARD_BRIDGE_KEY_FILE", key_file}}, "\r\n", "the password is empty"},
      {{{"ONGUARD_BRIDGE_KEY_FILE", key_file}}, "caf\xe9\n", "the password is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    RunResult r = RunBinary({"-cmd", "encipher"}, {.env = c.env, .input = c.input});
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.messages.size(), 2u) << r.err;
    EXPECT_EQ(r.messages[1].rfind(c.error, 0), 0u) << r.messages[1];
  }
}

TEST_F(KeyCommands, EncipheredPasswordLogsInToOnGuard) {
  sim::OnGuardSim sim;
  ASSERT_TRUE(sim.Start());
  sim.RequireApplicationId(kAppId);
  const std::string clear = "Open sesame ✓";
  sim.AddUser("installer", clear, "id-1");
  const std::string key_file = NewKeyFile();
  RunResult enciphered = Encipher(key_file, clear + "\n");
  ASSERT_EQ(enciphered.status, 0) << enciphered.err;
  const std::string written = enciphered.out.substr(0, enciphered.out.size() - 1);
  const std::string conf = WriteConfig(written, sim.BaseUrl() + "/");

  RunResult r =
      RunBinary({"-cmd", "login", "-conf", conf}, {.env = {{"ONGUARD_BRIDGE_KEY_FILE", key_file}}});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.messages.empty());
  EXPECT_EQ(r.messages.back(), "Logged in OK");

  // Under another key the same text is another password, which OnGuard
  // refuses: the log-in above did check it.
  const std::string other_key = NewKeyFile("other");
  RunResult refused = RunBinary({"-cmd", "login", "-conf", conf},
                                {.env = {{"ONGUARD_BRIDGE_KEY_FILE", other_key}}});
  EXPECT_EQ(refused.status, 1);
}

// encipher run on a pseudo-terminal: standard input and error are the
// terminal, standard output a pipe the test reads at the end.
class TerminalRun {
 public:
  explicit TerminalRun(const std::string& key_file) {
    std::vector<std::string> args = {test_support::BinaryPath(), "-cmd", "encipher"};
    std::vector<std::string> env = {"TZ=UTC", "ONGUARD_BRIDGE_KEY_FILE=" + key_file};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view var = *e;
      if (var.substr(0, var.find('=')).ends_with("SAN_OPTIONS")) env.emplace_back(var);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2";
      return;
    }
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    EXPECT_GT(pid_, 0) << "forkpty";
  }
  ~TerminalRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (out_ >= 0) ::close(out_);
  }

  // Reads the terminal until what it showed holds `part`, or its end;
  // false after a time limit.
  bool ReadTerminalUntil(const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (part.empty() || shown_.find(part) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return part.empty();  // EIO: every holder of the terminal closed it
      shown_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  void Type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  bool Echoes() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(master_, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }

  // The wait status, after reading the terminal to its end.
  int Wait() {
    EXPECT_TRUE(ReadTerminalUntil(""));
    int status = -1;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return status;
  }

  std::string Out() {
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

  const std::string& shown() const { return shown_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int out_ = -1;
  std::string shown_;  // what the terminal showed
};

TEST_F(KeyCommands, EncipherReadsTheTerminalWithoutEcho) {
  const std::string key_file = NewKeyFile();
  TerminalRun run(key_file);
  ASSERT_TRUE(run.Echoes());
  ASSERT_TRUE(run.ReadTerminalUntil("Password: ")) << run.shown();
  EXPECT_FALSE(run.Echoes());
  const std::string prompt_shown = run.shown();
  run.Type("typed s3cret\n");
  const int status = run.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << run.shown();
  // The terminal showed no character of what was typed, and echoes again.
  const std::string after = run.shown().substr(prompt_shown.size());
  EXPECT_EQ(run.shown().find("s3cret"), std::string::npos) << run.shown();
  EXPECT_EQ(after, "\r\n");
  EXPECT_TRUE(run.Echoes());
  auto expected = config::EncipherPassword("typed s3cret", KeyOf(key_file));
  ASSERT_TRUE(expected);
  EXPECT_EQ(run.Out(), *expected + "\n");
}

TEST_F(KeyCommands, CtrlCAtThePromptGivesTheTerminalBack) {
  const std::string key_file = NewKeyFile();
  TerminalRun run(key_file);
  ASSERT_TRUE(run.ReadTerminalUntil("Password: ")) << run.shown();
  ASSERT_FALSE(run.Echoes());
  run.Type("half");
  run.Type("\x03");  // the terminal's interrupt character: SIGINT
  const int status = run.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(run.Echoes());
  EXPECT_EQ(run.Out(), "");
  EXPECT_EQ(run.shown().find("half"), std::string::npos) << run.shown();
}

}  // namespace
