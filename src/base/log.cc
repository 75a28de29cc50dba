#include "base/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace base {
namespace {

std::shared_ptr<Logger> Make(const std::string& name, spdlog::sink_ptr sink) {
  // The line break is the sink's end of line; Log strips the one a message
  // may carry, so a line ends with exactly one.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local, "\n"));
  auto impl = std::make_shared<spdlog::logger>(name, std::move(sink));
  impl->set_level(spdlog::level::trace);
  impl->flush_on(spdlog::level::trace);
  return std::make_shared<Logger>(name, std::move(impl));
}

}  // namespace

Logger::Logger(std::string name, std::shared_ptr<spdlog::logger> impl)
    : name_(std::move(name)), impl_(std::move(impl)) {}

std::shared_ptr<Logger> Logger::Stderr(const std::string& name) {
  return Make(name, std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

std::shared_ptr<Logger> Logger::Discard(const std::string& name) {
  return Make(name, std::make_shared<spdlog::sinks::null_sink_mt>());
}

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

void Logger::Log(LogLevel level, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  spdlog::level::level_enum l = spdlog::level::info;
  switch (level) {
    case LogLevel::kDebug: l = spdlog::level::debug; break;
    case LogLevel::kInfo: l = spdlog::level::info; break;
    case LogLevel::kError: l = spdlog::level::err; break;
  }
  impl_->log(l, "{}", message);
}

std::shared_ptr<Logger> MainLogger() {
  static const std::shared_ptr<Logger> logger = Logger::Stderr("main");
  return logger;
}

}  // namespace base
