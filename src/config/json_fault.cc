#include "config/json_fault.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace config {
namespace {

using Json = nlohmann::json;

// Reads events without keeping them, to learn where the reader stops.
class FaultLocator : public Json::json_sax_t {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const Json::exception&) override {
    if (!position_) position_ = position;
    return false;
  }

  std::optional<std::size_t> position() const { return position_; }

 private:
  std::optional<std::size_t> position_;
};

// " at line L, column C" of the character at `position` (counted as the
// reader counts: the first line is 1, and the column is the number of
// characters of the line read so far).
std::string Place(std::string_view text, std::size_t position) {
  const std::string_view read = text.substr(0, std::min(position, text.size()));
  const std::size_t lines = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const std::size_t line_start =
      read.rfind('\n') == std::string_view::npos ? 0 : read.rfind('\n') + 1;
  return fmt::format(" at line {}, column {}", lines + 1, position - line_start);
}

// The reader's message for a syntax error, without the text it read:
//   "...: syntax error while parsing value - invalid string: forbidden
//   character after backslash; last read: '<text>'; expected '}'"
// loses "; last read: '<text>'". The parts before it are the reader's fixed
// words; the expected token, when named, is the last part.
std::string WithoutTextRead(const std::string& what) {
  static constexpr std::string_view kLastRead = "; last read: '";
  const std::size_t from = what.find(kLastRead);
  if (from == std::string::npos) return what;
  std::string out = what.substr(0, from);
  static constexpr std::string_view kExpected = "'; expected ";
  const std::size_t expected = what.rfind(kExpected);
  if (expected != std::string::npos && expected >= from + kLastRead.size()) {
    out += what.substr(expected + 1);
  }
  return out;
}

// "invalid string: control character U+0009 (HT) must be escaped to
// \u0009 or \t" names the character, which is part of the text read: the
// kind alone stays.
std::string WithoutCharacterNamed(const std::string& what) {
  static const std::regex control(
      R"(control character U\+[0-9A-Fa-f]{4} \([A-Z]+\) must be escaped to \\u[0-9A-Fa-f]{4}( or \\[a-z])?)");
  return std::regex_replace(what, control, "control character must be escaped");
}

}  // namespace

std::string JsonReadFault(std::string_view text, const std::exception& e) {
  const std::string what = e.what();
  if (dynamic_cast<const Json::parse_error*>(&e) != nullptr) {
    return WithoutCharacterNamed(WithoutTextRead(what));
  }
  // Another kind ("number overflow parsing '1e999'") quotes the token and
  // names no place: the words before the quote, and the place.
  std::string words = what.substr(0, what.find('\''));
  while (!words.empty() && words.back() == ' ') words.pop_back();
  FaultLocator locator;
  try {
    (void)Json::sax_parse(text, &locator);
  } catch (const Json::exception&) {
    // The locator's own reading gave up: the place stays unnamed.
  }
  if (locator.position()) words += Place(text, *locator.position());
  return words;
}

}  // namespace config
