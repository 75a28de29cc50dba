/*
 * Runs ParseTsv on short texts and compares the result with the expected records or the exact
 * error message. Two tables of named rows drive two parameterized suites, one for texts that parse
 * and one for texts that must fail. A separate test passes views that stop short of the end of a
 * larger buffer.
 */
#include "config/tsv.h"

#include <gtest/gtest.h>

namespace config {
namespace {

using Records = std::vector<TsvRecord>;

struct TsvCase {
  // Becomes the test's name through the generator below, so it must be unique in its table and
  // hold no spaces or punctuation.
  const char* name;
  std::string text;
  Records want;
};

class TsvReads : public testing::TestWithParam<TsvCase> {};

TEST_P(TsvReads, GivesRecords) {
  auto got = ParseTsv(GetParam().text);
  // Must be fatal: the next line dereferences the result, which holds records only on success.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, GetParam().want);
}

// TABs separate fields, so "\t\t" gives three empty ones, while a line with no bytes gives no
// record at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, TsvReads,
    testing::Values(
        TsvCase{"Empty", "", {}},
        TsvCase{"Plain", "a\tb\tc\nd\te\tf\n", {{"a", "b", "c"}, {"d", "e", "f"}}},
        TsvCase{"NoFinalLineFeed", "a\tb\nc", {{"a", "b"}, {"c"}}},
        TsvCase{"CrLfLikeLf", "a\tb\r\nc\td\r\n", {{"a", "b"}, {"c", "d"}}},
        TsvCase{"LoneCrKept", "a\rb\tc\n", {{"a\rb", "c"}}},
        TsvCase{"BlankLinesAreNoRecords", "\n\na\n\r\n\nb\n", {{"a"}, {"b"}}},
        TsvCase{"SpacesAreAField", "  \n", {{"  "}}},
        TsvCase{"SpacesAndCaseKept", " a \tB b\tCam 1  \n", {{" a ", "B b", "Cam 1  "}}},
        TsvCase{"EmptyFields", "\t\t\n", {{"", "", ""}}},
        TsvCase{"TrailingTabAtEnd", "a\t", {{"a", ""}}},
        TsvCase{"DifferentLengths", "a\nb\tc\td\te\n", {{"a"}, {"b", "c", "d", "e"}}},
        TsvCase{
            "QuotedWithDoubledQuotes", "1\t\"Door \"\"A\"\"\"\tx\n", {{"1", "Door \"A\"", "x"}}},
        TsvCase{"QuotedHoldsTabAndLineBreak", "\"a\tb\nc\"\td\n", {{"a\tb\nc", "d"}}},
        TsvCase{"QuotedCrLfBecomesLf", "\"a\r\nb\"\n", {{"a\nb"}}},
        TsvCase{"QuotedLastAtEnd", "x\t\"y\"", {{"x", "y"}}},
        TsvCase{"QuotedBeforeCrLf", "\"y\"\r\nz\n", {{"y"}, {"z"}}},
        TsvCase{"QuotedEmpty", "\"\"\tb\n", {{"", "b"}}}),
    [](const testing::TestParamInfo<TsvCase>& info) { return info.param.name; });

// A text that ends in a TAB is read up to its end and not one byte further,
// whatever lies behind it in memory (here a quote that would open a field).
TEST(TsvBounds, TrailingTabReadsNothingPastTheText) {
  const std::string memory = "a\t\"x\"\t\"b";
  for (std::size_t size : {std::size_t{2}, std::size_t{6}}) {
    SCOPED_TRACE(size);
    // A view, not a copied string, keeps the following bytes in place: at sizes 2 and 6 the next
    // byte is a quote.
    auto got = ParseTsv(std::string_view(memory).substr(0, size));
    ASSERT_TRUE(got) << got.error().message();
    const Records want = size == 2 ? Records{{"a", ""}} : Records{{"a", "x", ""}};
    EXPECT_EQ(*got, want);
  }
}

struct TsvFault {
  const char* name;
  std::string text;
  std::string want;  // the error's text
};

class TsvFaults : public testing::TestWithParam<TsvFault> {};

TEST_P(TsvFaults, NameLineAndColumn) {
  auto got = ParseTsv(GetParam().text);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), GetParam().want);
}

// Lines and columns count from 1, and a TAB is one column: in "1\tDoor \"A\"" the first quote is
// column 8. An unclosed field is reported at its opening quote, not where the text ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, TsvFaults,
    testing::Values(TsvFault{"BareQuote", "ID\tNAME\n1\tDoor \"A\"\tcam\n",
                             "parse error on line 2, column 8: bare \" in non-quoted field"},
                    TsvFault{"TextAfterClosingQuote", "\"ab\"c\n",
                             "parse error on line 1, column 4: extraneous \" in quoted field"},
                    TsvFault{"NotClosed", "h\n\nx\t\"abc\ndef\n",
                             "parse error on line 3, column 3: quoted field is not closed"},
                    TsvFault{"LineCountedAcrossQuotedBreaks", "\"a\nb\"\tc\nd\"\n",
                             "parse error on line 3, column 2: bare \" in non-quoted field"}),
    [](const testing::TestParamInfo<TsvFault>& info) { return info.param.name; });

}  // namespace
}  // namespace config
