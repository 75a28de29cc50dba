/*
 * Turns each level and message into one finished record and hands it to a spdlog sink for standard
 * error, a stream, the systemd journal or nowhere. The factories choose the sink and go through
 * Make, which fixes the line form and the flushing. Single messages pass through the spdlog
 * logger; batched lines for standard error skip it and reach the sink directly, so that they leave
 * in one write. The standard error lock, the journal send function and the answer of
 * StderrIsJournal are shared by the whole process.
 */
#include "base/log.h"

#include <sys/stat.h>
#include <sys/uio.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

// The entries name no place in the source: it would always be SendToJournal.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace base {
namespace {

// Pass to_stderr as true only with a StderrSink: LogLines casts the sink on the strength of that
// flag alone.
std::shared_ptr<Logger> Make(const std::string& name, spdlog::sink_ptr sink,
                             bool to_stderr = false) {
  // The line break is the sink's end of line; Log strips the one a message
  // may carry, so a line ends with exactly one.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local, "\n"));
  auto impl = std::make_shared<spdlog::logger>(name, std::move(sink));
  // spdlog's own default level is info, which would drop debug lines.
  impl->set_level(spdlog::level::trace);
  impl->flush_on(spdlog::level::trace);
  return std::make_shared<Logger>(name, std::move(impl), to_stderr);
}

}  // namespace

Logger::Logger(std::string name, std::shared_ptr<spdlog::logger> impl, bool to_stderr)
    : name_(std::move(name)), impl_(std::move(impl)), to_stderr_(to_stderr) {}

namespace {

// Standard error, each line written and flushed at once; a run of lines
// (WriteLines) goes in one write. One lock for every logger of the process,
// so that lines of different loggers never mix.
class StderrSink final : public spdlog::sinks::sink {
 public:
  // Formatting happens under the lock too, because a pattern_formatter caches its time fields and
  // is not thread-safe.
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard<std::mutex> lock(Mu());
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    Write(formatted);
  }
  // Appends every line to one buffer before writing: three messages become three complete lines in
  // a single fwrite, with no other StderrSink's line between them.
  void WriteLines(const std::vector<spdlog::details::log_msg>& lines) {
    std::lock_guard<std::mutex> lock(Mu());
    spdlog::memory_buf_t formatted;
    for (const auto& msg : lines) formatter_->format(msg, formatted);
    Write(formatted);
  }
  void flush() override {
    std::lock_guard<std::mutex> lock(Mu());
    std::fflush(stderr);
  }
  // Takes no lock itself: set_formatter locks the same non-recursive mutex, so locking here as
  // well would deadlock.
  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard<std::mutex> lock(Mu());
    formatter_ = std::move(formatter);
  }

 private:
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  // The caller holds Mu().
  static void Write(const spdlog::memory_buf_t& formatted) {
    std::fwrite(formatted.data(), 1, formatted.size(), stderr);
    std::fflush(stderr);
  }

  // Null until Make sets it, which it does before any logger can reach the sink; guarded by Mu().
  std::unique_ptr<spdlog::formatter> formatter_;
};

}  // namespace

std::shared_ptr<Logger> Logger::Stderr(const std::string& name) {
  return Make(name, std::make_shared<StderrSink>(), true);
}

std::shared_ptr<Logger> Logger::Discard(const std::string& name) {
  return Make(name, std::make_shared<spdlog::sinks::null_sink_mt>());
}

// The `true` makes the sink flush the stream after each line.
std::shared_ptr<Logger> Logger::ToStream(const std::string& name, std::ostream& out) {
  return Make(name, std::make_shared<spdlog::sinks::ostream_sink_mt>(out, true));
}

namespace {

// An ostream sink that shares the ownership of its stream.
class OwningOstreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit OwningOstreamSink(std::shared_ptr<std::ostream> out) : out_(std::move(out)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    out_->write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
    out_->flush();
  }
  void flush_() override { out_->flush(); }

 private:
  const std::shared_ptr<std::ostream> out_;
};

}  // namespace

std::shared_ptr<Logger> Logger::ToStream(const std::string& name,
                                         std::shared_ptr<std::ostream> out) {
  return Make(name, std::make_shared<OwningOstreamSink>(std::move(out)));
}

namespace {

int SendToJournal(const struct iovec* fields, int count) { return sd_journal_sendv(fields, count); }

// Atomic, so that a test can swap the function while other threads are logging.
std::atomic<JournalSendFn> journal_send{&SendToJournal};

// One journal entry per line. The fields that do not change from line to
// line are made once.
class JournalSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Joins each field into its final form, so name SITE with value a is kept as "SITE=a".
  explicit JournalSink(std::vector<JournalField> fields) {
    fixed_.push_back(std::string("SYSLOG_IDENTIFIER=") + kJournalIdentifier);
    for (auto& f : fields) fixed_.push_back(f.name + "=" + f.value);
  }

