/*
 * Text helpers that go by bytes alone, never the locale: trimming, comparing without regard to
 * ASCII case, and checking UTF-8 by decoding it.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>

namespace base {

std::string_view Trim(std::string_view s, std::string_view cut) {
  const auto first = s.find_first_not_of(cut);
  // Nothing but cut characters, or no characters at all: there is no last one to look for.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(cut);
  return s.substr(first, last - first + 1);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // ASCII letters only, whatever the locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    // C0 and C1 could only begin overlong forms, so they fall to the refusal, like a stray
    // continuation byte.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // With two bytes left, a three-byte lead (extra 2) is refused before p[2] is read.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // E0 80 80 has valid continuation bytes but decodes to 0, below 0x800: overlong.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

}  // namespace base
