/*
 * Turns what OnGuard lists into text and puts it on standard output, in a file, or into an
 * existing mapping file brought up to date. RunListingCommand drives this through callbacks: fetch
 * fills variables the caller owns, and format and rows read them, so fetch has to succeed first.
 * For an update, UpdateMapping merges in memory and ReplaceFile then stores the result through a
 * temporary file. Otherwise MayWriteFile asks before WriteListingFile opens an existing file.
 */
#include "cli/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/tsv.h"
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
  // Nesting is indented by one space and non-ASCII text is written as it is. The replace handler
  // puts U+FFFD for invalid UTF-8, where the default handler would throw on a badly encoded name.
  return EscapeHtml(value.dump(1, ' ', false, ordered_json::error_handler_t::replace));
}

base::Error NotDefined(const std::string& output_type) {
  return base::Error(fmt::format("Output type {} is not defined", output_type));
}

// A field as the mapping-file reader reads it back: quoted when it holds
// what an unquoted field cannot (a TAB, a line break, a quote).
std::string TsvField(const std::string& value) {
  if (value.find_first_of("\t\r\n\"") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    // A quote inside a quoted field is doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Reads errno at the moment of the call, so call it before anything else that can change errno,
// such as a close or an unlink.
std::string Errno(std::string_view op, const std::string& path) {
  return fmt::format("{} {}: {}", op, path, std::strerror(errno));
}

// Writes all of `text` to `fd`.
bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the text; the loop goes on from the first byte not yet taken.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// "\"cam-2\"", "\"cam-2\", \"note\"", or "no third column".
std::string KeptText(const std::vector<std::string>& kept) {
  if (kept.empty()) return "no third column";
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i)
    out += fmt::format("{}\"{}\"", i ? ", " : "", kept[i]);
  return out;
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
    // Rows are joined straight onto the header text, so the header has to bring its own line
    // break. They hold two columns; the third is the one an update carries over.
    std::string out = kDeviceMapping.header;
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
  return base::Fail(NotDefined(output_type));
}

base::Result<std::string> FormatEvents(const std::vector<types::LnlEventType>& event_types,
                                       const std::string& output_type) {
  if (output_type == "tsv") {
    std::string out = kEventMapping.header;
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
  return base::Fail(NotDefined(output_type));
}

// Returns true without asking when nothing exists at `path`. Otherwise only the exact word Y gives
// true: y, Yes or n give false, which is an answer and not an error. An empty line or the end of
// input is an error.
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
  // CR LF counts as one line end, so Enter alone is reported as a newline in either form.
  if (c == '\r' && in.peek() == '\n') c = in.get();
  if (c == std::char_traits<char>::eof()) return base::Fail("EOF");
  if (c == '\n') return base::Fail("unexpected newline");
  // The white space that ends the word is consumed with it; anything after that stays unread in
  // `in`.
  while (c != std::char_traits<char>::eof() && !std::isspace(c)) {
    word.push_back(static_cast<char>(c));
    c = in.get();
  }
  return word == "Y";
}

base::Status WriteListingFile(const std::string& path,
                              const std::function<base::Result<std::string>()>& format) {
  // The file is opened before format runs, so a path that cannot be opened is reported ahead of a
  // format error.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  base::Status status = base::Ok();
  auto text = format();
  if (!text) {
    status = base::Fail(text.error());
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
  // The descriptor is closed on every path from here up, but a close error is reported only if
  // nothing failed earlier, so the first error is the one returned.
  if (close(fd) != 0 && status) {
    status = base::Fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  }
  return status;
}

// Builds the new text from the catalogue: its order, its ids and its names. The old file supplies
// only the columns from the third on, matched by id, so a name edited by hand is replaced. Nothing
// is written here.
base::Result<MappingUpdate> UpdateMapping(std::string_view old_text, const MappingKind& kind,
                                          const std::vector<CatalogueRow>& catalogue) {
  auto records = config::ParseTsvNumbered(old_text);
  if (!records) return tl::unexpected(records.error());
  // Per id of the old file: its last row, and the columns from the third
  // on of its last row that has them (the row the daemon uses).
  struct Old {
    std::size_t line = 0;
    bool mapped = false;
    std::vector<std::string> kept;
  };
  std::map<std::string, Old> old;
  // The map sorts by id; this list remembers the order of first appearance, in which the gone rows
  // are reported.
  std::vector<std::string> old_order;
  for (std::size_t i = 1; i < records->size(); ++i) {  // the first is the header
    const config::NumberedTsvRecord& r = (*records)[i];
    if (r.fields.empty()) continue;
    auto [it, fresh] = old.try_emplace(r.fields[0]);
    if (fresh) old_order.push_back(r.fields[0]);
    it->second.line = r.line;
    if (r.fields.size() >= 3) {
      it->second.mapped = true;
      it->second.kept.assign(r.fields.begin() + 2, r.fields.end());
    }
  }

  MappingUpdate update;
  update.text = kind.header;
  std::set<std::string> listed;
  for (const CatalogueRow& row : catalogue) {
    if (!listed.insert(row.id).second) continue;  // an id OnGuard gave twice: one row
    ++update.rows;
    update.text += TsvField(row.id) + "\t" + TsvField(row.name);
    auto it = old.find(row.id);
    if (it == old.end()) {
      // An id whose old row had no third column counts as neither added nor kept, so the two need
      // not add up to rows: of 10 rows, 7 may be kept, 2 added and 1 neither.
      ++update.added;
    } else if (it->second.mapped) {
      ++update.kept;
      for (const std::string& field : it->second.kept) update.text += "\t" + TsvField(field);
    }
    update.text += "\n";
  }
  // What remains are ids the catalogue no longer has. They go to the caller with their kept
  // columns, since the new text drops them.
  for (const std::string& id : old_order) {
    if (listed.count(id) != 0) continue;
    const Old& o = old[id];
    update.gone.push_back(GoneRow{o.line, id, o.kept});
  }
  return update;
}

// Swaps in the new content with a rename, so a reader opening the path finds either the whole old
// file or the whole new one. The file must already exist, because its mode and owner are copied.
base::Status ReplaceFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  // Symbolic links are resolved first, so the rename replaces the file a link points to and leaves
  // the link in place.
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return base::Fail(fmt::format("stat {}: {}", path, ec.message()));
  const std::string final_path = target.string();
  struct stat st {};
  if (::stat(final_path.c_str(), &st) != 0) return base::Fail(Errno("stat", final_path));
  if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("{} is not a regular file", path));

  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems. mkstemp writes the real name over the X's, and later steps use `temp` under that
  // name.
  std::string temp = final_path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return base::Fail(Errno("create a temporary file beside", final_path));
  // For failures while fd is still open. The error text is built as the argument, so errno is read
  // before close and unlink can change it.
  auto abandon = [&](std::string error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return base::Fail(std::move(error));
  };
  // mkstemp creates the file readable by its owner only. The mask drops the file-type bits and
  // keeps the permissions: 0100640 becomes 0640.
  if (::fchmod(fd, st.st_mode & 07777) != 0) return abandon(Errno("chmod", temp));
  // The owner goes with the file when this process may give it (root
  // updating a file of the service's group); otherwise the file is ours.
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
    return abandon(Errno("chown", temp));
  }
  if (!WriteAll(fd, text)) return abandon(Errno("write", temp));
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return abandon(Errno("fsync", temp));
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return base::Fail(Errno("close", temp));
  }
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    // Taken before the unlink, which may overwrite errno.
    const std::string error = Errno("rename", temp);
    ::unlink(temp.c_str());
    return base::Fail(error);
  }
  // The rename itself survives a crash once the directory is synced.
  const std::string dir = target.parent_path().string();
  // A failure from here on is not reported, as the new file is already in place.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return base::Ok();
}

