// The hand-written JSON string writer of the event bridge's invocations and
// the dispatcher's lines: escapes, and invalid UTF-8 written as U+FFFD the
// way nlohmann's "replace" writes every other JSON of the program.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "oaapi/eventbridge/message.h"

namespace {

// AppendJsonString adds to what the string already holds, so starting from an empty one leaves
// just the written value, with the quotes it puts around the text.
std::string Written(std::string_view text) {
  std::string out;
  oaapi::eventbridge::AppendJsonString(out, text);
  return out;
}

// The arguments ask for compact output (-1) and leave valid multi-byte characters as they are
// (false). The "replace" handler is needed because the library's default throws on invalid UTF-8.
std::string ByNlohmann(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(JsonStringTest, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // The number of U+FFFD depends on where a sequence goes wrong. E2 82 is a valid beginning, so
  // when "z" follows, both bytes together give one. E0 80 AF gives three: 80 may not follow E0, so
  // E0 stands alone, and then 80 and AF are lone continuation bytes.
  const Case cases[] = {
      {"plain and escapes", "a\"b\\c\n\r\t\b\f\x01\x1f\x7f",
       R"("a\"b\\c\n\r\t\b\f\u0001\u001f)"
       "\x7f\""},
      {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"lone continuation byte", "a\x80z", "\"a" + r + "z\""},
      {"byte that begins nothing", "\xC0\xC1\xF5\xFF", "\"" + r + r + r + r + "\""},
      {"overlong two bytes", "\xC0\xAF", "\"" + r + r + "\""},
      {"overlong three bytes", "\xE0\x80\xAF", "\"" + r + r + r + "\""},
      {"surrogate", "\xED\xA0\x80", "\"" + r + r + r + "\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"" + r + r + r + r + "\""},
      {"cut short by ASCII", "\xE2\x82z", "\"" + r + "z\""},
      {"cut short by a quote", "\xF0\x9F\x98\"", "\"" + r + "\\\"\""},
      {"cut short at the end", "ab\xF0\x9F\x98", "\"ab" + r + "\""},
      {"cut short by another lead", "\xC3\xC3\xA9", "\"" + r + "\xC3\xA9\""},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Written(c.text), c.want);
    // The second check ties the table to the library: a wanted text that nlohmann itself would not
    // write fails here.
    EXPECT_EQ(Written(c.text), ByNlohmann(c.text));
  }
}

// Every one- and two-byte text, and every three-byte text of interesting
// bytes, is written as nlohmann writes it.
TEST(JsonStringTest, SameAsNlohmannForShortTexts) {
  std::string text;
  // The counters are ints because an unsigned char would wrap to 0 after 255 and never end the
  // loop.
  for (int a = 0; a < 256; ++a) {
    text.assign(1, static_cast<char>(a));
    ASSERT_EQ(Written(text), ByNlohmann(text)) << a;
    for (int b = 0; b < 256; ++b) {
      text.assign({static_cast<char>(a), static_cast<char>(b)});
      ASSERT_EQ(Written(text), ByNlohmann(text)) << a << " " << b;
    }
  }
  // These bytes sit on the edges of the UTF-8 ranges. For example, the second byte after E0 starts
  // at A0, after ED it ends at 9F, after F0 it starts at 90 and after F4 it ends at 8F. The loops
  // below build four-byte texts from them, 24^4 = 331,776 in all.
  const unsigned char interesting[] = {0x00, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f, 0x90,
                                       0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe1,
                                       0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  for (unsigned char a : interesting) {
    for (unsigned char b : interesting) {
      for (unsigned char c : interesting) {
        for (unsigned char d : interesting) {
          text.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                       static_cast<char>(d)});
          ASSERT_EQ(Written(text), ByNlohmann(text))
              << int(a) << " " << int(b) << " " << int(c) << " " << int(d);
        }
      }
    }
  }
}

}  // namespace
