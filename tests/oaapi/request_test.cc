// The request conventions that need no server: body form, status text, the
// invalid-session error, application id stripping, the key rules, and how a
// client is made from a base URL.
#include "oaapi/request.h"

#include <gtest/gtest.h>

#include "oaapi/api.h"

namespace oaapi {
namespace {

TEST(JsonBodyTest, CompactSortedEscaped) {
  nlohmann::json body;
  body["user_name"] = "a\"b\\c\nd";
  body["password"] = "<&>";
  body["directory_id"] = "";
  body["Zeta"] = 1;
  body["nested"] = {{"b", 2}, {"a", nlohmann::json::object()}};
  EXPECT_EQ(JsonBody(body), R"({"Zeta":1,"directory_id":"","nested":{"a":{},"b":2},)"
                            R"("password":"<&>","user_name":"a\"b\\c\nd"})");
  // Bytes that are not UTF-8 become U+FFFD instead of failing the request.
  EXPECT_EQ(JsonBody(nlohmann::json{{"k", std::string("a\xff")}}), "{\"k\":\"a\xef\xbf\xbd\"}");
}

TEST(InvalidSessionErrorTest, TextAndKind) {
  EXPECT_EQ(InvalidSessionError().message(), "Invalid Session");
  EXPECT_TRUE(InvalidSessionError().Is(base::ErrorKind::kInvalidSession));
}

http::Response Answer(long status, std::string body) {
  http::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

TEST(StatusTest, OnlyTwoHundredIsSuccess) {
  EXPECT_EQ(StatusError(401, "{\"x\":1}").message(), "Reuqest error: [Code 401]. {\"x\":1}");
  EXPECT_EQ(StatusError(500, "").message(), "Reuqest error: [Code 500]. ");
  EXPECT_TRUE(CheckStatus(Answer(200, "whatever")));
  for (long status : {201L, 204L, 301L, 404L}) {
    auto st = CheckStatus(Answer(status, "b%sody"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Reuqest error: [Code " + std::to_string(status) + "]. b%sody");
  }
}

TEST(StripAppIDTest, CutsOnlyWhiteSpaceAtTheEnds) {
  EXPECT_EQ(StripAppID(" \t\r\nabc-def\r\n \t"), "abc-def");
  EXPECT_EQ(StripAppID("a b"), "a b");
  EXPECT_EQ(StripAppID("\v abc"), "\v abc");  // only CR, LF, tab and space
  EXPECT_EQ(StripAppID(" \r\n"), "");
}

TEST(ParseObjectTest, ObjectsOnly) {
  auto bad = ParseObject("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("parse error"), std::string::npos);
  EXPECT_FALSE(ParseObject(""));
  for (const char* not_object : {"[1,2]", "\"text\"", "12", "null"}) {
    auto parsed = ParseObject(not_object);
    ASSERT_TRUE(parsed) << not_object;
    EXPECT_TRUE(parsed->is_object() && parsed->empty()) << not_object;
  }
}

TEST(KeyRulesTest, PropertyValueMapAndWrongKinds) {
  auto item = ParseObject(R"({"A": 1, "property_value_map": {"B": "x",
      "property_value_map": {"C": 3}}, "D": {"E": 5}})");
  ASSERT_TRUE(item);
  std::vector<std::string> keys;
  WalkKeys(*item, [&](const std::string& k, const Object&) { keys.push_back(k); });
  // Nested maps are walked in place; other objects are offered whole.
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "B", "C", "D"}));

  // A property_value_map that is not an object is an ordinary key.
  auto odd = ParseObject(R"({"property_value_map": 7})");
  keys.clear();
  WalkKeys(*odd, [&](const std::string& k, const Object&) { keys.push_back(k); });
  EXPECT_EQ(keys, (std::vector<std::string>{"property_value_map"}));

