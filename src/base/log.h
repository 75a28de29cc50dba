// Logger: a named, leveled logger with the system's one line form.
//
// Every line is the local date YYYY/MM/DD, a space, the local time HH:MM:SS,
// a space and the message, with a line break added unless the message ends
// with one; neither level nor logger name is written. Later lines of a
// multi-line message are written unprefixed.
//
// The system's messages are written with fmt fields; the Go-style verbs of
// their texts map as: %d, %s, %v -> {} and %.0f -> {:.0f}.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace spdlog {
class logger;
}

namespace base {

enum class LogLevel { kDebug, kInfo, kError };

class Logger {
 public:
  // A logger writing to standard error.
  static std::shared_ptr<Logger> Stderr(const std::string& name);
  // A logger that discards every record.
  static std::shared_ptr<Logger> Discard(const std::string& name);
  // A logger writing to `out` (tests); `out` must outlive the logger.
  static std::shared_ptr<Logger> ToStream(const std::string& name, std::ostream& out);
  // A logger that keeps `out` alive as long as it may write to it: for work
  // that may still log after its owner let it go (a request that finishes
  // after its server closed).
  static std::shared_ptr<Logger> ToStream(const std::string& name,
                                          std::shared_ptr<std::ostream> out);

  const std::string& name() const { return name_; }

  void Log(LogLevel level, std::string_view message);

  template <typename... Args>
  void Debug(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::kDebug, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::kInfo, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::kError, fmt::format(format, std::forward<Args>(args)...));
  }

  Logger(std::string name, std::shared_ptr<spdlog::logger> impl);

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> impl_;
};

// The process's `main` logger (standard error), for the daemon and the
// commands. Modules that log under a name of their own make their loggers
// with Logger::Stderr or Logger::Discard.
std::shared_ptr<Logger> MainLogger();

}  // namespace base
