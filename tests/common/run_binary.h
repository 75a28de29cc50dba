// The one way tests run a program of the build (onguard-bridge, onguard-sim)
// as a subprocess: a chosen environment and standard input, standard error
// captured in a file, standard output captured in a file or read line by
// line while the child runs, and log lines cut into their messages.
//
// Every child has a time limit: waiting past it kills the child and fails
// the test, and a child still running when its object goes is killed and
// reaped, so no test hangs on a child or leaves one behind.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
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
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "common/wait.h"

extern char** environ;

namespace test_support {

// The build folder the tests run in.
inline std::string BinaryDir() {
  const char* dir = std::getenv("OGB_BINARY_DIR");
  return dir != nullptr ? dir : ".";
}
// The programs of the build.
inline std::string BinaryPath() { return BinaryDir() + "/bin/onguard-bridge"; }
inline std::string SimPath() { return BinaryDir() + "/bin/onguard-sim"; }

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

// How long a child may run when the test names no limit of its own: far
// above what any command needs, even under a sanitizer on a loaded machine,
// and well below ctest's limit per test.
inline constexpr std::chrono::milliseconds kDefaultLimit = std::chrono::seconds(120);

struct RunResult {
  int status = -1;  // the exit status; -1 when it did not exit by itself
  std::string out;  // standard output (what ReadLine did not take)
  std::string err;
  std::vector<std::string> messages;  // LogMessages(err)
};

struct RunOptions {
  // Variables besides TZ=UTC. Unless `inherit_env`, they and the
  // sanitizers' *SAN_OPTIONS are the whole environment, so that nothing of
  // the test's own (a key file, a credentials directory) leaks in.
  std::map<std::string, std::string> env = {};
  bool inherit_env = false;
  // Standard input; nullopt: none at all (the end of input at once).
  std::optional<std::string> input = std::nullopt;
  // The program to run; empty: onguard-bridge (BinaryPath).
  std::string program = "";
  // How long Wait waits before it kills the child and fails the test.
  std::chrono::milliseconds limit = kDefaultLimit;
  // Standard output is a pipe that ReadLine reads while the child runs,
  // instead of a file read at the end.
  bool read_lines = false;
};

// One run of a program. Start it, do what the test needs while it runs
// (ReadLine, signals), then Wait or Stop.
class BinaryProcess {
 public:
  using Clock = std::chrono::steady_clock;

  BinaryProcess(const std::vector<std::string>& args, const RunOptions& options = {})
      : limit_(options.limit) {
    std::vector<std::string> argv_s{options.program.empty() ? BinaryPath() : options.program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      // The sanitizers' settings (suppressions among them) always pass on,
      // so a child is checked the way the test itself is.
      const std::string_view var = *e;
      const bool sanitizer = var.substr(0, var.find('=')).ends_with("SAN_OPTIONS");
      if (options.inherit_env || sanitizer) env_s.emplace_back(var);
    }
    env_s.push_back("TZ=UTC");
    for (const auto& [k, v] : options.env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string in_path = options.input ? files_.Write("stdin", *options.input) : "/dev/null";
    const std::string out_path = files_.path() + "/stdout";
    int pipe_fds[2] = {-1, -1};
    if (options.read_lines && pipe2(pipe_fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << strerror(errno);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
    if (options.read_lines) {
      posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    posix_spawn_file_actions_addopen(&fa, 2, ErrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (options.read_lines) {
      close(pipe_fds[1]);
      out_fd_ = pipe_fds[0];
    }
    EXPECT_EQ(rc, 0) << argv_s[0] << ": " << strerror(rc);
    if (rc != 0) pid_ = -1;
  }
  ~BinaryProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
  }
  BinaryProcess(const BinaryProcess&) = delete;
  BinaryProcess& operator=(const BinaryProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of standard output without its line feed (read_lines
  // only); nullopt at the end of output or after `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto nl = out_.find('\n'); nl != std::string::npos) {
        std::string line = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return line;
      }
      if (out_fd_ < 0 || out_closed_) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ReadSome();
    }
  }

  // The lines of standard output up to and without `last` (read_lines
  // only); ends with "<no LAST line>" when output ends or stalls first.
  std::vector<std::string> ReadUntil(const std::string& last) {
    std::vector<std::string> lines;
    while (auto line = ReadLine()) {
      if (*line == last) return lines;
      lines.push_back(*line);
    }
    lines.push_back("<no " + last + " line>");
    return lines;
  }

  // Standard error so far.
  std::string Err() const { return ReadFile(ErrPath()); }

  // Waits until standard error holds `part`; false after `limit`.
  bool WaitForErr(const std::string& part,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return WaitUntil([&] { return Err().find(part) != std::string::npos; }, limit);
  }

  // Waits for the child to exit and reads what it wrote. Past the limit the
  // child is killed and the test fails; a child ended by a signal fails it
  // too (status -1).
  RunResult Wait() {
    RunResult r;
    if (pid_ <= 0) return r;
    std::optional<int> wstatus = Reap(limit_);
    if (!wstatus) {
      ADD_FAILURE() << "still running after " << limit_.count() << " ms: killed";
    } else {
      EXPECT_TRUE(WIFEXITED(*wstatus)) << "wait status " << *wstatus;
      if (WIFEXITED(*wstatus)) r.status = WEXITSTATUS(*wstatus);
    }
    r.out = out_fd_ >= 0 ? out_ : ReadFile(files_.path() + "/stdout");
    r.err = Err();
    r.messages = LogMessages(r.err);
    return r;
  }

  // Sends `sig` and waits up to `limit` for the child to end: its exit
  // status, or 128 + the signal that ended it; nullopt (the child killed)
  // when it was still running.
  std::optional<int> Stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (pid_ <= 0) return std::nullopt;
    kill(pid_, sig);
    std::optional<int> wstatus = Reap(limit);
    if (!wstatus) return std::nullopt;
    return WIFEXITED(*wstatus) ? WEXITSTATUS(*wstatus) : 128 + WTERMSIG(*wstatus);
  }

 private:
  std::string ErrPath() const { return files_.path() + "/stderr"; }

  // Appends what the pipe holds now to out_ without waiting.
  void ReadSome() {
    char chunk[4096];
    const ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n > 0) {
      out_.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      out_closed_ = true;
    }
  }

  // Reaps the child and returns its wait status; after `limit` kills it and
  // returns nullopt. Standard output's pipe is drained meanwhile so that a
  // child writing more than the pipe holds does not stall.
  std::optional<int> Reap(std::chrono::milliseconds limit) {
    const pid_t pid = pid_;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      while (out_fd_ >= 0 && !out_closed_) {
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
        ReadSome();
      }
      int wstatus = 0;
      const pid_t r = waitpid(pid, &wstatus, WNOHANG);
      if (r == pid) {
        pid_ = -1;
        while (out_fd_ >= 0 && !out_closed_) ReadSome();  // the rest, up to end of file
        return wstatus;
      }
      if (r < 0) {
        ADD_FAILURE() << "waitpid: " << strerror(errno);
        pid_ = -1;
        return std::nullopt;
      }
      if (Clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  TempDir files_;  // standard input, output and error
  const std::chrono::milliseconds limit_;
  pid_t pid_ = -1;
  int out_fd_ = -1;  // the read end of standard output's pipe (read_lines)
  bool out_closed_ = false;
  std::string out_;  // read from the pipe and not yet taken by ReadLine
};

// Runs a program with `args` to its end.
inline RunResult RunBinary(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return BinaryProcess(args, options).Wait();
}

}  // namespace test_support
