// The onguard-sim program as a long-running child whose standard output is
// read line by line while it runs (commands run to their end go through
// common/run_binary.h). Nothing is left running: a child still alive when
// its object goes is killed and reaped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/run_binary.h"

extern char** environ;

namespace simtest {

using Clock = std::chrono::steady_clock;

inline std::string BinaryDir() {
  const char* dir = std::getenv("OGB_BINARY_DIR");
  return dir != nullptr ? dir : ".";
}
inline std::string SimPath() { return BinaryDir() + "/sim/app/onguard-sim"; }

using test_support::ReadFile;

// Waits for `pid` up to `limit`; the exit status, 128 + signal for a killed
// child, or nullopt when it is still running.
inline std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int wstatus = 0;
    const pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) {
      return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    if (r < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
}

// Starts `argv` with standard input from /dev/null, standard output to
// `out_fd` and standard error to `err_path`; `env` adds variables to this
// process's environment. Returns the pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& args, int out_fd, const std::string& err_path,
                   const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// A running onguard-sim whose standard output is a pipe read by ReadLine.
class SimProcess {
 public:
  SimProcess() = default;
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() {
    if (pid_ > 0) KillAndReap(pid_);
    if (out_fd_ >= 0) close(out_fd_);
  }

  bool Start(const std::vector<std::string>& options, const std::string& err_path) {
    err_path_ = err_path;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args{SimPath()};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = Spawn(args, fds[1], err_path);
    close(fds[1]);
    out_fd_ = fds[0];
    return pid_ > 0;
  }

  // The next line of standard output without its line feed; nullopt at the
  // end of output or after `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Lines up to and without "ready".
  std::vector<std::string> ReadUntilReady() {
    std::vector<std::string> lines;
    while (auto line = ReadLine()) {
      if (*line == "ready") return lines;
      lines.push_back(*line);
    }
    lines.push_back("<no ready line>");
    return lines;
  }

  // Sends `sig` and waits for the exit status (nullopt: still running).
  std::optional<int> Stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    kill(pid_, sig);
    return Wait(limit);
  }
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto status = WaitExit(pid_, limit);
    if (status) pid_ = -1;
    return status;
  }

  std::string Err() const { return ReadFile(err_path_); }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::string err_path_;
};

}  // namespace simtest
