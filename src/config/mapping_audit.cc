/*
 * Sorts the records of a mapping file into usable rows, rows that are too short and repeated ids,
 * keeping their line numbers. It makes one pass, with tables that remember where an id first stood
 * and where its duplicate entry lies. File and parse errors end the audit before that pass, while
 * short rows are findings, not errors.
 */
#include "config/mapping_audit.h"

#include <unordered_map>

#include "config/config.h"

namespace config {

MappingAudit AuditMapping(const std::vector<NumberedTsvRecord>& records) {
  MappingAudit audit;
  // The index in audit.duplicates of every id seen, or npos while seen once.
  constexpr std::size_t kOnce = static_cast<std::size_t>(-1);
  std::unordered_map<std::string, std::size_t> seen;
  std::unordered_map<std::string, std::size_t> first_line;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const NumberedTsvRecord& r = records[i];
    if (r.fields.size() < 3) {
      const bool spaces = r.fields.size() == 1 && r.fields[0].find(' ') != std::string::npos;
      audit.incorrect.push_back(IncorrectRow{r.line, r.fields.size(), spaces});
      continue;
    }
    audit.rows.push_back(MappingRow{r.line, r.fields[0], r.fields[1], r.fields[2]});
    const std::string& id = r.fields[0];
    auto [it, fresh] = seen.try_emplace(id, kOnce);
    if (fresh) {
      first_line[id] = r.line;
      continue;
    }
    if (it->second == kOnce) {
      it->second = audit.duplicates.size();
      audit.duplicates.push_back(DuplicateId{id, {first_line[id]}, 0});
    }
    DuplicateId& d = audit.duplicates[it->second];
    d.lines.push_back(r.line);
    d.winner = r.line;  // a later row replaces the earlier ones
  }
  return audit;
}

base::Result<MappingAudit> AuditMappingFile(const std::string& location) {
  auto text = GetContent(location);
  if (!text) return base::Fail(text.error());
  auto records = ParseTsvNumbered(*text);
  if (!records) return base::Fail(records.error());
  return AuditMapping(*records);
}

}  // namespace config
