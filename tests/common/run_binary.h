// The onguard-bridge executable (or another program of the build) run as a
// subprocess: a chosen environment and standard input, its standard output and error captured in files, and its
// log lines cut into their messages.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"

namespace test_support {

// The binary of the build the tests run in.
inline std::string BinaryPath() {
  const char* dir = std::getenv("OGB_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/cli/onguard-bridge";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The messages of the log lines ("YYYY/MM/DD HH:MM:SS message") in `text`,
// with their date and time checked and cut; other lines are skipped.
inline std::vector<std::string> LogMessages(const std::string& text) {
  static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::vector<std::string> messages;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) messages.push_back(m[1]);
  }
  return messages;
}

struct RunResult {
  int status = -1;  // the exit status; -1 when it did not exit by itself
  std::string out;
  std::string err;
  std::vector<std::string> messages;  // LogMessages(err)
};

struct RunOptions {
  // The whole environment besides TZ=UTC, so that nothing of the test's own
  // environment (a key file, a credentials directory) leaks in.
  std::map<std::string, std::string> env = {};
  // Standard input; nullopt: none at all (the end of input at once).
  std::optional<std::string> input = std::nullopt;
  // The program to run; empty: onguard-bridge (BinaryPath).
  std::string program = "";
  // How long Wait waits before it kills the process and fails the test;
  // nullopt: as long as it takes.
  std::optional<std::chrono::milliseconds> limit = std::nullopt;
};

// One run of the binary. Start it, do what the test needs while it runs, then
// Wait; a process not waited for is killed when this object goes.
class BinaryProcess {
 public:
  BinaryProcess(const std::vector<std::string>& args, const RunOptions& options = {})
      : limit_(options.limit) {
    std::vector<std::string> argv_s{options.program.empty() ? BinaryPath() : options.program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s{"TZ=UTC"};
    for (const auto& [k, v] : options.env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string in_path =
        options.input ? files_.Write("stdin", *options.input) : "/dev/null";
    const std::string out_path = files_.path() + "/stdout";
    const std::string err_path = files_.path() + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << argv_s[0] << ": " << strerror(rc);
    if (rc != 0) pid_ = -1;
  }
  ~BinaryProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  BinaryProcess(const BinaryProcess&) = delete;
  BinaryProcess& operator=(const BinaryProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Waits for the process to end and reads what it wrote.
  RunResult Wait() {
    RunResult r;
    if (pid_ <= 0) return r;
    int wstatus = 0;
    if (WaitWithinLimit(&wstatus)) {
      EXPECT_TRUE(WIFEXITED(wstatus)) << "wait status " << wstatus;
      if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    }
    r.out = ReadFile(files_.path() + "/stdout");
    r.err = ReadFile(files_.path() + "/stderr");
    r.messages = LogMessages(r.err);
    return r;
  }

 private:
  // Reaps the process into `wstatus`; false (the test failed, the process
  // killed) when it was still running after the limit.
  bool WaitWithinLimit(int* wstatus) {
    const pid_t pid = pid_;
    pid_ = -1;
    if (!limit_) {
      const pid_t r = waitpid(pid, wstatus, 0);
      EXPECT_EQ(r, pid);
      return r == pid;
    }
    const auto deadline = std::chrono::steady_clock::now() + *limit_;
    for (;;) {
      const pid_t r = waitpid(pid, wstatus, WNOHANG);
      if (r == pid) return true;
      if (r < 0) {
        ADD_FAILURE() << "waitpid: " << strerror(errno);
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "still running after " << limit_->count() << " ms: killed";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  TempDir files_;  // standard input, output and error
  std::optional<std::chrono::milliseconds> limit_;
  pid_t pid_ = -1;
};

// Runs the binary with `args` to its end.
inline RunResult RunBinary(const std::vector<std::string>& args,
                           const RunOptions& options = {}) {
  return BinaryProcess(args, options).Wait();
}

}  // namespace test_support
