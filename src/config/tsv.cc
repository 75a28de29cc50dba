#include "config/tsv.h"

#include <iterator>
#include <sstream>

#include <fmt/format.h>

namespace config {
namespace {

// Walks the text once, keeping the line and the start of the line so that a
// fault can say where it is (line and column count from 1; the column is the
// byte position within the line).
class TsvParser {
 public:
  explicit TsvParser(std::string_view text) : s_(text) {}

  // Each record's first line goes to `lines` when it is given.
  base::Result<std::vector<TsvRecord>> Parse(std::vector<std::size_t>* lines = nullptr) {
    std::vector<TsvRecord> records;
    while (pos_ < s_.size()) {
      if (AtLineEnd()) {  // a line with no characters is not a record
        SkipLineEnd();
        continue;
      }
      if (lines != nullptr) lines->push_back(line_);
      TsvRecord record;
      for (;;) {
        std::string field;
        bool record_ends = false;
        // After a TAB that ends the text pos_ is at the end: the last field
        // is plain and empty, and nothing past the text is looked at.
        if (pos_ < s_.size() && s_[pos_] == '"') {
          auto status = QuotedField(field, record_ends);
          if (!status) return base::Fail(status.error());
        } else {
          auto status = PlainField(field, record_ends);
          if (!status) return base::Fail(status.error());
        }
        record.push_back(std::move(field));
        if (record_ends) break;
      }
      records.push_back(std::move(record));
    }
    return records;
  }

 private:
  size_t Column(size_t at) const { return at - line_start_ + 1; }

  // A line feed, a CR LF pair, or a CR that ends the text.
  bool AtLineEnd() const {
    if (pos_ >= s_.size()) return true;
    if (s_[pos_] == '\n') return true;
    return s_[pos_] == '\r' && (pos_ + 1 == s_.size() || s_[pos_ + 1] == '\n');
  }
  void SkipLineEnd() {
    if (pos_ < s_.size() && s_[pos_] == '\r') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '\n') {
      ++pos_;
      ++line_;
      line_start_ = pos_;
    }
  }

  base::Status PlainField(std::string& field, bool& record_ends) {
    size_t begin = pos_;
    while (!AtLineEnd() && s_[pos_] != '\t') {
      if (s_[pos_] == '"') {
        return base::Fail(fmt::format(
            "parse error on line {}, column {}: bare \" in non-quoted field", line_, Column(pos_)));
      }
      ++pos_;
    }
    field.assign(s_.substr(begin, pos_ - begin));
    if (pos_ < s_.size() && s_[pos_] == '\t') {
      ++pos_;
      // A TAB that ends the text still opens one last, empty field.
      record_ends = false;
    } else {
      SkipLineEnd();
      record_ends = true;
    }
    return base::Ok();
  }

  base::Status QuotedField(std::string& field, bool& record_ends) {
    const size_t open_line = line_;
    const size_t open_column = Column(pos_);
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= s_.size()) {
        return base::Fail(
            fmt::format("parse error on line {}, column {}: quoted field is not closed", open_line,
                        open_column));
      }
      char c = s_[pos_];
      if (c == '"') {
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '"') {
          field.push_back('"');
          pos_ += 2;
          continue;
        }
        size_t quote = pos_;
        ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '\t') {
          ++pos_;
          record_ends = false;
          return base::Ok();
        }
        if (AtLineEnd()) {
          SkipLineEnd();
          record_ends = true;
          return base::Ok();
        }
        return base::Fail(
            fmt::format("parse error on line {}, column {}: extraneous \" in quoted field", line_,
                        Column(quote)));
      }
      if (c == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') {
        ++pos_;  // CR LF inside a quoted field is a plain line break
        continue;
      }
      field.push_back(c);
      ++pos_;
      if (c == '\n') {
        ++line_;
        line_start_ = pos_;
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
};

}  // namespace

base::Result<std::vector<TsvRecord>> ParseTsv(std::string_view text) {
  return TsvParser(text).Parse();
}

base::Result<std::vector<NumberedTsvRecord>> ParseTsvNumbered(std::string_view text) {
  std::vector<std::size_t> lines;
  auto records = TsvParser(text).Parse(&lines);
  if (!records) return base::Fail(records.error());
  std::vector<NumberedTsvRecord> out;
  out.reserve(records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    out.push_back(NumberedTsvRecord{lines[i], std::move((*records)[i])});
  }
  return out;
}

base::Result<std::vector<TsvRecord>> ReadTsv(std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Fail("read error while reading mapping file");
  return ParseTsv(text);
}

}  // namespace config
