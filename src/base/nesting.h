// A bound on how deep documents read from outside may nest.
//
// The readers of JSON and MessagePack, and the code that walks what they
// build, recurse once per level of arrays and objects: a small document
// nested deep enough (tens of thousands of levels in a few hundred
// kilobytes) would overflow the stack. Such a document is checked first,
// without building it and without recursing further than the bound.
#pragma once

#include <string_view>

#include "base/error.h"

namespace base {

enum class DocumentFormat { kJson, kMessagePack };

// Ok when `bytes` is one well-formed document of `format` whose arrays and
// objects nest at most `max_depth` levels deep (a top-level object is one
// level). Otherwise the reader's own error, or "nested deeper than <n>
// levels". A JSON text holding a NUL byte is refused as malformed: the JSON
// reader would take the NUL for the end of its input.
Status CheckNesting(std::string_view bytes, DocumentFormat format, int max_depth);

}  // namespace base
