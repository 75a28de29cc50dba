// The listing commands' output: the catalogue as indented JSON or as
// tab-separated rows that become mapping-file rows once the installer adds
// the Zenthra column, written to standard output or to the file of -file.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "types/records.h"

namespace oaapi {
class OAApi;
}

namespace cli {

// The directory list as indented JSON (one space per level), with no line
// break after it.
std::string DirectoriesJson(const std::vector<types::LnlDirectory>& directories);

// The listing text for an output type ("tsv" or "json"); any other type is
// the error "Output type %s is not defined". In JSON, <, > and & are written
// as \u003c, \u003e and \u0026, so a listing may be pasted into web pages.
base::Result<std::string> FormatDevices(const std::vector<types::LnlObj>& devices,
                                        const std::string& output_type);
base::Result<std::string> FormatEvents(const std::vector<types::LnlEventType>& event_types,
                                       const std::string& output_type);

// May `path` be written? Yes when nothing is there; when something is, asks
// on `out` and reads one word from `in`: only "Y" answers yes. End of input
// or a line break before any word is an error.
base::Result<bool> MayWriteFile(const std::string& path, std::istream& in, std::ostream& out);

// Writes `text` to a file opened for writing (created with mode 0644 less
// the umask, or emptied), after formatting it with `format`. The file is
// opened before formatting, so a format error leaves it empty.
base::Status WriteListingFile(const std::string& path,
                              const std::function<base::Result<std::string>()>& format);

// One row of OnGuard's catalogue as a mapping file holds it.
struct CatalogueRow {
  std::string id;
  std::string name;
};

// What a mapping file lists, for the file's header and the report.
struct MappingKind {
  const char* header;  // the listing's header line, with its line break
  const char* thing;   // "device"
  const char* things;  // "devices"
};
inline constexpr MappingKind kDeviceMapping{"ID\tNAME\tZENTHRA CAMERA ID\n", "device", "devices"};
inline constexpr MappingKind kEventMapping{"ID\tNAME\tZENTHRA LEVEL\n", "event type",
                                           "event types"};

// An id of the old file that OnGuard no longer has.
struct GoneRow {
  std::size_t line = 0;  // its last row in the old file
  std::string id;
  std::vector<std::string> kept;  // its third column on (empty: it had none)
};

struct MappingUpdate {
  std::string text;       // the new file
  std::size_t rows = 0;   // one per catalogue row
  std::size_t kept = 0;   // rows that keep the old file's third column
  std::size_t added = 0;  // ids the old file did not have
  std::vector<GoneRow> gone;
};

// An existing mapping file (`old_text`) brought up to date with OnGuard's
// catalogue: the listing's header, then one row per catalogue row in
// catalogue order with OnGuard's id and name; an id that the old file maps
// keeps its third column and any after it (from its last row of three or
// more fields, the row the daemon uses); any other id gets no third column,
// as the listing writes it. The old file's ids that OnGuard no longer has
// are left out and returned. Fields that hold a TAB, a line break or a
// quote are written quoted, so the file loads as it reads. An old text that
// does not parse is the reader's error.
base::Result<MappingUpdate> UpdateMapping(std::string_view old_text, const MappingKind& kind,
                                          const std::vector<CatalogueRow>& catalogue);

// Replaces the file at `path` with `text` atomically: a temporary file in
// the same directory with the old file's mode (and owner, where this
// process may give it), synced, then renamed over the old one; a symbolic
// link is followed and its target replaced. The old file stays as it was
// on any failure.
base::Status ReplaceFile(const std::string& path, const std::string& text);

// The body of the `devices` and `events` commands: log in, `fetch` the
// catalogue, then write `format(output type)` to standard output or to the
// file of -file (after asking when it exists); or, with -update, bring that
// mapping file up to date with `rows()` (UpdateMapping), replace it and log
// each id that is gone and a summary. Every failure is one ERROR line on
// the main logger and status 1.
int RunListingCommand(
    CommandContext& ctx, const MappingKind& kind,
    const std::function<base::Status(const std::shared_ptr<oaapi::OAApi>&)>& fetch,
    const std::function<base::Result<std::string>(const std::string&)>& format,
    const std::function<std::vector<CatalogueRow>()>& rows);

}  // namespace cli
