/*
 * Feeds literal inputs to the text helpers and the identifier formatters and compares the results,
 * with no state shared between tests.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "types/records.h"

namespace {

TEST(TextTest, Utf8Validity) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"p\xC3\xA4ss", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},
      {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xFF", false},
      {"a\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::IsValidUtf8(c.text), c.valid) << c.text;
}

TEST(TextTest, TrimBothEnds) {
  EXPECT_EQ(base::Trim("\r\n\t id \t"), "id");
  EXPECT_EQ(base::Trim(" \t"), "");
}

TEST(TextTest, EqualsNoCaseFoldsLettersOnly) {
  EXPECT_TRUE(base::EqualsNoCase("Content-Type", "content-TYPE"));
  EXPECT_TRUE(base::EqualsNoCase("", ""));
  EXPECT_FALSE(base::EqualsNoCase("Path", "Paths"));  // a prefix is not equal
  EXPECT_FALSE(base::EqualsNoCase("max-age", "max_age"));
  EXPECT_FALSE(base::EqualsNoCase("[", "{"));        // 0x5B and 0x7B: not letters
  EXPECT_FALSE(base::EqualsNoCase("\xC4", "\xE4"));  // Latin-1 letters are not folded
}

TEST(RecordsTest, IdentifierForms) {
  EXPECT_EQ(types::DeviceId(5, 2, 0), "005/002/000");
  // The minus sign counts towards the padded width of three: -1 gives "-01", where 2 gives "002".
  EXPECT_EQ(types::EventTypeId(-1, -5), "-01/-05");
  EXPECT_EQ(types::FormatIdNumber(1234), "1234");
  // The parts are joined with no separator: "005/002/000", then "019/000", then the ten digits, so
  // "000019" in the result spans two parts.
  EXPECT_EQ(types::MakeInternalID("005/002/000", "019/000", 1000000000),
            "005/002/000019/0001000000000");
}

}  // namespace
