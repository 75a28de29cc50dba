// The listing commands' output: the catalogue as indented JSON or as
// tab-separated rows that become mapping-file rows once the installer adds
// the Zenthra column, written to standard output or to the file of -file.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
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

// The body of the `devices` and `events` commands: log in, `fetch` the
// catalogue, then write `format(output type)` to standard output or to the
// file of -file (after asking when it exists). Every failure is one ERROR
// line on the main logger and status 1.
int RunListingCommand(
    CommandContext& ctx,
    const std::function<base::Status(const std::shared_ptr<oaapi::OAApi>&)>& fetch,
    const std::function<base::Result<std::string>(const std::string&)>& format);

}  // namespace cli
