#include "metrics/status_page.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace metrics {

namespace {

// "2027-01-03 08:10:05" (UTC) of milliseconds since the epoch.
std::string UtcText(std::int64_t ms, bool iso) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, iso ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &tm);
  if (!iso) return text;
  return fmt::format("{}.{:03}Z", text, ms % 1000);
}

// How long ago, roughly: "12 s", "5 min", "3 h", "2 d".
std::string AgoText(std::int64_t ms, std::int64_t now_ms) {
  const std::int64_t s = std::max<std::int64_t>(0, (now_ms - ms) / 1000);
  if (s < 120) return fmt::format("{} s", s);
  if (s < 2 * 3600) return fmt::format("{} min", s / 60);
  if (s < 2 * 86400) return fmt::format("{} h", s / 3600);
  return fmt::format("{} d", s / 86400);
}

// A time cell: the UTC time and how long ago, or "never".
std::string TimeCell(std::int64_t ms, std::int64_t now_ms) {
  if (ms == 0) return "<span class=\"none\">never</span>";
  return fmt::format("{} <span class=\"ago\">({} ago)</span>", UtcText(ms, false),
                     AgoText(ms, now_ms));
}

std::string ConfText(const SiteStatus& site) {
  return site.conf.empty() ? std::string("daemon") : site.conf;
}

constexpr std::string_view kStyle = R"(
body { font-family: sans-serif; margin: 1em; color: #222; }
h1 { font-size: 1.3em; margin: 0 0 .3em 0; }
p.summary { margin: 0 0 1em 0; }
table { border-collapse: collapse; font-size: .9em; }
th, td { border: 1px solid #bbb; padding: .25em .5em; text-align: left; vertical-align: top; }
th { background: #e8e8e8; }
tr.problem td { background: #fbe3e3; }
tr.problem td.state { font-weight: bold; color: #a00; }
tr.ok td.state { color: #060; }
span.ago, span.none { color: #777; }
td.count { text-align: right; }
ul.problems { margin: .2em 0 0 0; padding-left: 1.2em; }
)";

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string StatusHtml(const StatusReport& report, std::chrono::seconds refresh) {
  const bool cluster = !report.cluster_host.empty();
  std::size_t with_problems = 0;
  for (const SiteStatus& s : report.sites) with_problems += !s.problems.empty();

  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += fmt::format("<meta http-equiv=\"refresh\" content=\"{}\">\n", refresh.count());
  page += "<title>onguard-bridge status</title>\n<style>";
  page += kStyle;
  page += "</style>\n</head>\n<body>\n<h1>onguard-bridge status</h1>\n";
  page += "<p class=\"summary\">";
  page += fmt::format("{} site{}, {} with problems", report.sites.size(),
                      report.sites.size() == 1 ? "" : "s", with_problems);
  if (cluster) page += fmt::format("; host {}", HtmlEscape(report.cluster_host));
  page += fmt::format("; at {} UTC, again every {} s</p>\n", UtcText(report.now_ms, false),
                      refresh.count());
  if (report.sites.empty()) {
    page += "<p class=\"empty\">No daemon is running.</p>\n</body>\n</html>\n";
    return page;
  }
  page += "<table id=\"sites\">\n<thead><tr>";
  for (std::string_view heading :
       {"Configuration", "State", "Subscribed since", "Last event received", "Last published",
        "Events in the last minute (received / published)", "Reconnections", "Last cause",
        "Last error", "Acknowledge address", "Listening"}) {
    page += fmt::format("<th>{}</th>", heading);
  }
  if (cluster) page += "<th>Owner</th>";
  page += "</tr></thead>\n<tbody>\n";
  for (const SiteStatus& s : report.sites) {
    page += fmt::format("<tr class=\"{}\">", s.problems.empty() ? "ok" : "problem");
    page += fmt::format("<td class=\"conf\">{}</td>", HtmlEscape(ConfText(s)));
    page += fmt::format("<td class=\"state\">{}", HtmlEscape(s.state));
    if (!s.problems.empty()) {
      page += "<ul class=\"problems\">";
      for (const std::string& p : s.problems) page += fmt::format("<li>{}</li>", HtmlEscape(p));
      page += "</ul>";
    }
    page += "</td>";
    page += fmt::format("<td class=\"since\">{}</td>",
                        s.subscribed_since_ms == 0
                            ? std::string("<span class=\"none\">not subscribed</span>")
                            : TimeCell(s.subscribed_since_ms, report.now_ms));
    page +=
        fmt::format("<td class=\"received\">{}</td>", TimeCell(s.last_received_ms, report.now_ms));
    page += fmt::format("<td class=\"published\">{}</td>",
                        TimeCell(s.last_published_ms, report.now_ms));
    page += fmt::format("<td class=\"count minute\">{} / {}</td>", s.received_last_minute,
                        s.published_last_minute);
    page += fmt::format("<td class=\"count reconnections\">{}</td>", s.reconnections);
    page += fmt::format("<td class=\"cause\">{}</td>", HtmlEscape(s.last_cause));
    page += "<td class=\"error\">";
    if (s.last_error_ms != 0) {
      page += fmt::format("{} <span class=\"ago\">({} ago)</span>", HtmlEscape(s.last_error),
                          AgoText(s.last_error_ms, report.now_ms));
    }
    page += "</td>";
    page += fmt::format("<td class=\"ack\">{}</td>", HtmlEscape(s.ack_address));
    page += "<td class=\"listening\">";
    if (!s.ack_address.empty()) {
      page += s.ack_listening ? fmt::format("yes, port {}", s.ack_port) : std::string("no");
    }
    page += "</td>";
    if (cluster) page += fmt::format("<td class=\"owner\">{}</td>", HtmlEscape(s.owner));
    page += "</tr>\n";
  }
  page += "</tbody>\n</table>\n</body>\n</html>\n";
  return page;
}

std::string StatusJson(const StatusReport& report) {
  using nlohmann::ordered_json;
  auto time_of = [](std::int64_t ms) -> ordered_json {
    if (ms == 0) return nullptr;
    return UtcText(ms, true);
  };
  auto text_or_null = [](const std::string& text) -> ordered_json {
    if (text.empty()) return nullptr;
    return text;
  };
  ordered_json sites = ordered_json::array();
  for (const SiteStatus& s : report.sites) {
    ordered_json row;
    row["conf"] = text_or_null(s.conf);
    row["state"] = s.state;
    row["subscribed"] = s.subscribed;
    row["subscribed_since"] = time_of(s.subscribed_since_ms);
    row["last_received"] = time_of(s.last_received_ms);
    row["last_published"] = time_of(s.last_published_ms);
    row["received_last_minute"] = s.received_last_minute;
    row["published_last_minute"] = s.published_last_minute;
    row["reconnections"] = s.reconnections;
    row["last_cause"] = text_or_null(s.last_cause);
    row["last_error"] = text_or_null(s.last_error);
    row["last_error_at"] = time_of(s.last_error_ms);
    row["ack_address"] = text_or_null(s.ack_address);
    row["ack_listening"] = s.ack_listening;
    row["ack_port"] = s.ack_listening ? ordered_json(s.ack_port) : ordered_json(nullptr);
    row["owner"] = text_or_null(s.owner);
    row["problems"] = s.problems;
    sites.push_back(std::move(row));
  }
  ordered_json doc;
  doc["generated"] = UtcText(report.now_ms, true);
  doc["cluster_host"] = text_or_null(report.cluster_host);
  doc["sites"] = std::move(sites);
  // Paths and peers' texts need not be UTF-8: what is not becomes U+FFFD.
  return doc.dump(1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace metrics