 protected:
  // Sends the bare payload without date or time; the formatter serves only the fallback to
  // standard error.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string message = "MESSAGE=" + std::string(msg.payload.data(), msg.payload.size());
    const char* priority = "PRIORITY=6";
    if (msg.level == spdlog::level::debug || msg.level == spdlog::level::trace) {
      priority = "PRIORITY=7";
    } else if (msg.level >= spdlog::level::err) {
      priority = "PRIORITY=3";
    }
    std::vector<iovec> iov;
    // Two for MESSAGE and PRIORITY: with two caller fields, fixed_ holds three strings and the
    // entry has five parts.
    iov.reserve(2 + fixed_.size());
    // iovec wants a non-const pointer though the bytes are only read. It points into `message`,
    // which must therefore live until the send returns.
    iov.push_back({const_cast<char*>(message.data()), message.size()});
    iov.push_back({const_cast<char*>(priority), std::strlen(priority)});
    for (const std::string& f : fixed_) iov.push_back({const_cast<char*>(f.data()), f.size()});
    if (journal_send.load()(iov.data(), static_cast<int>(iov.size())) >= 0) return;
    // The journal did not take it (restarting, say): the line is not lost.
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), stderr);
    std::fflush(stderr);
  }
  // Nothing is buffered: an entry has been handed over before sink_it_ returns.
  void flush_() override {}

 private:
  std::vector<std::string> fixed_;  // set at construction
};

}  // namespace

std::shared_ptr<Logger> Logger::Journal(const std::string& name, std::vector<JournalField> fields) {
  return Make(name, std::make_shared<JournalSink>(std::move(fields)));
}

// A Journal logger has to_stderr_ false, so passing one in again returns it with its first fields
// unchanged. A null log comes back null.
std::shared_ptr<Logger> Logger::WithJournalFields(std::shared_ptr<Logger> log,
                                                  std::vector<JournalField> fields) {
  if (!log || !log->to_stderr_ || !StderrIsJournal()) return log;
  return Journal(log->name(), std::move(fields));
}

// For "8:12345" the colon is at index 1, giving dev 8 and ino 12345, which must both equal what
// fstat reports for fd.
bool IsJournalStream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  const std::string_view text = journal_stream;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  const char* first = text.data();
  const char* mid = first + colon;
  const char* last = first + text.size();
  auto [dev_end, dev_ec] = std::from_chars(first, mid, dev);
  auto [ino_end, ino_ec] = std::from_chars(mid + 1, last, ino);
  // Each number must fill its whole side of the colon, so "8:", ":5", "8:12x" and values that
  // overflow are all rejected.
  if (dev_ec != std::errc() || dev_end != mid || ino_ec != std::errc() || ino_end != last) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

bool StderrIsJournal() {
  static const bool journal = IsJournalStream(std::getenv("JOURNAL_STREAM"), 2);
  return journal;
}

// Null is replaced here, so journal_send never holds null and the sink calls it unchecked.
void SetJournalSendForTesting(JournalSendFn send) {
  journal_send.store(send != nullptr ? send : &SendToJournal);
}

void Logger::Log(LogLevel level, std::string_view message) {
  // Removes one line break at most: "a\n\n" still yields an empty second line.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  spdlog::level::level_enum l = spdlog::level::info;
  switch (level) {
    case LogLevel::kDebug: l = spdlog::level::debug; break;
    case LogLevel::kInfo: l = spdlog::level::info; break;
    case LogLevel::kError: l = spdlog::level::err; break;
  }
  // The message goes in as an argument, so braces in it are not read as format fields.
  impl_->log(l, "{}", message);
}

namespace {

spdlog::level::level_enum SpdLevel(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return spdlog::level::debug;
    case LogLevel::kInfo: return spdlog::level::info;
    case LogLevel::kError: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

void Logger::LogLines(const std::vector<Line>& lines) {
  if (lines.empty()) return;
  // Relies on Stderr having given the logger a StderrSink as its first sink.
  auto* sink = to_stderr_ ? static_cast<StderrSink*>(impl_->sinks().front().get()) : nullptr;
  if (sink == nullptr) {
    for (const Line& line : lines) {
      impl_->log(line.time, spdlog::source_loc{}, SpdLevel(line.level), line.message);
    }
    return;
  }
  // log_msg only views the name and text, so `lines` must stay unchanged until WriteLines returns.
  std::vector<spdlog::details::log_msg> msgs;
  msgs.reserve(lines.size());
  for (const Line& line : lines) {
    msgs.emplace_back(line.time, spdlog::source_loc{}, impl_->name(), SpdLevel(line.level),
                      line.message);
  }
  sink->WriteLines(msgs);
}

// Takes the time now rather than at Flush, and strips the line break here because LogLines does
// not.
void LogBatch::Add(LogLevel level, std::string message) {
  if (!message.empty() && message.back() == '\n') message.pop_back();
  lines_.push_back({level, std::chrono::system_clock::now(), std::move(message)});
}

void LogBatch::Flush() {
  // Lets the destructor follow an explicit Flush without writing anything twice.
  if (lines_.empty()) return;
  log_.LogLines(lines_);
  lines_.clear();
}

std::shared_ptr<Logger> MainLogger() {
  static const std::shared_ptr<Logger> logger = Logger::Stderr("main");
  return logger;
}

}  // namespace base
