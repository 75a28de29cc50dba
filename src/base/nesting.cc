#include "base/nesting.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace base {
namespace {

// Reads the document's events and keeps nothing but the depth; ends the
// reading at the first level past the bound, before the reader goes deeper.
class DepthCounter : public nlohmann::json::json_sax_t {
 public:
  explicit DepthCounter(int max_depth) : max_depth_(max_depth) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override { return Enter(); }
  bool end_array() override { return Leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool Enter() {
    if (++depth_ > max_depth_) {
      error_ = fmt::format("nested deeper than {} levels", max_depth_);
      return false;
    }
    return true;
  }
  bool Leave() {
    --depth_;
    return true;
  }

  const int max_depth_;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

Status CheckNesting(std::string_view bytes, DocumentFormat format, int max_depth) {
  // The JSON reader takes a NUL byte for the end of its input, so a text
  // with anything after a NUL would pass as the part before it. No JSON
  // text holds one (inside a string it must be written \u0000).
  if (format == DocumentFormat::kJson) {
    if (const std::size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
      return Fail(fmt::format("malformed JSON: NUL byte at offset {}", nul));
    }
  }
  DepthCounter counter(max_depth);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(bytes, &counter,
                                   format == DocumentFormat::kJson
                                       ? nlohmann::json::input_format_t::json
                                       : nlohmann::json::input_format_t::msgpack);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  if (ok) return Ok();
  return Fail(counter.error().empty() ? std::string("malformed document") : counter.error());
}

}  // namespace base
