// The installer's key and password commands.
//
// `keygen -o FILE` makes a new password key from the kernel's random source
// and writes it to a new file only its owner can read. `encipher` reads a
// password (from the terminal without echo, or one line of standard input)
// and prints the text for a configuration's Password, enciphered under the
// key the daemon will use. Neither takes a secret on its command line, so
// nothing secret shows in the process list, and neither logs one.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "cli/command.h"
#include "cli/stop_signals.h"
#include "config/password.h"

namespace cli {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a prompt that cannot be shown does not stop the read
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Drops one line end: LF, or CR LF.
void DropLineEnd(std::string& line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// The terminal `fd` with its echo off, and the signals that end a program
// at a prompt held back, for as long as the object lives. A signal that
// came meanwhile is read from signal_fd(); the terminal must be given back
// before the process ends by it (see ReadFromTerminal).
class QuietTerminal {
 public:
  static base::Result<std::unique_ptr<QuietTerminal>> Make(int fd) {
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, s);
    sigset_t old;
    // The process has one thread here; its mask is the process's.
    pthread_sigmask(SIG_BLOCK, &stops, &old);
    const int signal_fd = ::signalfd(-1, &stops, SFD_CLOEXEC);
    if (signal_fd < 0) {
      const int err = errno;
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      return base::Fail(fmt::format("signalfd: {}", std::strerror(err)));
    }
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) {
      const int err = errno;
      ::close(signal_fd);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      return base::Fail(fmt::format("terminal: {}", std::strerror(err)));
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // TCSAFLUSH drops what was typed before the prompt, which was echoed.
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
      const int err = errno;
      ::close(signal_fd);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      return base::Fail(fmt::format("terminal: {}", std::strerror(err)));
    }
    return std::unique_ptr<QuietTerminal>(new QuietTerminal(fd, signal_fd, saved, old));
  }

  ~QuietTerminal() { Restore(); }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

  int signal_fd() const { return signal_fd_; }

  // Gives the terminal its settings back and the signals their delivery
  // (one that came meanwhile is taken then). Safe to call twice.
  void Restore() {
    if (restored_) return;
    restored_ = true;
    ::tcsetattr(fd_, TCSANOW, &saved_);
    ::close(signal_fd_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  QuietTerminal(int fd, int signal_fd, const termios& saved, const sigset_t& old_mask)
      : fd_(fd), signal_fd_(signal_fd), saved_(saved), old_mask_(old_mask) {}

  // Set at construction.
  const int fd_;
  const int signal_fd_;
  const termios saved_;
  const sigset_t old_mask_;
  bool restored_ = false;
};

// Prompts on standard error and reads one line from the terminal `fd`
// without echo. A stop signal at the prompt (Ctrl-C) gives the terminal back
// and then ends the process as that signal does.
base::Result<std::string> ReadFromTerminal(int fd) {
  auto terminal = QuietTerminal::Make(fd);
  if (!terminal) return base::Fail(terminal.error());
  WriteAll(STDERR_FILENO, "Password: ");
  std::string line;
  for (;;) {
    pollfd polled[2] = {{fd, POLLIN, 0}, {(*terminal)->signal_fd(), POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      (*terminal)->Restore();
      WriteAll(STDERR_FILENO, "\n");
      return base::Fail(fmt::format("terminal: {}", std::strerror(err)));
    }
    if (polled[1].revents != 0) {
      signalfd_siginfo info{};
      const ssize_t n = ::read((*terminal)->signal_fd(), &info, sizeof info);
      (*terminal)->Restore();
      WriteAll(STDERR_FILENO, "\n");
      if (n == sizeof info) StopSignals::EndBy(static_cast<int>(info.ssi_signo));
      return base::Fail("interrupted");
    }
    if (polled[0].revents == 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      (*terminal)->Restore();
      WriteAll(STDERR_FILENO, "\n");
      return base::Fail(fmt::format("terminal: {}", std::strerror(err)));
    }
    line.append(buf, static_cast<size_t>(n));
    const size_t nl = line.find('\n');
    if (n == 0 || nl != std::string::npos) {
      (*terminal)->Restore();
      WriteAll(STDERR_FILENO, "\n");  // the line feed the terminal did not echo
      if (nl == std::string::npos && line.empty()) return base::Fail("no password given");
      if (nl != std::string::npos) line.resize(nl + 1);
      DropLineEnd(line);
      return line;
    }
  }
}

// One line of `in`, its line end dropped and nothing else trimmed.
base::Result<std::string> ReadFromStream(std::istream& in) {
  std::string line;
  if (!std::getline(in, line) && line.empty()) {
    return base::Fail("no password on standard input");
  }
  DropLineEnd(line);
  return line;
}

}  // namespace

int RunKeygen(CommandContext& ctx) {
  if (!ctx.output_type_given || ctx.output_type.empty()) {
    ctx.log->Error("keygen needs -o FILE: the new key file to write");
    return 1;
  }
  const std::string& path = ctx.output_type;
  auto key = config::NewPasswordKey();
  if (!key) {
    ctx.log->Error("{}", key.error().message());
    return 1;
  }
  if (auto st = config::WritePasswordKeyFile(path, *key); !st) {
    ctx.log->Error("{}", st.error().message());
    return 1;
  }
  ctx.log->Info("New password key written to {}", path);
  return 0;
}

int RunEncipher(CommandContext& ctx) {
  if (!ctx.password_key) {
    ctx.log->Error("No password key: set {} to the key file (a service reads the {} credential)",
                   config::kPasswordKeyFileEnv, config::kPasswordKeyCredential);
    return 1;
  }
  auto password = ::isatty(STDIN_FILENO) ? ReadFromTerminal(STDIN_FILENO) : ReadFromStream(ctx.in);
  if (!password) {
    ctx.log->Error("{}", password.error().message());
    return 1;
  }
  auto written = config::EncipherPassword(*password, *ctx.password_key);
  if (!written) {
    ctx.log->Error("{}", written.error().message());
    return 1;
  }
  ctx.out << *written << "\n";
  ctx.out.flush();
  return 0;
}

}  // namespace cli
