// The messages of the OpenAccess event bridge (classic SignalR hub protocol,
// JSON over WebSocket) and a small JSON value tree to hold their arguments.
//
// A server message is read once, in the connection's read loop, into a
// Message; hub arguments stay as Values so that the subscription can judge
// and convert events without reading the text again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace oaapi::eventbridge {

// Value holds arrays and objects of itself. An object's member is a struct
// of its own rather than std::pair<std::string, Value>: pair's constructor
// traits ask whether Value is constructible while Value is still being
// defined, which clang with libstdc++ 12 refuses as an instantiation cycle.
// A vector of a declared struct asks nothing of its element until used.
struct Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // members in the order of the text

// One JSON value: null, boolean, number (always a double, as the hub's
// numbers are read), text (unescaped), array or object.
struct Value {
  std::variant<std::monostate, bool, double, std::string, Array, Object> v;

  bool IsNull() const { return v.index() == 0; }
  const bool* AsBool() const { return std::get_if<bool>(&v); }
  const double* AsNumber() const { return std::get_if<double>(&v); }
  const std::string* AsString() const { return std::get_if<std::string>(&v); }
  const Array* AsArray() const { return std::get_if<Array>(&v); }
  const Object* AsObject() const { return std::get_if<Object>(&v); }
};

// One member of an object: its name and its value.
struct Member {
  Member() = default;
  Member(std::string name, Value value) : first(std::move(name)), second(std::move(value)) {}

  std::string first;
  Value second;
};

// The value of member `name` of `object`, or null when there is none. With
// repeated names the last one counts, as when the object is read as a map.
const Value* Find(const Object& object, std::string_view name);

// One hub message of "M": hub name, method name and arguments.
struct HubMessage {
  std::string H;
  std::string M;
  Array A;
};

// One message from the server. Every member may be absent.
struct Message {
  std::optional<std::string> C;  // message id
  std::optional<std::string> G;  // groups token
  std::optional<std::string> I;  // the invocation id a reply answers
  std::optional<std::string> R;  // a reply's result, as compact JSON text
  std::optional<std::string> E;  // a reply's error text
  std::optional<double> S;       // 1 in the connection's first message
  std::vector<HubMessage> M;
};

// Reads server messages. Keeps its buffers between calls, so one reader per
// thread; not safe for concurrent use.
class MessageReader {
 public:
  MessageReader();
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // Fails with the JSON reader's error for text that is not JSON, and with
  // an error naming the member when the top level is not an object or a
  // member has the wrong kind. Null members count as absent.
  base::Result<Message> Read(std::string_view text);

  // Reads any JSON text into a Value.
  base::Result<Value> ReadValue(std::string_view text);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes `text` as a JSON string literal (quotes included) onto `out`.
// Invalid UTF-8 is written as U+FFFD, as nlohmann's "replace" does.
void AppendJsonString(std::string& out, std::string_view text);

// The text of one invocation: {"I":id,"H":hub,"M":method,"A":[args...]}
// followed by a line feed. Each argument is already JSON text.
std::string FormatInvocation(std::int64_t id, std::string_view hub, std::string_view method,
                             const std::vector<std::string>& args);

// Query escaping as in the connection's URLs and the logged-event filter:
// space -> '+', letters, digits and "-_.~" kept, every other byte as %XX
// with upper-case hex digits.
std::string QueryEscape(std::string_view text);

}  // namespace oaapi::eventbridge
