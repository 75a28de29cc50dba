// Logger: a named, leveled logger with the system's one line form.
//
// Every line is the local date YYYY/MM/DD, a space, the local time HH:MM:SS,
// a space and the message, with a line break added unless the message ends
// with one; neither level nor logger name is written. Later lines of a
// multi-line message are written unprefixed.
//
// Under systemd, a daemon's lines can go to the journal instead, one entry
// per line carrying fields that name the daemon (Logger::Journal); the
// message stays the same.
//
// The system's messages are written with fmt fields; the Go-style verbs of
// their texts map as: %d, %s, %v -> {} and %.0f -> {:.0f}.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

struct iovec;

namespace spdlog {
class logger;
}

namespace base {

enum class LogLevel { kDebug, kInfo, kError };

// A field of a journal entry, NAME=value (NAME of capitals, digits and
// underscores, not beginning with one).
struct JournalField {
  std::string name;
  std::string value;
};

// The SYSLOG_IDENTIFIER of every entry the program sends to the journal.
inline constexpr const char* kJournalIdentifier = "onguard-bridge";

class LogBatch;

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

  // A logger sending each line to the systemd journal as an entry of its
  // own: MESSAGE= the message (the journal stamps the time), PRIORITY= from
  // the level (DEBUG 7, INFO 6, ERROR 3), SYSLOG_IDENTIFIER=onguard-bridge,
  // and `fields`. A line the journal does not take goes to standard error
  // in the usual form instead.
  static std::shared_ptr<Logger> Journal(const std::string& name, std::vector<JournalField> fields);

  // `log` itself, unless it writes to standard error and standard error is
  // the journal (StderrIsJournal): then a Journal logger of the same name
  // with `fields`, so that entries can be selected by them.
  static std::shared_ptr<Logger> WithJournalFields(std::shared_ptr<Logger> log,
                                                   std::vector<JournalField> fields);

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

  Logger(std::string name, std::shared_ptr<spdlog::logger> impl, bool to_stderr = false);

 private:
  friend class LogBatch;

  struct Line {
    LogLevel level;
    std::chrono::system_clock::time_point time;
    std::string message;
  };
  // Writes `lines` in order, each as Log would with its own time; to
  // standard error in one write.
  void LogLines(const std::vector<Line>& lines);

  std::string name_;
  std::shared_ptr<spdlog::logger> impl_;
  bool to_stderr_;  // made by Stderr
};

// Lines that one piece of work logs one right after the other, with no
// wait between them: each keeps its own time and its place, and they reach
// the log together, in one write to standard error, when Flush is called or
// the batch goes. Flush before anything that may wait (a network call), so
// that no line waits unwritten. Not shared between threads.
class LogBatch {
 public:
  explicit LogBatch(Logger& log) : log_(log) {}
  ~LogBatch() { Flush(); }
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  void Add(LogLevel level, std::string message);
  template <typename... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) {
    Add(LogLevel::kInfo, fmt::format(format, std::forward<Args>(args)...));
  }
  void Flush();

 private:
  Logger& log_;
  std::vector<Logger::Line> lines_;
};

// Whether `journal_stream` (the value of $JOURNAL_STREAM, "DEV:INODE" in
// decimal) names the device and inode of the open file `fd`. systemd sets
// the variable for a service whose output it connects to the journal; a
// program that inherited it with its output sent elsewhere must not take
// it at its word, hence the comparison. Null or malformed: false.
bool IsJournalStream(const char* journal_stream, int fd);

// IsJournalStream($JOURNAL_STREAM, standard error), decided once per process.
bool StderrIsJournal();

// What sends an entry to the journal: sd_journal_sendv's form (returns 0 or
// a negative errno). Tests put a function here that captures the entries;
// null puts sd_journal_sendv back.
using JournalSendFn = int (*)(const struct iovec* fields, int count);
void SetJournalSendForTesting(JournalSendFn send);

// The process's `main` logger (standard error), for the daemon and the
// commands. Modules that log under a name of their own make their loggers
// with Logger::Stderr or Logger::Discard.
std::shared_ptr<Logger> MainLogger();

}  // namespace base
