// The conventions every OpenAccess REST request of OAApi follows: the JSON
// body form, the headers, the status rule and the rules by which answers are
// read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "oaapi/http/http_client.h"

namespace oaapi {

inline constexpr const char* kJsonContentType =
    "application/json; charset=UTF-8";

// A JSON body: compact, the members of every object in ascending byte order
// of their names (nlohmann::json keeps objects sorted), invalid UTF-8
// replaced by U+FFFD rather than refused.
std::string JsonBody(const nlohmann::json& body);

// Headers of a request: Application-Id and Session-Token when given
// (non-null), Content-Type when the request has a JSON body.
http::Headers RequestHeaders(const std::string* app_id,
                             const std::string* session_token, bool json_body);

// "Reuqest error: [Code %d]. %s" with the status and the whole body.
base::Error StatusError(long status, const std::string& body);

// Only 200 is success; any other status gives StatusError.
base::Status CheckStatus(const http::Response& response);

// The application id as used: CR, LF, tab and space stripped at both ends.
std::string StripAppID(std::string_view setting);

// How deep the arrays and objects of an answer may nest. OnGuard's answers
// nest a few levels; a deeper answer is refused before it is built, since
// reading and walking it recurse once per level.
inline constexpr int kMaxAnswerDepth = 128;

// An answer read as one JSON object, members kept in the order sent. A body
// that is not JSON gives the reader's error, one nested deeper than
// kMaxAnswerDepth "nested deeper than 128 levels"; a valid body whose top
// level is not an object reads as an empty object.
using Object = nlohmann::ordered_json;
base::Result<Object> ParseObject(const std::string& body);

// Offers every member of `object` to `on_key`, in order; a member
// "property_value_map" holding an object is walked the same way in its
// place, so a key may stand directly in an item or inside that map.
void WalkKeys(const Object& object,
              const std::function<void(const std::string& key,
                                       const Object& value)>& on_key);

// Value setters of the key rules: a value of another JSON kind (null
// included) leaves the field as it was. A number that is not a whole number
// is truncated toward zero; one outside the signed 64-bit range is left out.
void ReadString(const Object& value, std::string& field);
void ReadInt(const Object& value, std::int64_t& field);

}  // namespace oaapi
