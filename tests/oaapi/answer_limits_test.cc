// Answers from outside that would overflow the stack or exhaust memory: a
// REST answer nested tens of thousands of levels deep, and one longer than
// the client reads.
#include <string>

#include <gtest/gtest.h>

#include "oaapi/http/http_client.h"
#include "oaapi/request.h"
#include "rest_fixture.h"

namespace oaapi_test {
namespace {

// An item whose "property_value_map" holds another, `levels` deep, with the
// item's members at the bottom (about 22 bytes a level).
std::string NestedItem(int levels, const std::string& members) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += R"({"property_value_map":)";
  out += "{" + members + "}";
  out += std::string(levels, '}');
  return out;
}

std::string Page(const std::string& item) {
  return R"({"total_items":1,"item_list":[)" + item + "]}";
}

// About 2 MB of nested maps is refused with an error; a nesting within the
// bound is read as before, the key found at the bottom.
TEST_F(RestTest, DeeplyNestedAnswersAreRefused) {
  auto api = LoggedIn();
  const std::string deep = Page(NestedItem(95000, R"("ID":"d","Name":"n")"));
  ASSERT_GT(deep.size(), 2000000u);

  sim_.AddFault(Fault("GET", "/directories", Reply(200, deep)));
  auto directories = api->GetDirectories();
  ASSERT_FALSE(directories);
  EXPECT_EQ(directories.error().message(), "nested deeper than 128 levels");

  sim_.AddFault(Fault("GET", "Lnl_Panel", Reply(200, deep)));
  auto devices = api->GetAllDevices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().message(), "nested deeper than 128 levels");

  sim_.AddFault(
      Fault("GET", "/directories", Reply(200, Page(NestedItem(100, R"("ID":"d","Name":"n")")))));
  auto shallow = api->GetDirectories();
  ASSERT_TRUE(shallow) << shallow.error().message();
  ASSERT_EQ(shallow->size(), 1u);
  EXPECT_EQ((*shallow)[0].Id, "d");
  EXPECT_EQ((*shallow)[0].Name, "n");
}

TEST(ParseObjectTest, NestingBoundCountsEveryLevel) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The top-level object is one level.
  EXPECT_TRUE(oaapi::ParseObject("{\"a\":" + nested(oaapi::kMaxAnswerDepth - 1) + "}"));
  auto deep = oaapi::ParseObject("{\"a\":" + nested(oaapi::kMaxAnswerDepth) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "nested deeper than 128 levels");
  // A body that is not JSON still gives the JSON reader's own error.
  auto broken = oaapi::ParseObject("{\"a\":1 \"b\":2}");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("parse error"), std::string::npos)
      << broken.error().message();
}

// A NUL byte in an answer, with anything after it, makes the answer
// malformed: the log-in, the directories and a catalogue page are refused
// with an error rather than read as the part before the NUL.
TEST_F(RestTest, AnswersWithANulByteAreRefused) {
  const std::string nul_and_more("\0{\"x\":1}", 8);
  auto api = Client();
  sim_.AddFault(
      Fault("POST", "/authentication", Reply(200, R"({"session_token":"t-1"})" + nul_and_more)));
  auto login = api->Login({"admin", "secret", "", "id-1"});
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(), "malformed JSON: NUL byte at offset 23");
  EXPECT_EQ(api->SessionID(), "");

  api = LoggedIn();
  sim_.AddFault(Fault("GET", "/directories",
                      Reply(200, R"({"item_list":[{"ID":"d","Name":"n"}]})" + nul_and_more)));
  auto directories = api->GetDirectories();
  ASSERT_FALSE(directories);
  EXPECT_EQ(directories.error().message(), "malformed JSON: NUL byte at offset 37");

  sim_.AddFault(
      Fault("GET", "Lnl_Panel",
            Reply(200, R"({"total_items":0,"item_list":[])" + std::string(1, '\0') + "]}")));
  auto devices = api->GetAllDevices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().message(), "malformed JSON: NUL byte at offset 31");
}

TEST(ParseObjectTest, NulBytesAreRefused) {
  const std::string cases[] = {
      std::string("{}\0", 3),
      std::string("{}\0garbage", 10),
      std::string("{\"a\":\"x\0y\"}", 11),
      std::string("\0{}", 3),
  };
  for (const std::string& body : cases) {
    auto parsed = oaapi::ParseObject(body);
    ASSERT_FALSE(parsed) << body.size();
    EXPECT_EQ(parsed.error().message().rfind("malformed JSON: NUL byte at offset ", 0), 0u);
  }
  // Written as an escape, a NUL inside a text is well-formed.
  auto escaped = oaapi::ParseObject(R"({"a":"x\u0000y"})");
  ASSERT_TRUE(escaped) << escaped.error().message();
  EXPECT_EQ((*escaped)["a"].get<std::string>(), std::string("x\0y", 3));
}

// An answer longer than the client's bound ends its request with an error;
// one of exactly the bound is read whole.
TEST_F(RestTest, AnswersLongerThanTheBoundAreNotRead) {
  constexpr std::size_t kBound = 1 << 20;
  const std::string url =
      sim_.BaseUrl() + std::string(sim::OnGuardSim::kRoot) + "/directories?version=1.0";
  for (std::size_t size : {kBound, kBound + 1, 4 * kBound}) {
    SCOPED_TRACE(size);
    sim_.AddFault(Fault("GET", "/directories", Reply(200, std::string(size, 'x'))));
    oaapi::http::Client client(ShortOAApiTimings(), true);
    client.SetMaxAnswerBytes(kBound);
    auto response = client.Do("GET", url, {});
    if (size <= kBound) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->body.size(), size);
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message(), "GET " + url + ": answer larger than 1048576 bytes");
    }
  }
  EXPECT_EQ(oaapi::http::Client::kMaxAnswerBytes, std::size_t{64} << 20);
}

}  // namespace
}  // namespace oaapi_test
