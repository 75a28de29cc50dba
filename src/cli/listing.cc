#include "cli/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "oaapi/api.h"
#include "oaapi/loggers.h"

namespace cli {
namespace {

using ordered_json = nlohmann::ordered_json;

// <, > and & can only stand inside JSON strings, so replacing them
// everywhere in the text is safe.
std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Indented(const ordered_json& value) {
  return EscapeHtml(value.dump(1, ' ', false, ordered_json::error_handler_t::replace));
}

base::Error NotDefined(const std::string& output_type) {
  return base::Error(fmt::format("Output type {} is not defined", output_type));
}

}  // namespace

std::string DirectoriesJson(const std::vector<types::LnlDirectory>& directories) {
  ordered_json list = ordered_json::array();
  for (const auto& d : directories) list.push_back({{"Id", d.Id}, {"Name", d.Name}});
  return Indented(list);
}

base::Result<std::string> FormatDevices(const std::vector<types::LnlObj>& devices,
                                        const std::string& output_type) {
  if (output_type == "tsv") {
    std::string out = "ID\tNAME\tZENTHRA CAMERA ID\n";
    for (const auto& d : devices) out += d.Id + "\t" + d.Name + "\n";
    return out;
  }
  if (output_type == "json") {
    ordered_json list = ordered_json::array();
    for (const auto& d : devices) {
      list.push_back({{"Id", d.Id}, {"Name", d.Name}, {"ParentId", d.ParentId}});
    }
    return Indented(list) + "\n";
  }
  return tl::unexpected(NotDefined(output_type));
}

base::Result<std::string> FormatEvents(const std::vector<types::LnlEventType>& event_types,
                                       const std::string& output_type) {
  if (output_type == "tsv") {
    std::string out = "ID\tNAME\tZENTHRA LEVEL\n";
    for (const auto& e : event_types) out += e.Id + "\t" + e.Name + "\n";
    return out;
  }
  if (output_type == "json") {
    ordered_json list = ordered_json::array();
    for (const auto& e : event_types) {
      list.push_back({{"Id", e.Id}, {"Name", e.Name}});
    }
    return Indented(list) + "\n";
  }
  return tl::unexpected(NotDefined(output_type));
}

base::Result<bool> MayWriteFile(const std::string& path, std::istream& in, std::ostream& out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return base::Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  }
  out << "This will overwrite " << path << ". Do you want to continue? (Y/n) " << std::flush;

  // One word: spaces and tabs before it are skipped; it ends at white space.
  std::string word;
  int c = in.get();
  while (c == ' ' || c == '\t') c = in.get();
  if (c == '\r' && in.peek() == '\n') c = in.get();
  if (c == std::char_traits<char>::eof()) return base::Fail("EOF");
  if (c == '\n') return base::Fail("unexpected newline");
  while (c != std::char_traits<char>::eof() && !std::isspace(c)) {
    word.push_back(static_cast<char>(c));
    c = in.get();
  }
  return word == "Y";
}

base::Status WriteListingFile(const std::string& path,
                              const std::function<base::Result<std::string>()>& format) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  base::Status status = base::Ok();
  auto text = format();
  if (!text) {
    status = tl::unexpected(text.error());
  } else {
    const char* p = text->data();
    size_t left = text->size();
    while (left > 0) {
      const ssize_t n = write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        status = base::Fail(fmt::format("write {}: {}", path, std::strerror(errno)));
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (close(fd) != 0 && status) {
    status = base::Fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  }
  return status;
}

int RunListingCommand(
    CommandContext& ctx,
    const std::function<base::Status(const std::shared_ptr<oaapi::OAApi>&)>& fetch,
    const std::function<base::Result<std::string>(const std::string&)>& format) {
  auto fail = [&](const base::Error& e) {
    ctx.log->Error("{}", e.message());
    return 1;
  };
  oaapi::LoginResult logged =
      oaapi::Login(ctx.config, oaapi::QuietLogger(), nullptr, 0, ctx.timings);
  if (logged.error) return fail(*logged.error);
  if (auto st = fetch(logged.api); !st) return fail(st.error());

  if (ctx.output_file.empty()) {
    auto text = format(ctx.output_type);
    if (!text) return fail(text.error());
    ctx.out << *text << std::flush;
    if (!ctx.out) return fail(base::Error("cannot write to standard output"));
    return 0;
  }
  auto may_write = MayWriteFile(ctx.output_file, ctx.in, ctx.out);
  if (!may_write) return fail(may_write.error());
  if (!*may_write) return 0;
  if (auto st = WriteListingFile(ctx.output_file, [&] { return format(ctx.output_type); }); !st) {
    return fail(st.error());
  }
  return 0;
}

}  // namespace cli
