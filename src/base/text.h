// Small text helpers shared by several modules.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Strips the characters of `cut` from both ends.
std::string_view Trim(std::string_view s, std::string_view cut = " \t\r\n");

// True when `a` and `b` are the same text but for the case of ASCII letters:
// header names, cookie attributes, the keys of the JSON files.
bool EqualsNoCase(std::string_view a, std::string_view b);

// True when `s` is well-formed UTF-8 (overlong forms, surrogates and code
// points above U+10FFFF are not). The empty text is valid.
bool IsValidUtf8(std::string_view s);

}  // namespace base
