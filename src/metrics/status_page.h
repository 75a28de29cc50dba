// The status page of the observability endpoint: the rows of
// Registry::Status as one HTML page for a person (/status) and as JSON for
// a program (/status.json).
//
// The page needs no JavaScript: a table, a little inline style, and a
// <meta http-equiv="refresh"> that reloads it every few seconds. Every text
// that comes from a configuration or a peer (paths, addresses, error texts)
// is escaped. The rows carry no secret: the registry is given none.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "metrics/registry.h"

namespace metrics {

inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kJsonContentType = "application/json";

// `text` with &, <, >, " and ' as character references, so that it stays
// text inside an element or a quoted attribute.
std::string HtmlEscape(std::string_view text);

// The page, reloading itself every `refresh`.
std::string StatusHtml(const StatusReport& report, std::chrono::seconds refresh);
// The same rows: {"generated": ..., "cluster_host": ..., "sites": [...]},
// times in RFC 3339 (UTC, milliseconds) or null.
std::string StatusJson(const StatusReport& report);

}  // namespace metrics
