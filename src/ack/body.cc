// Reading an acknowledgement body with nlohmann's SAX interface, member by
// member, so that a fault stops the reading with everything before it kept.
#include "ack/body.h"

#include <charconv>
#include <exception>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ack {

namespace {

// ---- Reading the request body ----------------------------------------------

// The members of an acknowledgement body.
enum class Member {
  kNone,
  kAckStatus,
  kSerialNumber,
  kTimestamp,
  kControllerId,
  kEventType,
  kAckNotes,
};

Member MemberNamed(std::string_view name) {
  if (name == "ack_status") return Member::kAckStatus;
  if (name == "serial_number") return Member::kSerialNumber;
  if (name == "timestamp") return Member::kTimestamp;
  if (name == "controller_id") return Member::kControllerId;
  if (name == "event_type") return Member::kEventType;
  if (name == "ack_notes") return Member::kAckNotes;
  return Member::kNone;
}

// An integer written as a JSON string: an optional sign and decimal digits,
// within 64 bits.
std::optional<std::int64_t> IntegerText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Reads the body's members as the parser meets them, so that a fault stops
// the reading with everything before it already in the record.
class BodyReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit BodyReader(oaapi::AcknowledgeEvent& event) : event_(event) {}

  const std::string& error() const { return error_; }

  bool null() override { return Fail(Kind("null")); }
  bool boolean(bool) override { return Fail(Kind("a boolean")); }
  bool number_integer(number_integer_t value) override { return Integer(value); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(Kind("a number beyond 64 bits"));
    }
    return Integer(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t, const string_t&) override {
    return Fail(Kind("a number that is not an integer"));
  }
  bool string(string_t& value) override {
    if (depth_ == 0) return Fail("the body is not a JSON object");
    if (member_ == Member::kAckNotes) {
      event_.AckNotes = std::move(value);
      event_.AckStatus = 2;
      return true;
    }
    const std::optional<std::int64_t> number = IntegerText(value);
    if (!number) return Fail(Kind("a string that is not an integer"));
    return Integer(*number);
  }
  bool binary(binary_t&) override { return Fail(Kind("binary")); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return Fail(Kind("an object"));
  }
  bool key(string_t& name) override {
    member_ = MemberNamed(name);
    if (member_ == Member::kNone) return Fail("Something uknown");
    return true;
  }
  bool end_object() override {
    depth_ = 0;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return Fail("the body is not a JSON object");
    return Fail(Kind("an array"));
  }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    return Fail(e.what());
  }

 private:
  bool Integer(std::int64_t value) {
    switch (member_) {
      case Member::kAckStatus: event_.CurrentAckStatus = value; return true;
      case Member::kSerialNumber: event_.SerialNumber = value; return true;
      case Member::kTimestamp: event_.AlarmTime = AlarmTimeText(value); return true;
      case Member::kControllerId: event_.PanelID = value; return true;
      case Member::kEventType: event_.AlarmID = value; return true;
      case Member::kAckNotes: return Fail(Kind("a number"));
      case Member::kNone: break;
    }
    return Fail("the body is not a JSON object");
  }

  std::string Kind(std::string_view what) const {
    if (depth_ == 0) return "the body is not a JSON object";
    return fmt::format("a member holds {} where {} is due", what,
                       member_ == Member::kAckNotes ? "a string" : "an integer");
  }

  bool Fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  oaapi::AcknowledgeEvent& event_;
  std::string error_;
  int depth_ = 0;  // 1 inside the body's object
  Member member_ = Member::kNone;
};

}  // namespace

std::string AlarmTimeText(std::int64_t seconds) {
  // Days and seconds of the day, rounding towards the past for times before
  // 1970; then the civil date of the day count (proleptic Gregorian).
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const std::string year_text =
      year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", year_text, month, day, rest / 3600,
                     rest % 3600 / 60, rest % 60);
}

base::Status ReadAcknowledgeBody(std::string_view body, oaapi::AcknowledgeEvent& event) {
  event = oaapi::AcknowledgeEvent{};
  event.AckStatus = 1;
  BodyReader reader(event);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const std::exception& e) {
    // The parser reports through the reader; this is only a last guard.
    return base::Fail(e.what());
  }
  if (!ok) {
    return base::Fail(reader.error().empty() ? "the body cannot be read" : reader.error());
  }
  return base::Ok();
}

}  // namespace ack
