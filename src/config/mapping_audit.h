// MappingAudit: what an installer needs to know about a mapping file before
// a daemon runs from it, line by line. The daemon itself only counts the
// rows it skips (LoadDevices, LoadEvents); the audit keeps every row's line
// so that a report can point at the line to mend.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/tsv.h"

namespace config {

// One row of three or more fields: a mapping the daemon uses.
struct MappingRow {
  std::size_t line = 0;  // where the row begins (from 1)
  std::string id;        // column 1
  std::string name;      // column 2
  std::string target;    // column 3: the Zenthra camera id, or the Zenthra level
};

// A row the daemon skips: fewer than three fields.
struct IncorrectRow {
  std::size_t line = 0;
  std::size_t fields = 0;
  // A single field holding a space: its columns were likely separated by
  // spaces rather than a TAB.
  bool spaces_for_tabs = false;
};

// An id given on more than one row. The daemon builds its table in file
// order and a later row replaces an earlier one, so the last row wins.
struct DuplicateId {
  std::string id;
  std::vector<std::size_t> lines;  // every row of the id, in file order
  std::size_t winner = 0;          // the line the daemon uses
};

struct MappingAudit {
  std::vector<MappingRow> rows;  // file order, duplicates included
  std::vector<IncorrectRow> incorrect;
  std::vector<DuplicateId> duplicates;  // in the order of their first row
};

// Audits the records of a mapping file; the first record is the header and
// is skipped, as the loaders skip it.
MappingAudit AuditMapping(const std::vector<NumberedTsvRecord>& records);

// Reads the file at `location` and audits it. The errors are the loaders'
// own: "Unsupported path type", the file system's, or the reader's with
// its line and column.
base::Result<MappingAudit> AuditMappingFile(const std::string& location);

}  // namespace config
