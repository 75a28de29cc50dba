/*
 * Checks how the audit of a tab-separated mapping table ties each finding back to a line of the
 * text. Most cases pass a literal table through the numbered parser and into the audit, then
 * compare duplicates, incorrect rows and kept rows by line number. The parser and the file entry
 * point are also held against the loaders' own reader, so that an audit reports what loading would
 * meet. Line numbers count from 1 and include the header and blank lines.
 */
#include "config/mapping_audit.h"

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "config/config.h"

namespace config {
namespace {

// Reduces rows to their line numbers, in the order listed, so one expectation checks both
// membership and order.
std::vector<std::size_t> Lines(const std::vector<IncorrectRow>& rows) {
  std::vector<std::size_t> out;
  for (const IncorrectRow& r : rows) out.push_back(r.line);
  return out;
}

// Uses EXPECT because ASSERT cannot return from a function that yields a value. After a parse
// failure the caller gets an empty audit instead of reading a failed result.
MappingAudit Audit(std::string_view text) {
  auto records = ParseTsvNumbered(text);
  EXPECT_TRUE(records) << records.error().message();
  return records ? AuditMapping(*records) : MappingAudit{};
}

TEST(ParseTsvNumbered, EachRecordKeepsTheLineItBeginsOn) {
  // Blank lines count as lines; a quoted field's line break moves the next
  // record one line further.
  auto got = ParseTsvNumbered("H\n\na\tb\r\n\"x\ny\"\tz\nlast");
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::size_t> lines;
  for (const auto& r : *got) lines.push_back(r.line);
  EXPECT_EQ(lines, (std::vector<std::size_t>{1, 3, 4, 6}));
  EXPECT_EQ((*got)[2].fields, (TsvRecord{"x\ny", "z"}));
  // The same records as the loaders' reader.
  auto plain = ParseTsv("H\n\na\tb\r\n\"x\ny\"\tz\nlast");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), got->size());
  for (std::size_t i = 0; i < plain->size(); ++i) EXPECT_EQ((*plain)[i], (*got)[i].fields);
}

TEST(AuditMapping, TheLastRowOfAnIdWinsAsInTheDaemonsTable) {
  const MappingAudit a = Audit(
      "ID\tNAME\tZENTHRA\n"
      "001/002/000\tFront\tcam-1\n"      // 2
      "001/003/000\tBack\tcam-2\n"       // 3
      "001/002/000\tFront 2\tcam-3\n"    // 4
      "001/003/000\tBack 2\tcam-4\n"     // 5
      "001/002/000\tFront 3\tcam-5\n");  // 6
  ASSERT_EQ(a.duplicates.size(), 2u);
  EXPECT_EQ(a.duplicates[0].id, "001/002/000");
  EXPECT_EQ(a.duplicates[0].lines, (std::vector<std::size_t>{2, 4, 6}));
  EXPECT_EQ(a.duplicates[0].winner, 6u);
  EXPECT_EQ(a.duplicates[1].id, "001/003/000");
  EXPECT_EQ(a.duplicates[1].lines, (std::vector<std::size_t>{3, 5}));
  EXPECT_EQ(a.duplicates[1].winner, 5u);
  // Overridden rows stay in the row list; only the duplicates entry tells which one wins.
  EXPECT_EQ(a.rows.size(), 5u);
  EXPECT_TRUE(a.incorrect.empty());
}

TEST(AuditMapping, IdsAreComparedByteForByte) {
  // The daemon matches ids exactly: these are three different ids.
  const MappingAudit a = Audit("H\n1/2/0\ta\tx\n001/002/000\tb\ty\n001/002/000 \tc\tz\n");
  EXPECT_TRUE(a.duplicates.empty());
  EXPECT_EQ(a.rows.size(), 3u);
}

TEST(AuditMapping, ShortRowsAreListedWithTheirLinesAndFieldCounts) {
  const MappingAudit a = Audit(
      "H\n"
      "001/001/000\tTwo fields\n"            // 2: a listing row left unmapped
      "001/002/000 Spaces not tabs cam-1\n"  // 3: one field with spaces
      "\n"                                   // 4: no record
      "001/003/000\tName\tcam-3\textra\n"    // 5: a mapping, the fourth field lost
      "single\n");                           // 6: one field, no spaces
  EXPECT_EQ(Lines(a.incorrect), (std::vector<std::size_t>{2, 3, 6}));
  EXPECT_EQ(a.incorrect[0].fields, 2u);
  EXPECT_FALSE(a.incorrect[0].spaces_for_tabs);
  EXPECT_EQ(a.incorrect[1].fields, 1u);
  EXPECT_TRUE(a.incorrect[1].spaces_for_tabs);
  // The flag needs a single field that contains spaces. "Two fields" has a space but also a tab,
  // and "single" has no space.
  EXPECT_FALSE(a.incorrect[2].spaces_for_tabs);
  ASSERT_EQ(a.rows.size(), 1u);
  EXPECT_EQ(a.rows[0].line, 5u);
  EXPECT_EQ(a.rows[0].target, "cam-3");
}

TEST(AuditMapping, TheHeaderIsSkippedWhateverItHolds) {
  // The first record is the header even when it looks like a mapping.
  const MappingAudit a = Audit("\n001/002/000\tFront\tcam-1\n001/002/000\tFront\tcam-2\n");
  EXPECT_TRUE(a.duplicates.empty());
  ASSERT_EQ(a.rows.size(), 1u);
  EXPECT_EQ(a.rows[0].line, 3u);
}

TEST(AuditMappingFile, GivesTheLoadersErrors) {
  TempDir dir;
  // Columns count from 1: the digit is 1, the tab 2, "Door" 3 to 6, the space 7 and the quote 8.
  const std::string bad = dir.Write("bad.tsv", "H\n1\tDoor \"A\"\tcam\n");
  auto a = AuditMappingFile("file:" + bad);
  ASSERT_FALSE(a);
  auto loaded = LoadDevices("file:" + bad, nullptr);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(a.error().message(), loaded.error().message());
  EXPECT_EQ(a.error().message(), "parse error on line 2, column 8: bare \" in non-quoted field");

  auto missing = AuditMappingFile("file:" + dir.path() + "/none.tsv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.path() + "/none.tsv: No such file or directory");
  // Without the "file:" prefix the path is refused for its form, not with an open error.
  EXPECT_EQ(AuditMappingFile("/etc/x.tsv").error().message(), "Unsupported path type");
}

}  // namespace
}  // namespace config