// Returns the exit status: 0 when done or when the user declines to overwrite, 1 after logging an
// error.
int RunListingCommand(
    CommandContext& ctx, const MappingKind& kind,
    const std::function<base::Status(const std::shared_ptr<oaapi::OAApi>&)>& fetch,
    const std::function<base::Result<std::string>(const std::string&)>& format,
    const std::function<std::vector<CatalogueRow>()>& rows) {
  auto fail = [&](const base::Error& e) {
    ctx.log->Error("{}", e.message());
    return 1;
  };
  // -update: the file is read (and must parse) before OnGuard is asked.
  std::string old_text;
  const std::string& update_path = ctx.update_file;
  if (!update_path.empty()) {
    if (!ctx.output_file.empty()) {
      return fail(base::Error("-file and -update both name the output file: give one of them"));
    }
    // Only a type the user gave is refused; a default other than tsv is ignored, because an update
    // writes tsv in any case.
    if (ctx.output_type_given && ctx.output_type != "tsv") {
      return fail(
          base::Error(fmt::format("-update writes a mapping file (tsv), not {}", ctx.output_type)));
    }
    std::ifstream in(update_path, std::ios::binary);
    if (!in) {
      return fail(base::Error(fmt::format(
          "{} (-update brings an existing mapping file up to date; -file writes a new one)",
          Errno("open", update_path))));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail(base::Error(Errno("read", update_path)));
    old_text = text.str();
    // The parsed records are dropped: UpdateMapping parses the same text again after the fetch.
    if (auto parsed = config::ParseTsvNumbered(old_text); !parsed) {
      return fail(base::Error(fmt::format("{}: {}", update_path, parsed.error().message())));
    }
  }
  oaapi::LoginResult logged =
      oaapi::Login(ctx.config, oaapi::QuietLogger(), nullptr, 0, ctx.timings.oaapi);
  if (logged.error) return fail(*logged.error);
  // From here the caller's variables are filled, and format and rows may be called.
  if (auto st = fetch(logged.api); !st) return fail(st.error());

  if (!update_path.empty()) {
    auto update = UpdateMapping(old_text, kind, rows());
    if (!update)
      return fail(base::Error(fmt::format("{}: {}", update_path, update.error().message())));
    if (auto st = ReplaceFile(update_path, update->text); !st) return fail(st.error());
    // Logged only once the file is replaced, so the lines tell what has happened. They also show
    // the third columns that the new file no longer holds.
    for (const GoneRow& g : update->gone) {
      ctx.log->Info("{} line {}: {} {} is no longer in OnGuard: its row ({}) is left out",
                    update_path, g.line, kind.thing, g.id, KeptText(g.kept));
    }
    ctx.log->Info("Updated {}: {} {}, {} keep their third column, {} new; {} gone", update_path,
                  update->rows, update->rows == 1 ? kind.thing : kind.things, update->kept,
                  update->added, update->gone.size());
    return 0;
  }

  if (ctx.output_file.empty()) {
    auto text = format(ctx.output_type);
    if (!text) return fail(text.error());
    ctx.out << *text << std::flush;
    // Checked after the flush, so output that could not be delivered ends with status 1.
    if (!ctx.out) return fail(base::Error("cannot write to standard output"));
    return 0;
  }
  auto may_write = MayWriteFile(ctx.output_file, ctx.in, ctx.out);
  if (!may_write) return fail(may_write.error());
  // Declining is no failure: the existing file stays untouched and the status is 0.
  if (!*may_write) return 0;
  if (auto st = WriteListingFile(ctx.output_file, [&] { return format(ctx.output_type); }); !st) {
    return fail(st.error());
  }
  return 0;
}

}  // namespace cli
