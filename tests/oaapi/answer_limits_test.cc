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

// An answer longer than the client's bound ends its request with an error;
// one of exactly the bound is read whole.
TEST_F(RestTest, AnswersLongerThanTheBoundAreNotRead) {
  constexpr std::size_t kBound = 1 << 20;
  const std::string url =
      sim_.BaseUrl() + std::string(sim::OnGuardSim::kRoot) + "/directories?version=1.0";
  for (std::size_t size : {kBound, kBound + 1, 4 * kBound}) {
    SCOPED_TRACE(size);
    sim_.AddFault(Fault("GET", "/directories", Reply(200, std::string(size, 'x'))));
    oaapi::http::Client client(ShortTimings(), true);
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
