// The Prometheus text exposition format, version 0.0.4, written by hand:
// "# HELP" and "# TYPE" once per family, then the family's samples, each
// "name{label="value",...} value" on a line of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// The Content-Type of the text.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// A label value as the format wants it between double quotes: backslash,
// double quote and line feed escaped as \\, \" and \n.
std::string EscapeLabelValue(std::string_view value);
// A help text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view text);
// A sample value: integers exactly, others with enough digits to read back;
// "NaN", "+Inf", "-Inf".
std::string FormatValue(double value);

class TextWriter {
 public:
  // Begins a family; its samples must follow before the next family.
  // `type` is "counter", "gauge", "summary" or "untyped".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // A sample of the current family (for a summary, `name` carries the
  // "_sum" or "_count" suffix). Labels with an empty name are left out.
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, const Labels& labels, std::uint64_t value);

  const std::string& Text() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  void Begin(std::string_view name, const Labels& labels);
  std::string text_;
};

}  // namespace metrics
