// The device and event-type catalogue: paging, identifiers, sort order and
// errors, against the simulated OnGuard.
#include "oaapi/catalogue.h"

#include <gtest/gtest.h>

#include "rest_fixture.h"

namespace oaapi_test {
namespace {

using nlohmann::json;
using sim::OnGuardSim;

// The target checks append the query to this path and compare the whole string, so the order of
// the parameters counts as much as their values.
constexpr const char* kInstances = "/api/access/onguard/openaccess/instances";

// Numbers run from 1 to n, so n = 0 gives an empty list. Tests that need only a given number of
// items use it for other types too.
std::vector<json> Panels(int n) {
  std::vector<json> out;
  for (int i = 1; i <= n; ++i) out.push_back(OnGuardSim::Panel(i, "P" + std::to_string(i)));
  return out;
}

// The page numbers requested for one type, in order.
std::vector<std::string> PagesOf(const std::vector<sim::HttpRequest>& reqs,
                                 const std::string& type) {
  std::vector<std::string> pages;
  for (const auto& r : reqs) {
    // A request of the type without a page number is kept as "?", so it shows up as a mismatch
    // with the expected list instead of vanishing from it.
    if (r.Query("type_name") == type) pages.push_back(r.Query("page_number").value_or("?"));
  }
  return pages;
}

class CatalogueTest : public RestTest {};

// At 100 items a page the count is the total divided by 100, rounded up, but at least 1: 100 items
// take one page, 101 take two, 250 take three. Even an empty type costs one request, because the
// total is known only from a reply.
TEST_F(CatalogueTest, PagesFollowTheTotal) {
  struct Case {
    int items;
    std::vector<std::string> pages;
  };
  const Case cases[] = {
      {0, {"1"}}, {1, {"1"}}, {100, {"1"}}, {101, {"1", "2"}}, {250, {"1", "2", "3"}},
  };
  auto api = LoggedIn("2.0");
  for (const Case& c : cases) {
    sim_.SetInstances("Lnl_Panel", Panels(c.items));
    // Drops the requests of the case before, so that index 0 below is page 1 of this case's
    // panels.
    sim_.ClearRequests();
    auto devices = api->GetAllDevices();
    ASSERT_TRUE(devices) << devices.error().message();
    EXPECT_EQ(devices->size(), static_cast<size_t>(c.items));
    auto reqs = sim_.Requests();
    EXPECT_EQ(PagesOf(reqs, "Lnl_Panel"), c.pages) << c.items;
    // The four device types in order, each from page 1.
    ASSERT_EQ(reqs.size(), c.pages.size() + 3);
    // The index just past the panel pages is the first request for the next type. With 250 items
    // the panels take requests 0 to 2, the readers 3, the inputs 4 and the alarm outputs 5.
    EXPECT_EQ(reqs[c.pages.size()].Query("type_name"), "Lnl_Reader");
    EXPECT_EQ(reqs.back().Query("type_name"), "Lnl_AlarmOutput");
  }
  // Every page: the fixed version 1.0 whatever the client's, both headers.
  auto reqs = sim_.Requests();
  // The record was last cleared for the case of 250 items, so index 1 is page 2 of the panels.
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, std::string(kInstances) +
                                "?version=1.0&type_name=Lnl_Panel&page_size=100&page_number=2");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Application-Id"), kAppId);
    EXPECT_EQ(r.Header("Session-Token"), api->SessionID());
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(CatalogueTest, TotalIsReadAgainOnEveryPage) {
  sim_.SetInstances("Lnl_Panel", Panels(450));
  // Page 1 says 450 items; page 2 says 150, so page 2 is the last.
  sim_.SetOverride([this](const sim::HttpRequest& r) -> std::optional<sim::HttpResponse> {
    // Returning nullopt leaves the other three types to the simulator's usual answers; just the
    // panel pages are edited.
    if (r.Query("type_name") != "Lnl_Panel") return std::nullopt;
    const std::int64_t page = std::stoll(r.Query("page_number").value());
    json body = sim_.InstancesPage("Lnl_Panel", page, 100);
    // Only the total changes: the page still carries its 100 items. That is why 200 devices come
    // back although the last total read says 150.
    if (page == 2) body["total_items"] = 150;
    return Reply(200, body.dump());
  });
  auto api = LoggedIn();
  auto devices = api->GetAllDevices();
  ASSERT_TRUE(devices);
  EXPECT_EQ(PagesOf(sim_.Requests(), "Lnl_Panel"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(devices->size(), 200u);

  // A first page without "total_items" (or with one of another kind) is the
  // only page; a later page without it keeps the last total.
  struct Case {
    // Gets the page body and its number and changes the body in place before it is sent. The 450
    // panels set above stay, so an untouched run would take 5 pages.
    std::function<void(json&, std::int64_t)> edit;
    std::vector<std::string> pages;
  };
  const Case cases[] = {
      {[](json& b, std::int64_t) { b.erase("total_items"); }, {"1"}},
      {[](json& b, std::int64_t) { b["total_items"] = "450"; }, {"1"}},
      {[](json& b, std::int64_t p) {
         if (p == 2) b.erase("total_items");
       },
       {"1", "2", "3", "4", "5"}},
      {[](json& b, std::int64_t p) {
         // The total grows to 1000 from page 3 on, which makes 10 pages. Pages 6 to 10 lie beyond
         // the 450 items that exist, so paging follows the reported total and not the number of
         // items found so far.
         if (p >= 3) b["total_items"] = 1000;
       },
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
  };
  for (const Case& c : cases) {
    sim_.SetOverride([this, &c](const sim::HttpRequest& r) -> std::optional<sim::HttpResponse> {
      if (r.Query("type_name") != "Lnl_Panel") return std::nullopt;
      const std::int64_t page = std::stoll(r.Query("page_number").value());
      json body = sim_.InstancesPage("Lnl_Panel", page, 100);
      c.edit(body, page);
      return Reply(200, body.dump());
    });
    sim_.ClearRequests();
    ASSERT_TRUE(api->GetAllDevices());
    EXPECT_EQ(PagesOf(sim_.Requests(), "Lnl_Panel"), c.pages);
  }
}

TEST_F(CatalogueTest, IdentifiersNamesAndOrder) {
  // Each number is padded to at least three characters, sign included, and is never cut: -5 gives
  // "-05" and 1000 stays "1000". The null item and the empty object are not skipped; both become
  // devices with zeros and an empty name.
  sim_.SetInstances("Lnl_Panel", {OnGuardSim::Panel(1, "Main"), OnGuardSim::Panel(1000, "Big"),
                                  OnGuardSim::Panel(101, "Hundred"), OnGuardSim::Panel(-5, "Neg"),
                                  nullptr, json::object()});
  sim_.SetInstances("Lnl_Reader", {OnGuardSim::Reader(1, 2, "Door <A> & B"),
                                   // The same numbers at the top of the item.
                                   {{"PanelID", 1}, {"ReaderID", 3}, {"Name", "Top"}},
                                   // Wrong kinds leave 0 / empty.
                                   {{"PanelID", "7"}, {"ReaderID", 2.0}, {"Name", 5}}});
  sim_.SetInstances("Lnl_AlarmInput", {OnGuardSim::AlarmInput(2, 3, 4, "In")});
  sim_.SetInstances("Lnl_AlarmOutput", {OnGuardSim::AlarmOutput(2, 3, 4, "Out")});
  auto api = LoggedIn();
  auto devices = api->GetAllDevices();
  ASSERT_TRUE(devices) << devices.error().message();
  std::vector<std::string> got;
  for (const auto& d : *devices) {
    got.push_back(d.Id + " " + d.Name);
    EXPECT_EQ(d.ParentId, "");
  }
  // Byte-wise order: "-" before digits, "1000/" before "101/"; the two
  // empty panels tie, as do the input and the output of the same numbers.
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0], "-05/000/000 Neg");
  EXPECT_EQ(got[1], "000/000/000 ");
  EXPECT_EQ(got[2], "000/000/000 ");
  // This is the reader with the wrong kinds: the string "7" leaves the panel at 0, while 2.0 is
  // read as the whole number 2.
  EXPECT_EQ(got[3], "000/002/000 ");
  EXPECT_EQ(got[4], "001/000/000 Main");
  EXPECT_EQ(got[5], "001/002/000 Door <A> & B");
  EXPECT_EQ(got[6], "001/003/000 Top");
  // Either order passes, since the sort promises nothing about items with equal identifiers.
  EXPECT_TRUE((got[7] == "002/003/004 In" && got[8] == "002/003/004 Out") ||
              (got[7] == "002/003/004 Out" && got[8] == "002/003/004 In"))
      << got[7] << " | " << got[8];
  EXPECT_EQ(got[9], "1000/000/000 Big");
  EXPECT_EQ(got[10], "101/000/000 Hundred");
}

TEST_F(CatalogueTest, EventTypes) {
  // Set out of order on purpose of the sort: padding puts "004/002" before "004/012", where the
  // bare texts "4/12" and "4/2" would sort the other way round.
  sim_.SetInstances("Lnl_EventSubtypeDefinition",
                    {OnGuardSim::EventSubtype(4, 12, "Access Granted"),
                     OnGuardSim::EventSubtype(4, 2, "Door Forced"),
                     {{"TypeID", 0}, {"SubtypeID", 1}, {"Name", "not the name key"}}});
  auto api = LoggedIn("2.0");
  auto types = api->GetAllEventTypes();
  ASSERT_TRUE(types) << types.error().message();
  ASSERT_EQ(types->size(), 3u);
  EXPECT_EQ((*types)[0].Id, "000/001");
  EXPECT_EQ((*types)[0].Name, "");
  EXPECT_EQ((*types)[1].Id, "004/002");
  EXPECT_EQ((*types)[1].Name, "Door Forced");
  EXPECT_EQ((*types)[2].Id, "004/012");
  EXPECT_EQ((*types)[2].Name, "Access Granted");
  auto reqs = sim_.Requests();
  // The record was not cleared in this test, so the count also relies on LoggedIn leaving no
  // request in it.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, std::string(kInstances) +
                                "?version=1.0&type_name=Lnl_EventSubtypeDefinition"
                                "&page_size=100&page_number=1");
}

TEST_F(CatalogueTest, AnyErrorGivesNoList) {
  sim_.SetInstances("Lnl_Panel", Panels(3));
  // Only the number matters here: 150 items force a second page, which is the one that fails.
  sim_.SetInstances("Lnl_AlarmOutput", Panels(150));
  auto api = LoggedIn();

  // The second page of alarm outputs fails: panels, readers and inputs were
  // read, yet only the error comes back.
  sim_.AddFault(Fault("GET", "type_name=Lnl_AlarmOutput", Reply(500, "output trouble"), 1));
  auto devices = api->GetAllDevices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().message(), "Reuqest error: [Code 500]. output trouble");
  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[4].Query("page_number"), "2");

  // The status is 200 but the JSON breaks off inside the list, so the error has to come from
  // reading the body.
  sim_.AddFault(
      Fault("GET", "type_name=Lnl_Reader", Reply(200, "{\"total_items\": 1, \"item_list\": [")));
  devices = api->GetAllDevices();
  ASSERT_FALSE(devices);
  EXPECT_NE(devices.error().message().find("parse error"), std::string::npos);

  sim_.AddFault(Fault("GET", "Lnl_EventSubtypeDefinition", Dropped()));
  auto types = api->GetAllEventTypes();
  ASSERT_FALSE(types);
  // Without an answer there is no status code, so the text must lack the prefix that HTTP errors
  // carry.
  EXPECT_EQ(types.error().message().find("Reuqest"), std::string::npos);

  // The client still holds its token, but the hub no longer knows it. The 401 reaches the caller
  // as an error like any other status.
  sim_.EndAllSessions();
  types = api->GetAllEventTypes();
  ASSERT_FALSE(types);
  EXPECT_NE(types.error().message().find("Reuqest error: [Code 401]. "), std::string::npos);
}

}  // namespace
}  // namespace oaapi_test
