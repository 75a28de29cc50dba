// The reader of the tab-separated mapping files.
//
// One record per line, fields separated by one TAB. A carriage return
// directly before a line feed is dropped; lines with no characters are not
// records; a final line without line feed is a record. A field that begins
// with a double quote is quoted: it ends at the next double quote followed by
// a TAB or the end of the line, may hold TABs and line breaks, and "" inside
// it stands for one quote. A quote inside an unquoted field, or a quoted
// field not closed that way, is a fault whose error names line and column.
// Records may have different numbers of fields.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace config {

using TsvRecord = std::vector<std::string>;

// Reads every record of `text`; on a fault returns the error and no records.
base::Result<std::vector<TsvRecord>> ParseTsv(std::string_view text);

// A record and the line it begins on (from 1), for reports that point at
// the line to mend.
struct NumberedTsvRecord {
  std::size_t line = 0;
  TsvRecord fields;
};

// Reads every record of `text` like ParseTsv, each with its first line.
base::Result<std::vector<NumberedTsvRecord>> ParseTsvNumbered(std::string_view text);

// Reads the whole stream, then parses it like ParseTsv.
base::Result<std::vector<TsvRecord>> ReadTsv(std::istream& in);

}  // namespace config
