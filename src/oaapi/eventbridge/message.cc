#include "oaapi/eventbridge/message.h"

#include <charconv>

#include <fmt/format.h>
#include <simdjson.h>

namespace oaapi::eventbridge {

namespace dom = simdjson::dom;

const Value* Find(const Object& object, std::string_view name) {
  // Searching from the back makes the last of several equal names win: for {"a":1,"a":2} the
  // result points at 2. The pointer leads into the object and is good only while that object is
  // unchanged.
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

class MessageReader::Impl {
 public:
  // The returned element is a view into parser_ and goes stale at the next Parse or when the
  // reader is destroyed. The text needs no padding after its end, as simdjson copies it when it
  // has to.
  base::Result<dom::element> Parse(std::string_view text) {
    dom::element root;
    auto error = parser_.parse(text.data(), text.size()).get(root);
    if (error) return base::Fail(simdjson::error_message(error));
    return root;
  }

  dom::parser parser_;
};

namespace {

// Writes `e` into `out` in place: a tree of a hundred events is then built
// without moving each member's value once more into its parent.
void ConvertInto(dom::element e, Value& out) {
  switch (e.type()) {
    case dom::element_type::NULL_VALUE: break;
    case dom::element_type::BOOL: out.v = bool(e.get_bool().value_unsafe()); break;
    case dom::element_type::INT64: out.v = double(e.get_int64().value_unsafe()); break;
    case dom::element_type::UINT64: out.v = double(e.get_uint64().value_unsafe()); break;
    case dom::element_type::DOUBLE: out.v = e.get_double().value_unsafe(); break;
    case dom::element_type::STRING:
      out.v.emplace<std::string>(e.get_string().value_unsafe());
      break;
    case dom::element_type::ARRAY: {
      dom::array a = e.get_array().value_unsafe();
      Array& items = out.v.emplace<Array>();
      items.reserve(a.size());
      for (dom::element item : a) ConvertInto(item, items.emplace_back());
      break;
    }
    case dom::element_type::OBJECT: {
      dom::object o = e.get_object().value_unsafe();
      Object& members = out.v.emplace<Object>();
      members.reserve(o.size());
      for (dom::key_value_pair kv : o) {
        // Made from the key at its size (assign would round the room up).
        Member& m = members.emplace_back(std::string(kv.key), Value{});
        ConvertInto(kv.value, m.second);
      }
      break;
    }
  }
}

Value Convert(dom::element e) {
  Value out;
  ConvertInto(e, out);
  return out;
}

// A text member: absent when missing or null, an error for another kind.
base::Status ReadText(dom::object o, const char* name, std::optional<std::string>& out) {
  dom::element e;
  // Leaving here keeps `out` as it was, so the caller's empty optional stays empty.
  if (o.at_key(name).get(e) != simdjson::SUCCESS || e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) {
    return base::Fail(fmt::format("message member \"{}\" is not a text", name));
  }
  out = std::string(s);
  return {};
}

}  // namespace

MessageReader::MessageReader() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr can delete Impl only where its definition is known.
MessageReader::~MessageReader() = default;

base::Result<Value> MessageReader::ReadValue(std::string_view text) {
  auto root = impl_->Parse(text);
  if (!root) return base::Fail(root.error());
  return Convert(*root);
}

base::Result<Message> MessageReader::Read(std::string_view text) {
  auto root = impl_->Parse(text);
  if (!root) return base::Fail(root.error());
  dom::object o;
  if (root->get_object().get(o) != simdjson::SUCCESS) {
    return base::Fail("message is not a JSON object");
  }
  Message m;
  for (auto [name, field] : {std::pair{"C", &m.C}, std::pair{"G", &m.G}, std::pair{"E", &m.E}}) {
    if (auto st = ReadText(o, name, *field); !st) return base::Fail(st.error());
  }
  dom::element e;
  if (o.at_key("I").get(e) == simdjson::SUCCESS && !e.is_null()) {
    // The hub writes invocation ids as texts; a number is taken as well.
    std::string_view s;
    if (e.get_string().get(s) == simdjson::SUCCESS) {
      m.I = std::string(s);
    } else if (e.is_int64()) {
      m.I = std::to_string(e.get_int64().value_unsafe());
    } else {
      return base::Fail("message member \"I\" is not a text");
    }
  }
  if (o.at_key("R").get(e) == simdjson::SUCCESS) {
    m.R = simdjson::minify(e);
  }
  if (o.at_key("S").get(e) == simdjson::SUCCESS && !e.is_null()) {
    double s = 0;
    if (e.get_double().get(s) != simdjson::SUCCESS) {
      return base::Fail("message member \"S\" is not a number");
    }
    m.S = s;
  }
  if (o.at_key("M").get(e) == simdjson::SUCCESS && !e.is_null()) {
    dom::array hub_messages;
    if (e.get_array().get(hub_messages) != simdjson::SUCCESS) {
      return base::Fail("message member \"M\" is not an array");
    }
    m.M.reserve(hub_messages.size());
    for (dom::element item : hub_messages) {
      dom::object h;
      if (item.get_object().get(h) != simdjson::SUCCESS) {
        return base::Fail("hub message is not a JSON object");
      }
      HubMessage hm;
      std::optional<std::string> hub, method;
      if (auto st = ReadText(h, "H", hub); !st) return base::Fail(st.error());
      if (auto st = ReadText(h, "M", method); !st) return base::Fail(st.error());
      hm.H = hub.value_or("");
      hm.M = method.value_or("");
      dom::element args;
      if (h.at_key("A").get(args) == simdjson::SUCCESS && !args.is_null()) {
        dom::array a;
        if (args.get_array().get(a) != simdjson::SUCCESS) {
          return base::Fail("hub message member \"A\" is not an array");
        }
        hm.A.reserve(a.size());
        for (dom::element arg : a) ConvertInto(arg, hm.A.emplace_back());
      }
      m.M.push_back(std::move(hm));
    }
  }
  return m;
}

namespace {

// The length of the UTF-8 sequence that `lead` begins and the range its
// second byte must lie in (later bytes are always 0x80-0xBF); 0 for a byte
// that begins none. The narrow ranges leave out overlong forms, surrogates
// and code points above U+10FFFF.
struct Utf8Lead {
  int length;
  unsigned char low, high;
};
Utf8Lead LeadOf(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  // Must be tested before the 0xE1-0xEF range below, which also contains 0xED and would let
  // surrogates through.
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Invalid UTF-8 becomes U+FFFD as in every other JSON the program writes
  // (nlohmann's "replace"): one per byte that begins no sequence, one per
  // sequence cut short, and the byte that cut it is read again.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain ASCII (most of any text) goes over a run at a time.
    std::size_t plain = i;
    while (plain < text.size()) {
      const auto p = static_cast<unsigned char>(text[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const Utf8Lead lead = LeadOf(c);
      if (lead.length == 0) {
        out += kReplacement;
        ++i;
        continue;
      }
      std::size_t n = 1;
      while (n < static_cast<std::size_t>(lead.length) && i + n < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + n]);
        const bool fits =
            n == 1 ? next >= lead.low && next <= lead.high : next >= 0x80 && next <= 0xBF;
        if (!fits) break;
        ++n;
      }
      if (n == static_cast<std::size_t>(lead.length)) {
        out.append(text.substr(i, n));
      } else {
        out += kReplacement;
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string FormatInvocation(std::int64_t id, std::string_view hub, std::string_view method,
                             const std::vector<std::string>& args) {
  std::string out = "{\"I\":";
  // The longest id, -9223372036854775808, takes 20 characters, so to_chars cannot run out of room
  // and its error code needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), id);
  (void)ec;
  out.append(digits, end);
  out += ",\"H\":";
  AppendJsonString(out, hub);
  out += ",\"M\":";
  AppendJsonString(out, method);
  out += ",\"A\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Inserted without escaping or checking, so each argument must be one complete JSON value,
    // with texts already quoted; anything else spoils the whole invocation.
    out += args[i];
  }
  out += "]}\n";
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three characters per byte is the worst case, so the appends below never reallocate.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A literal plus sign is escaped as %2B below, which keeps it distinct from a space: "a b+c"
      // gives a+b%2Bc.
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high half of the byte comes first, and UTF-8 is escaped byte by byte: C3 A9 becomes
      // %C3%A9.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace oaapi::eventbridge
