// The error for a JSON file that the reader refuses, when the file may hold
// a secret (the configuration, the global settings file).
//
// The JSON reader's own message quotes the text it read up to the fault
// ("...; last read: '\"Sup3rS3cretPassw0rd\\q'"), so a password with a bad
// escape or a control character would be printed whole, in the log and in
// the check command's report. The text made here keeps the reader's error
// kind and the fault's line and column, and nothing that was read.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace config {

// `e` is what the JSON reader (nlohmann) threw while reading `text`:
//   [json.exception.parse_error.101] parse error at line 4, column 38:
//   syntax error while parsing value - invalid string: forbidden character
//   after backslash
// An error of another kind (a number too large) gets the line and column of
// the fault added, as the reader does not name them.
std::string JsonReadFault(std::string_view text, const std::exception& e);

}  // namespace config
