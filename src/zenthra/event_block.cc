/*
 * Turns a batch of converted events into protobuf wire bytes in one string. Protobuf puts a
 * message's length before its content, so the work comes in pairs: the size functions work out
 * what a field will take, and the Put functions then write just that. Both halves must agree on
 * which fields are present, or the lengths no longer match the bytes that follow them.
 */
#include "zenthra/event_block.h"

#include <cstdint>
#include <string_view>

namespace zenthra {

namespace {

// lenel-gateway.proto's field numbers.
constexpr std::uint32_t kBlockEvents = 1;
constexpr std::uint32_t kEventLenelObjId = 1;
constexpr std::uint32_t kEventZenthraObjId = 3;
constexpr std::uint32_t kEventLenelEventType = 4;
constexpr std::uint32_t kEventMsg = 6;
constexpr std::uint32_t kEventProperties = 7;
constexpr std::uint32_t kEntryKey = 1;
constexpr std::uint32_t kEntryValue = 2;

constexpr std::uint32_t kLengthDelimited = 2;

std::size_t VarintSize(std::uint64_t v) {
  std::size_t n = 1;
  // Each byte carries seven bits of the value: 127 takes one byte, 128 and 300 take two.
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

void PutVarint(std::string& out, std::uint64_t v) {
  // The low seven bits go first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
  out.push_back(static_cast<char>(v));
}

// A length-delimited field's size with its tag and length (field numbers
// here are below 16: one byte of tag).
std::size_t FieldSize(std::size_t length) { return 1 + VarintSize(length) + length; }

void PutHeader(std::string& out, std::uint32_t field, std::size_t length) {
  // Field 7, for example, gives the tag 7 << 3 | 2 = 58, which still fits one byte.
  out.push_back(static_cast<char>(field << 3 | kLengthDelimited));
  PutVarint(out, length);
}

void PutString(std::string& out, std::uint32_t field, std::string_view s) {
  PutHeader(out, field, s.size());
  out.append(s);
}

// proto3 leaves a string field with the empty value out.
std::size_t OptionalStringSize(std::string_view s) { return s.empty() ? 0 : FieldSize(s.size()); }

void PutOptionalString(std::string& out, std::uint32_t field, std::string_view s) {
  if (!s.empty()) PutString(out, field, s);
}

std::size_t EntrySize(std::string_view key, std::string_view value) {
  return FieldSize(key.size()) + FieldSize(value.size());
}

std::size_t EventSize(const types::ZenthraEvent& e) {
  std::size_t n = OptionalStringSize(e.LenelObjId) + OptionalStringSize(e.Objid) +
                  OptionalStringSize(e.LenelEventType) + OptionalStringSize(e.Msg);
  if (e.Properties != nullptr) {
    // An entry counts an empty value too, at two bytes: key "a" with no value is 3 + 2 = 5 bytes,
    // and 7 with the entry's own header.
    for (const auto& [key, value] : *e.Properties) n += FieldSize(EntrySize(key, value));
  }
  return n;
}

}  // namespace

std::string EncodeEventBlock(const EventBatch& events) {
  std::size_t total = 0;
  for (const auto& event : events) total += FieldSize(EventSize(*event));
  std::string out;
  out.reserve(total);
  for (const auto& event : events) {
    const types::ZenthraEvent& e = *event;
    // An event with nothing set is still written, with length 0.
    PutHeader(out, kBlockEvents, EventSize(e));
    PutOptionalString(out, kEventLenelObjId, e.LenelObjId);
    PutOptionalString(out, kEventZenthraObjId, e.Objid);
    PutOptionalString(out, kEventLenelEventType, e.LenelEventType);
    PutOptionalString(out, kEventMsg, e.Msg);
    if (e.Properties != nullptr) {
      for (const auto& [key, value] : *e.Properties) {
        PutHeader(out, kEventProperties, EntrySize(key, value));
        PutString(out, kEntryKey, key);
        PutString(out, kEntryValue, value);
      }
    }
  }
  return out;
}

}  // namespace zenthra
