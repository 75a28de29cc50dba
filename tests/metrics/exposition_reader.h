// A strict reader of the Prometheus text exposition format 0.0.4, for tests:
// it refuses whatever a scraper could refuse or misread (a sample before
// its family's TYPE, a family split in two, a repeated series, a bad name,
// an unknown escape, a value that is not a number, a missing final line
// break), and gives the samples for the test to look up.
#pragma once

#include <cctype>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace metrics_test {

// The name keeps a suffix such as _sum or _count, and label values are stored unescaped. The map
// orders labels by name, so two samples compare equal on their labels whatever order the text gave
// them in.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// What Read builds line by line. It accepts a sample only once its family has an entry in types,
// while help may lack the family. A histogram x has one entry in types but its samples sit under
// x_bucket, x_sum and x_count, so look those names up here.
struct Exposition {
  std::map<std::string, std::string> types;  // family -> type
  std::map<std::string, std::string> help;   // family -> help text (unescaped)
  std::vector<Sample> samples;

  // The value of the one sample with this name and exactly these labels.
  std::optional<double> Value(const std::string& name,
                              const std::map<std::string, std::string>& labels = {}) const {
    // Labels must match in full: asking for x without labels does not find x{a="1"}. The first
    // match is enough, because Read refuses a second sample with the same name and labels.
    for (const Sample& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nullopt;
  }
  // The samples of a name, whatever their labels.
  std::vector<Sample> All(const std::string& name) const {
    // Copies in the order of the text, so the result outlives the Exposition it came from. An
    // unknown name gives an empty vector.
    std::vector<Sample> out;
    for (const Sample& s : samples) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }
};

// Read is a single pass that stops at the first fault. It handles comment lines itself and leaves
// sample lines to ReadSample; the checks spanning several lines (family order, repeats, TYPE
// before samples) stay in Read, since they need what was read before.
class Reader {
 public:
  // The parsed text, or nothing with the first fault in error().
  std::optional<Exposition> Read(std::string_view text) {
    Exposition out;
    // An empty text is a valid exposition with no samples, and must be let through here because
    // back() needs at least one character.
    if (text.empty()) return out;
    if (text.back() != '\n') return Fail("the text does not end with a line break");
    std::string current;  // the family whose samples may follow
    // Families already left, and the keys of the series seen. For families a, b, a the switch to b
    // puts a into ended, so the return to a is refused.
    std::set<std::string> ended, series;
    std::size_t line_no = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      // This always finds a line break, since the text is known to end with one; after the last
      // line pos equals the size and the loop stops.
      const std::size_t end = text.find('\n', pos);
      std::string_view line = text.substr(pos, end - pos);
      pos = end + 1;
      ++line_no;
      line_ = line_no;
      if (line.empty()) return Fail("empty line");
      if (line.front() == '#') {
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
          // Both prefixes are seven characters long and first differ at index 2, the H or the T.
          const bool is_type = line[2] == 'T';
          std::string_view rest = line.substr(7);
          const std::size_t sp = rest.find(' ');
          if (sp == std::string_view::npos) return Fail("comment without its text");
          const std::string name(rest.substr(0, sp));
          const std::string_view what = rest.substr(sp + 1);
          if (!IsMetricName(name)) return Fail("bad metric name " + name);
          // HELP and TYPE of one family may follow each other in either order: the second finds
          // its name already current and skips the check for a split.
          if (name != current) {
            if (ended.count(name) != 0) return Fail("family " + name + " given twice");
            if (!current.empty()) ended.insert(current);
            current = name;
          }
          if (is_type) {
            static const std::set<std::string_view> kTypes = {"counter", "gauge", "histogram",
                                                              "summary", "untyped"};
            if (kTypes.count(what) == 0) return Fail("unknown type " + std::string(what));
            if (out.types.count(name) != 0) return Fail("second TYPE for " + name);
            if (FamilyHasSamples(out, name)) return Fail("TYPE after the samples of " + name);
            out.types[name] = std::string(what);
          } else {
            if (out.help.count(name) != 0) return Fail("second HELP for " + name);
            auto help = UnescapeHelp(what);
            if (!help) return Fail("bad escape in HELP of " + name);
            out.help[name] = *help;
          }
        }
        continue;  // any other comment is allowed
      }
      Sample s;
      // ReadSample has already recorded the reason through Fail.
      if (!ReadSample(line, s)) return std::nullopt;
      // The answer depends on the types declared so far: x_sum belongs to x only if x was already
      // declared a summary or histogram, otherwise it needs a TYPE of its own.
      const std::string family = FamilyOf(out, s.name);
      if (out.types.count(family) == 0) return Fail("sample of " + family + " without TYPE");
      if (family != current) {
        if (ended.count(family) != 0) return Fail("samples of " + family + " split");
        if (!current.empty()) ended.insert(current);
        current = family;
      }
      // The value is left out of the key, so the same series with another value is still a repeat.
      // Labels come sorted from the map: x{b="2",a="1"} and x{a="1",b="2"} both give "x{a=1,b=2,".
      std::string key = s.name + "{";
      for (const auto& [k, v] : s.labels) key += k + "=" + v + ",";
      if (!series.insert(key).second) return Fail("series given twice: " + key);
      out.samples.push_back(std::move(s));
    }
    return out;
  }

  const std::string& error() const { return error_; }

 private:
  // Returns nullopt so that Read can return the call directly. ReadSample returns bool, so it
  // drops this result with a comma and yields false.
  std::nullopt_t Fail(const std::string& why) {
    error_ = "line " + std::to_string(line_) + ": " + why;
    return std::nullopt;
  }

  static bool IsMetricName(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      // The cast is needed because isalpha and isdigit are undefined for negative char values,
      // which bytes above 127 can be. A digit is allowed anywhere but first.
      const bool ok = std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
                      (i > 0 && std::isdigit(static_cast<unsigned char>(c)));
      if (!ok) return false;
    }
    return true;
  }
  static bool IsLabelName(std::string_view name) {
    // Prometheus reserves label names starting with two underscores for internal use. Unlike
    // metric names, label names may not contain a colon.
    if (name.empty() || name.rfind("__", 0) == 0) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      const bool ok = std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
                      (i > 0 && std::isdigit(static_cast<unsigned char>(c)));
      if (!ok) return false;
    }
    return true;
  }
  static std::optional<std::string> UnescapeHelp(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\') {
        out.push_back(text[i]);
        continue;
      }
      if (++i == text.size()) return std::nullopt;
      if (text[i] == '\\') {
        out.push_back('\\');
      } else if (text[i] == 'n') {
        out.push_back('\n');
      } else {
        return std::nullopt;
      }
    }
    return out;
  }

  // The family a sample belongs to: its own name, or for a summary or
  // histogram the name without its suffix.
  static std::string FamilyOf(const Exposition& e, const std::string& name) {
    for (const char* suffix : {"_sum", "_count", "_bucket"}) {
      const std::string_view sv(suffix);
      // The strict size comparison keeps the base name from being empty. A counter named x_count
      // stays its own family unless x is a declared summary or histogram.
      if (name.size() > sv.size() && name.compare(name.size() - sv.size(), sv.size(), sv) == 0) {
        const std::string base = name.substr(0, name.size() - sv.size());
        auto it = e.types.find(base);
        if (it != e.types.end() && (it->second == "summary" || it->second == "histogram")) {
          return base;
        }
      }
    }
    return name;
  }
  static bool FamilyHasSamples(const Exposition& e, const std::string& family) {
    for (const Sample& s : e.samples) {
      if (FamilyOf(e, s.name) == family) return true;
    }
    return false;
  }

  // Fills s from left to right, with i as the next unread character: name, optional labels, one
  // space, value, optional timestamp. On false, s may be partly filled and must not be used.
  bool ReadSample(std::string_view line, Sample& s) {
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    s.name = std::string(line.substr(0, i));
    if (!IsMetricName(s.name)) return Fail("bad metric name " + s.name), false;
    if (i < line.size() && line[i] == '{') {
      ++i;
      for (;;) {
        // Checked before each label, which accepts both an empty {} and a comma before the closing
        // brace, as in {a="1",}.
        if (i < line.size() && line[i] == '}') {
          ++i;
          break;
        }
        std::size_t start = i;
        while (i < line.size() && line[i] != '=') ++i;
        const std::string label(line.substr(start, i - start));
        if (!IsLabelName(label)) return Fail("bad label name " + label), false;
        // Also catches a missing equals sign: the scan then stopped at the end of the line, so i +
        // 1 is out of range.
        if (i + 1 >= line.size() || line[i + 1] != '"') return Fail("label value unquoted"), false;
        i += 2;
        std::string value;
        // Reads up to the first unescaped quote, so braces, commas and spaces inside a value are
        // plain text.
        for (;;) {
          if (i >= line.size()) return Fail("label value unterminated"), false;
          const char c = line[i++];
          if (c == '"') break;
          if (c != '\\') {
            value.push_back(c);
            continue;
          }
          if (i >= line.size()) return Fail("escape at the end"), false;
          const char e = line[i++];
          if (e == '\\') {
            value.push_back('\\');
          } else if (e == '"') {
            value.push_back('"');
          } else if (e == 'n') {
            value.push_back('\n');
          } else {
            return Fail(std::string("unknown escape \\") + e), false;
          }
        }
        if (!s.labels.emplace(label, value).second) return Fail("label twice: " + label), false;
        if (i < line.size() && line[i] == ',') {
          ++i;
          continue;
        }
        // The brace is not consumed here; the top of the loop takes it and leaves.
        if (i < line.size() && line[i] == '}') continue;
        return Fail("expected , or } after a label"), false;
      }
    }
    if (i >= line.size() || line[i] != ' ') return Fail("no space before the value"), false;
    ++i;
    std::string_view rest = line.substr(i);
    const std::size_t sp = rest.find(' ');
    // Without a second space sp is npos and substr takes the whole rest. Two spaces before the
    // value make sp 0, so the value is empty and refused below.
    const std::string value(rest.substr(0, sp));
    if (sp != std::string_view::npos) {
      // An optional timestamp: an integer of milliseconds.
      const std::string ts(rest.substr(sp + 1));
      if (ts.empty() || ts.find_first_not_of("-0123456789") != std::string::npos) {
        return Fail("bad timestamp " + ts), false;
      }
    }
    if (value == "NaN") {
      s.value = std::numeric_limits<double>::quiet_NaN();
    } else if (value == "+Inf") {
      s.value = std::numeric_limits<double>::infinity();
    } else if (value == "-Inf") {
      s.value = -std::numeric_limits<double>::infinity();
    } else {
      // Filtering the characters first keeps out forms strtod would accept, such as 0x1F, inf or
      // leading blanks.
      if (value.empty() || value.find_first_not_of("+-0123456789.eE") != std::string::npos) {
        return Fail("bad value " + value), false;
      }
      char* end = nullptr;
      s.value = std::strtod(value.c_str(), &end);
      // strtod stops where the number ends: for 1.2.3 it reads 1.2 and leaves end before the last
      // character, so the value is refused.
      if (end != value.c_str() + value.size()) return Fail("bad value " + value), false;
    }
    return true;
  }

  // Set by Fail and not cleared by a later successful Read, so it is meaningful only after Read
  // returned nothing.
  std::string error_;
  std::size_t line_ = 0;
};

}  // namespace metrics_test