  struct Case {
    const char* json;
    std::int64_t want;
  };
  const Case ints[] = {
      {"12", 12},
      {"-5", -5},
      {"null", 99},
      {"\"12\"", 99},
      {"true", 99},
      {"[1]", 99},
      {"{}", 99},
      {"7.9", 7},
      {"-7.9", -7},
      {"1e2", 100},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 99},
      {"1e300", 99},
  };
  for (const Case& c : ints) {
    std::int64_t field = 99;
    ReadInt(Object::parse(c.json), field);
    EXPECT_EQ(field, c.want) << c.json;
  }
  std::string text = "old";
  for (const char* wrong : {"null", "1", "true", "[]", "{}"}) {
    ReadString(Object::parse(wrong), text);
    EXPECT_EQ(text, "old") << wrong;
  }
  ReadString(Object::parse("\"new\""), text);
  EXPECT_EQ(text, "new");
}

TEST(NewOAApiTest, BaseUrlAndHost) {
  struct Case {
    std::string url, want_url, want_host;
  };
  const Case cases[] = {
      {"https://og.example.com/", "https://og.example.com", "og.example.com"},
      {"https://og.example.com//", "https://og.example.com/", "og.example.com"},
      {"https://og:8080", "https://og:8080", "og:8080"},
      {"https://og:8080/lenel/x/", "https://og:8080/lenel/x", "og:8080"},
      {"http://10.0.0.1/", "http://10.0.0.1", "10.0.0.1"},
      // The pattern is matched anywhere in the text, like the original form.
      {"xhttpss://h/p", "xhttpss://h/p", "h"},
  };
  for (const Case& c : cases) {
    auto api = NewOAApi("1.0", "sess", c.url, false, nullptr, nullptr, 42);
    ASSERT_TRUE(api) << c.url;
    EXPECT_EQ((*api)->LnlUrl(), c.want_url);
    EXPECT_EQ((*api)->Host(), c.want_host);
    EXPECT_EQ((*api)->SessionID(), "sess");
    EXPECT_EQ((*api)->SubId(), 42);
    EXPECT_EQ((*api)->AppID(), "");  // loaded only by an operation
    EXPECT_FALSE((*api)->IsDestroyed());
  }
  // Without a host there is nothing to talk to: refused before any request.
  auto empty = NewOAApi("1.0", "", "", true, nullptr, nullptr, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "LnlUrl is empty");
  EXPECT_EQ(NewOAApi("1.0", "", "/", true, nullptr, nullptr, 0).error().message(),
            "LnlUrl is empty");
  for (const char* url : {"og.example.com", "https://", "https:///path", "ftp://og.example.com"}) {
    auto api = NewOAApi("1.0", "", url, true, nullptr, nullptr, 0);
    ASSERT_FALSE(api) << url;
    EXPECT_NE(api.error().message().find("has no host"), std::string::npos) << url;
  }
}

// A host of 30,000 characters is read like any other; a regular expression
// used to recurse once per character and overflowed the stack.
TEST(NewOAApiTest, VeryLongHost) {
  const std::string host(30000, 'h');
  auto api = NewOAApi("1.0", "", "https://" + host + ":8443/lenel/", true, nullptr, nullptr, 0);
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_EQ((*api)->Host(), host + ":8443");
  EXPECT_EQ((*api)->LnlUrl(), "https://" + host + ":8443/lenel");
}

}  // namespace
}  // namespace oaapi

namespace oaapi_test {
namespace {

TEST(HttpDateTest, TheStandardFormOnly) {
  EXPECT_EQ(oaapi::ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(oaapi::ParseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(oaapi::ParseHttpDate("Sat, 31 Dec 2039 23:59:60 GMT"), 2208988800);  // leap second
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sunday, 06-Nov-94 08:49:37 GMT",
                          "Sun Nov  6 08:49:37 1994", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Now 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 0x Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(oaapi::ParseHttpDate(bad)) << bad;
  }
}

}  // namespace
}  // namespace oaapi_test
