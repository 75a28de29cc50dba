/*
 * Turns metric names, labels and numbers into Prometheus text. The writer appends to one string: a
 * family's HELP and TYPE lines first, then its samples, until the caller takes the result. Label
 * values and help texts are escaped on the way in, so callers pass them raw.
 */
#include "metrics/exposition.h"

#include <cmath>

#include <fmt/format.h>

namespace metrics {

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string EscapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers up to 2^53 are exact in a double: write them without a
  // fraction or an exponent.
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
    return fmt::format("{}", static_cast<std::int64_t>(value));
  }
  return fmt::format("{}", value);  // shortest text that reads back exactly
}

void TextWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help), name, type);
}

void TextWriter::Begin(std::string_view name, const Labels& labels) {
  text_.append(name);
  bool first = true;
  for (const auto& [key, value] : labels) {
    // Skipped before the separator is chosen, so an empty key in front of mode="grpc" still yields
    // {mode="grpc"}, and no braces appear when every key is empty.
    if (key.empty()) continue;
    text_.push_back(first ? '{' : ',');
    first = false;
    text_.append(key);
    text_ += "=\"";
    text_ += EscapeLabelValue(value);
    text_.push_back('"');
  }
  if (!first) text_.push_back('}');
  text_.push_back(' ');
}

void TextWriter::Sample(std::string_view name, const Labels& labels, double value) {
  Begin(name, labels);
  text_ += FormatValue(value);
  text_.push_back('\n');
}

// Counters stay integers here, as a double would round values above 2^53.
void TextWriter::Sample(std::string_view name, const Labels& labels, std::uint64_t value) {
  Begin(name, labels);
  text_ += fmt::format("{}", value);
  text_.push_back('\n');
}

}  // namespace metrics
