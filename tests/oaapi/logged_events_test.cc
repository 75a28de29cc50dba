// The event log: paging, the filter text, the member walk, errors, a reader
// that stops early, and the saved alarms of the state store.
#include "oaapi/logged_events.h"

#include <fstream>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "events_fixture.h"
#include "oaapi/api.h"
#include "oaapi/loggers.h"
#include "state/state_db.h"

namespace {

using namespace events_test;

// Runs the event log code against a simulator on loopback: the simulator's log is filled, a
// background task fetches it page by page, and alarms arrive through an `AlarmQueue`. Fixture
// tests start a fetch, drain or abandon the queue, then check both the blocks and the requests the
// simulator recorded. Tests outside the fixture call the page reader, the time parser and the text
// form directly, or read saved alarms from a state store with no server running. Alarm times are
// whole seconds, while live and saved events carry milliseconds, so several expected values depend
// on that conversion.
constexpr std::int64_t kJune7 = 1559894400;  // 2019-06-07T08:00:00Z

// Only the id is filled in; the other two fields stay empty, because these tests match events by
// id alone.
std::vector<types::LnlObj> Objs(std::initializer_list<const char*> ids) {
  std::vector<types::LnlObj> out;
  for (const char* id : ids) out.push_back({id, "", ""});
  return out;
}

std::vector<types::LnlEventType> Typs(std::initializer_list<const char*> ids) {
  std::vector<types::LnlEventType> out;
  for (const char* id : ids) out.push_back({id, ""});
  return out;
}

// Reads the count the Linux kernel reports for the whole process, so the simulator's threads are
// included and only differences from a baseline mean anything. Gives -1 if the file has no such
// line or can't be opened.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // `substr(8)` drops the eight characters of "Threads:"; `stoi` skips the blank space before
    // the number.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Each test gets its own simulator, session and client, so recorded requests and the client's
// counters start from nothing.
class LoggedEventsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    // The simulator must be running before this point: its session and base URL both go into the
    // client.
    session_ = sim_.IssueSession();
    auto api = oaapi::NewOAApi("1.0", session_, sim_.BaseUrl(), true, oaapi::QuietLogger(), nullptr,
                               0, "app-1", ShortOAApiTimings());
    ASSERT_TRUE(api);
    api_ = *api;
  }
  void TearDown() override {
    // The fixture lets go of its client while the simulator is still up, then stops the server.
    api_.reset();
    sim_.Stop();
  }

  // Every block until the queue closes.
  std::vector<types::LnlAlarmBlock> ReadAll(const std::shared_ptr<oaapi::AlarmQueue>& q) {
    // The 10 s limit applies to each block, not to the whole read. `Receive` also comes back empty
    // at that limit, so the loop's end alone doesn't prove that the fetch finished; the `Closed`
    // check after it does.
    std::vector<types::LnlAlarmBlock> blocks;
    while (auto b = q->Receive({}, oaapi::AlarmQueue::Clock::now() + 10s)) blocks.push_back(*b);
    EXPECT_TRUE(q->Closed());
    return blocks;
  }

  // The default window, 0 to 2000000000, takes in the small times such as 1000 as well as
  // `kJune7`. Tests that check the window itself pass their own bounds.
  std::shared_ptr<oaapi::AlarmQueue> Fetch(std::vector<types::LnlObj> devices,
                                           std::vector<types::LnlEventType> types,
                                           std::int64_t from = 0, std::int64_t to = 2000000000) {
    // The arguments are checked before any paging: a failure here is a refused fetch, while a
    // failed page arrives later as an error block in the queue.
    auto q = api_->FetchEvents(devices, types, from, to);
    EXPECT_TRUE(q) << q.error().message();
    return q ? *q : nullptr;
  }

  sim::OnGuardSim sim_;
  std::string session_;
  std::shared_ptr<oaapi::OAApi> api_;
};

// With 250 matching events and one other, 251 entries make pages of 100, 100 and 51, hence three
// requests. The odd one has the latest time, so it falls on the last page.
TEST_F(LoggedEventsTest, PagesOfOneHundredInTimeOrderWithLastTimestamp) {
  for (int i = 0; i < 250; ++i) {
    sim_.event_log().AddEvent(sim::EventLogSim::Event(1, 2, 0, 4, 12, 1000 + i), 1000 + i);
  }
  sim_.event_log().AddEvent(sim::EventLogSim::Event(9, 9, 9, 4, 12, 1500), 1500);  // filtered
  auto blocks = ReadAll(Fetch({{"001/002/000", "Door", ""}}, {{"004/012", "Granted"}}));
  // A fatal check, since the loop below indexes 250 blocks.
  ASSERT_EQ(blocks.size(), 250u);
  for (int i = 0; i < 250; ++i) {
    ASSERT_EQ(blocks[i].Alarms.size(), 1u);
    EXPECT_FALSE(blocks[i].Err);
    EXPECT_EQ(blocks[i].Alarms[0]->Timestamp, 1000 + i);
    EXPECT_EQ(blocks[i].LastTimestamp, 1000 + i);
  }
  auto pages = RequestsEndingWith(sim_, "/logged_events");
  ASSERT_EQ(pages.size(), 3u);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    EXPECT_EQ(ParamNames(pages[p]), (std::vector<std::string>{"version", "filter", "order_by",
                                                              "page_size", "page_number"}));
    // Page numbers start at 1, so index 0 must have asked for page 1.
    EXPECT_EQ(pages[p].Query("page_number"), std::to_string(p + 1));
    EXPECT_EQ(pages[p].Query("page_size"), "100");
    EXPECT_EQ(pages[p].Query("order_by"), "timestamp");
    EXPECT_EQ(pages[p].Header("Session-Token"), session_);
    EXPECT_EQ(pages[p].Header("Application-Id"), "app-1");
  }
  auto stat = api_->GetStat();
  // Events are counted as they are read, before the filter: 250 delivered plus 1 dropped gives
  // 251.
  EXPECT_EQ(stat.GotEvents, 251);
  EXPECT_EQ(stat.FilteredEvents, 1);
}

// An empty log is no error: the queue closes without a single block, not even an error block.
TEST_F(LoggedEventsTest, EmptyLogIsOneRequestAndAClosedQueue) {
  auto blocks = ReadAll(Fetch({}, {}));
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(RequestsEndingWith(sim_, "/logged_events").size(), 1u);
}

TEST_F(LoggedEventsTest, FilterTextAndItsEscaping) {
  // The bounds 0 and 60 are seconds since 1970, so the filter must run from 00:00:00 to 00:01:00
  // on the first day, both ends included.
  ReadAll(Fetch({}, {}, 0, 60));
  auto pages = RequestsEndingWith(sim_, "/logged_events");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].Query("filter"),
            "timestamp >= \"1970-01-01T00:00:00+00:00\" AND timestamp <= "
            "\"1970-01-01T00:01:00+00:00\"");
  // The raw query is checked as well as the decoded one. A space is sent as `+`, so the plus sign
  // of the `+00:00` offset has to go out as `%2B`; sent bare, it would be decoded as a space.
  EXPECT_NE(
      pages[0].query.find("filter=timestamp+%3E%3D+%221970-01-01T00%3A00%3A00%2B00%3A00%22+AND+"
                          "timestamp+%3C%3D+%221970-01-01T00%3A01%3A00%2B00%3A00%22&"),
      std::string::npos)
      << pages[0].query;
  // The simulator's own reading of the filter gives back the two numbers passed in.
  EXPECT_EQ(sim_.event_log().LastWindow(), std::make_pair(std::int64_t{0}, std::int64_t{60}));
}

// Members are taken in the order of the text, so the same member counts or is lost depending on
// whether it stands before or after an unreadable one.
TEST_F(LoggedEventsTest, MemberWalkInTextOrder) {
  // `text` is the logged item; the other fields are what the alarm read from it must hold.
  struct Case {
    const char* text;
    const char* sourceid;
    const char* typeid_;
    std::int64_t timestamp;
    types::ParamMap params;
  };
  // In the first case 10:00 at +02:00 is 08:00 UTC, thus `kJune7`. Its parameters keep texts,
  // whole numbers and booleans; the fraction 12.5, the null and the nested object are left out,
  // and so are the device, subdevice, subtype and time members. The note keeps its escapes just as
  // written. In the fourth case the unreadable event type still leaves the parameter "0", but
  // `controller_id` after it is not reached. The last item is no object at all and gives an alarm
  // of zeros.
  const Case cases[] = {
      {R"({"controller_id":5,"device_id":"2","subdevice_id":0,"event_type":19,"event_subtype":0,)"
       R"("timestamp":"2019-06-07T10:00:00+02:00","note":"a\"b\u00e9","n":12,"f":12.5,"b":true,"z":null,"o":{"k":1}})",
       "005/002/000",
       "019/000",
       kJune7,
       {{"controller_id", "5"},
        {"event_type", "19"},
        {"note", R"(a\"b\u00e9)"},
        {"n", "12"},
        {"b", "true"}}},
      {R"({"timestamp":"2019-06-07T08:00:00Z","controller_id":"5","device_id":2,"subdevice_id":0,"event_type":19,"event_subtype":0})",
       "005/002/000",
       "019/000",
       kJune7,
       {{"controller_id", "5"}, {"event_type", "19"}}},
      // The walk ends at the first unreadable id; what came before stands.
      {R"({"controller_id":5,"device_id":2.5,"subdevice_id":7,"event_type":19,"note":"x"})",
       "005/000/000",
       "000/000",
       0,
       {{"controller_id", "5"}}},
      {R"({"note":"kept","event_type":"x","controller_id":5})",
       "000/000/000",
       "000/000",
       0,
       {{"note", "kept"}, {"event_type", "0"}}},
      {R"({"controller_id":5,"timestamp":"yesterday","device_id":2})",
       "005/000/000",
       "000/000",
       0,
       {{"controller_id", "5"}}},
      {R"(42)", "000/000/000", "000/000", 0, {}},
  };
  // These rising times belong to the simulator's log and fix the order of the items, whatever
  // timestamp the text itself holds or lacks.
  std::int64_t t = 100;
  for (const Case& c : cases) sim_.event_log().AddEvent(c.text, t++);
  // The filter must name the partly read ids too. An item whose walk stops early has zeros in the
  // remaining places, such as 005/000/000 with type 000/000, and would otherwise be dropped before
  // it could be checked.
  auto blocks = ReadAll(
      Fetch(Objs({"005/002/000", "005/000/000", "000/000/000"}), Typs({"019/000", "000/000"})));
  ASSERT_EQ(blocks.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    ASSERT_EQ(blocks[i].Alarms.size(), 1u);
    const types::LnlAlarm& a = *blocks[i].Alarms[0];
    EXPECT_EQ(a.Sourceid, cases[i].sourceid);
    EXPECT_EQ(a.Typeid, cases[i].typeid_);
    EXPECT_EQ(a.Timestamp, cases[i].timestamp);
    // The id is built from the values as read, so a walk that ended early gives an id with zeros
    // in it.
    EXPECT_EQ(a.InternalID, types::MakeInternalID(a.Sourceid, a.Typeid, a.Timestamp));
    EXPECT_EQ(*a.Parameters, cases[i].params);
  }
  // The page's last time carries over events whose time is unreadable.
  EXPECT_EQ(blocks[2].LastTimestamp, kJune7);
}

// The same event can come from the log and from the live bridge; equal internal ids are what lets
// the two copies be recognised as one.
TEST_F(LoggedEventsTest, LoggedAndLiveCopiesShareTheInternalId) {
  sim_.event_log().AddEvent(sim::EventLogSim::Event(5, 2, 0, 19, 0, kJune7), kJune7);
  auto blocks = ReadAll(Fetch(Objs({"005/002/000"}), Typs({"019/000"})));
  ASSERT_EQ(blocks.size(), 1u);
  oaapi::eventbridge::MessageReader reader;
  // The live time is in milliseconds and ends in 999 on purpose: it must be cut to 1559894400.
  // Rounding would give 1559894401 and a different id.
  auto live = reader.ReadValue(
      R"({"controller_id":5,"device_id":2,"subdevice_id":0,"event_type":19,"event_subtype":0,"timestamp":1559894400999})");
  ASSERT_TRUE(live);
  EXPECT_EQ(oaapi::MapToAlarm(*live->AsObject()).InternalID, blocks[0].Alarms[0]->InternalID);
  // The parts are joined without a separator: "005/002/000", then "019/000", then "1559894400".
  EXPECT_EQ(blocks[0].Alarms[0]->InternalID, "005/002/000019/0001559894400");
}

// A failed page puts one last block in the queue, with an error and no alarms, and then the queue
// closes.
TEST_F(LoggedEventsTest, ErrorsEndTheQueueWithOneErrorBlock) {
  struct Case {
    const char* name;
    sim::HttpResponse page1;
    std::string error;  // empty: any reader error
    // Blocks that must arrive before the error block.
    std::size_t alarms_before;
  };
  // A page that parses but has no `total_items` still delivers its item, which is why that case
  // expects one alarm before the error. The item's ids match the filter used below; otherwise it
  // would be dropped and the count would be 0.
  const std::vector<Case> cases = {
      {"401", Reply(401, "no session"), "logged_events request failer [Code: 401] no session", 0},
      {"item_list missing", Reply(200, R"({"total_items":1})"), "", 0},
      {"item_list not an array", Reply(200, R"({"total_items":1,"item_list":{}})"), "", 0},
      {"not JSON", Reply(200, "<html>"), "", 0},
      {"total_items missing",
       Reply(
           200,
           R"({"item_list":[{"controller_id":1,"device_id":2,"subdevice_id":0,"event_type":4,"event_subtype":12}]})"),
       "", 1},
      {"total_items a text", Reply(200, R"({"item_list":[],"total_items":"3"})"), "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Replaces the reply for page 1, so each case meets its own broken page on the same simulator.
    sim_.event_log().SetPageReply(1, tc.page1);
    auto blocks = ReadAll(Fetch(Objs({"001/002/000"}), Typs({"004/012"})));
    // Fatal, because `blocks.back()` below needs at least one block.
    ASSERT_EQ(blocks.size(), tc.alarms_before + 1);
    for (std::size_t i = 0; i < tc.alarms_before; ++i) EXPECT_FALSE(blocks[i].Err);
    const auto& last = blocks.back();
    ASSERT_TRUE(last.Err);
    EXPECT_TRUE(last.Alarms.empty());
    if (!tc.error.empty()) {
      EXPECT_EQ(last.Err->message(), tc.error);
    }
    EXPECT_FALSE(last.Err->message().empty());
  }
}

TEST_F(LoggedEventsTest, ReaderThatStopsEarlyEndsTheFetchTask) {
  for (int i = 0; i < 250; ++i) {
    sim_.event_log().AddEvent(sim::EventLogSim::Event(1, 2, 0, 4, 12, 1000 + i), 1000 + i);
  }
  // Taken before the fetch starts, so that the task's own thread shows up as the difference.
  const int baseline = ThreadCount();
  {
    auto q = Fetch(Objs({"001/002/000"}), Typs({"004/012"}));
    auto first = q->Receive({}, oaapi::AlarmQueue::Clock::now() + 5s);
    ASSERT_TRUE(first);
    EXPECT_GE(ThreadCount(), baseline + 1);  // the fetch task waits on the hand-over
  }                                          // the reader lets go of the queue
  // The thread ends some time after the queue is released, so the count is polled. Back at the
  // baseline means that the task is gone and not still blocked on its second event.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == baseline; }, 5s));
  // Only one event was taken, fewer than the 50 that trigger the next page, so page 2 was never
  // asked for.
  EXPECT_EQ(RequestsEndingWith(sim_, "/logged_events").size(), 1u);

  // A reader that closes the queue stops the task as well.
  auto q = Fetch(Objs({"001/002/000"}), Typs({"004/012"}));
  ASSERT_TRUE(q->Receive({}, oaapi::AlarmQueue::Clock::now() + 5s));
  // `q` stays in scope until the test ends, so here it must be the close itself, not the release
  // of the queue, that stops the task.
  q->Close();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == baseline; }, 5s));
}

// The next page is asked for once the reader has taken half of a page, not
// only when it reaches the page's end: it is then on its way while the
// reader works through the rest. The pages and their order stay as they were.
TEST_F(LoggedEventsTest, NextPageIsAskedForAtHalfAPage) {
  for (int i = 0; i < 250; ++i) {
    sim_.event_log().AddEvent(sim::EventLogSim::Event(1, 2, 0, 4, 12, 1000 + i), 1000 + i);
  }
  auto q = Fetch(Objs({"001/002/000"}), Typs({"004/012"}));
  std::vector<std::int64_t> times;
  // Gives false at the end of the queue, on the 5 s limit and for an error block, which holds no
  // alarms. The checks after the loop tell these endings apart.
  auto take = [&] {
    auto block = q->Receive({}, oaapi::AlarmQueue::Clock::now() + 5s);
    if (!block || block->Alarms.size() != 1) return false;
    times.push_back(block->Alarms[0]->Timestamp);
    return true;
  };
  // The task waits on the hand-over of the 50th event: nothing asked yet.
  for (int i = 0; i < 49; ++i) ASSERT_TRUE(take());
  EXPECT_EQ(RequestsEndingWith(sim_, "/logged_events").size(), 1u);
  ASSERT_TRUE(take());  // the 50th taken: the second half begins
  // The request is made by the fetch task on its own thread, so it may come shortly after the 50th
  // `Receive` returns.
  EXPECT_TRUE(WaitUntil([&] { return RequestsEndingWith(sim_, "/logged_events").size() == 2; }));
  while (take()) {
  }
  EXPECT_TRUE(q->Closed());
  ASSERT_EQ(times.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(times[i], 1000 + i);
  const auto requests = RequestsEndingWith(sim_, "/logged_events");
  // 250 events fill two pages and half of a third; asking early must neither repeat a page nor ask
  // for a fourth.
  ASSERT_EQ(requests.size(), 3u);
  for (int page = 1; page <= 3; ++page) {
    EXPECT_EQ(requests[page - 1].Query("page_number"), std::to_string(page));
  }
}

// The refusal comes from the call itself, so no queue is handed out that a reader could wait on.
TEST_F(LoggedEventsTest, DestroyedClientRefusesToFetch) {
  api_->Destroy();
  auto q = api_->FetchEvents({}, {}, 0, 1);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "OAApi is destroyed");
}

// `GetEvents` works from the state store alone: the client's URL has no simulator behind it.
// Without a store the call fails instead of giving an empty block.
TEST(GetEventsTest, SavedAlarmsBecomeOneBlock) {
  auto api =
      oaapi::NewOAApi("1.0", "", "https://127.0.0.1:1", true, oaapi::QuietLogger(), nullptr, 0);
  ASSERT_TRUE(api);
  auto none = (*api)->GetEvents({}, {}, 0, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "StateDB is nil");

  const TempDir dir;
  {
    auto db = state::NewStateDB(dir.path() + "/state");
    ASSERT_TRUE(db) << db.error().message();
    // Stored as "id-b" first and "id-a" second, so that the order checked below can only come from
    // the keys and not from the order of writing.
    ASSERT_TRUE((*db)->PutLnlAlarm("id-b", {{"controller_id", 5},
                                            {"device_id", 2},
                                            {"subdevice_id", 0},
                                            {"event_type", 19},
                                            {"event_subtype", 0},
                                            {"timestamp", 5000},
                                            {"must_acknowledge", true}}));
    ASSERT_TRUE((*db)->PutLnlAlarm("id-a", {{"controller_id", 1}, {"timestamp", 9000}}));
    auto with_db =
        oaapi::NewOAApi("1.0", "", "https://127.0.0.1:1", true, oaapi::QuietLogger(), *db, 0);
    ASSERT_TRUE(with_db);
    // Keeps whatever `GetEvents` prints out of the test's output; the captured text is thrown
    // away.
    testing::internal::CaptureStdout();
    auto block = (*with_db)->GetEvents({}, {}, 0, 0);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(block) << block.error().message();
    ASSERT_EQ(block->Alarms.size(), 2u);
    EXPECT_EQ(block->Alarms[0]->InternalID, "id-a");  // the store's key order
    // Saved times are in milliseconds, so 9000 becomes 9.
    EXPECT_EQ(block->Alarms[0]->Timestamp, 9);
    EXPECT_EQ(block->Alarms[1]->InternalID, "id-b");
    EXPECT_EQ(block->Alarms[1]->Sourceid, "005/002/000");
    // Parameters are texts, so the stored boolean comes back as "true".
    EXPECT_EQ((*block->Alarms[1]->Parameters)["must_acknowledge"], "true");
    // The alarm with time 9 comes first and the one with 5 last, so this is not simply the time of
    // the last alarm in the block.
    EXPECT_EQ(block->LastTimestamp, 9);
    EXPECT_FALSE(block->Err);
  }
}

// A page with one malformed item (here the comma between two members of
// the second item left out) is the page's error: one error block, and
// nothing of the broken page is read or delivered.
TEST_F(LoggedEventsTest, MalformedItemIsThePagesError) {
  for (int i = 0; i < 3; ++i) {
    sim_.event_log().AddEvent(sim::EventLogSim::Event(1, 2, 0, 4, 12, 1000 + i), 1000 + i);
  }
  // Counted from 0, so the first item, which is well formed, stands before the broken one and must
  // still not be delivered.
  sim_.event_log().SetMalformedItem(1);
  auto blocks = ReadAll(Fetch(Objs({"001/002/000"}), Typs({"004/012"})));
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_TRUE(blocks[0].Err);
  EXPECT_TRUE(blocks[0].Alarms.empty());
  EXPECT_NE(blocks[0].Err->message().find("parse error"), std::string::npos)
      << blocks[0].Err->message();
  EXPECT_EQ(RequestsEndingWith(sim_, "/logged_events").size(), 1u);
  // The first item isn't counted either: the page is refused as a whole before its events are
  // taken.
  EXPECT_EQ(api_->GetStat().GotEvents, 0);
}

// The page reader on its own: every kind of broken page gives an error and
// no items, whatever item the fault is in.
TEST(LoggedPageTest, BrokenPagesGiveTheirErrorAndNoItems) {
  const std::string item =
      R"({"controller_id":1,"device_id":2,"timestamp":"2019-06-07T08:00:00Z"})";
  // The brackets are balanced, so the depth is the only thing wrong with the page that holds them.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    std::string page;
  };
  // The fault sits at the start, in the middle or after the end of the page, so a reader that
  // hands out items as it goes would fail here. The text with a leading NUL is built with its
  // length, 3, because a plain C string would end at the NUL and leave a valid page.
  const Case cases[] = {
      {"comma left out in the first item",
       R"({"total_items":2,"item_list":[{"controller_id":1 "device_id":2},)" + item + "]}"},
      {"comma left out in the last item",
       R"({"total_items":2,"item_list":[)" + item + R"(,{"controller_id":1 "device_id":2}]})"},
      {"comma left out between items", R"({"total_items":2,"item_list":[)" + item + item + "]}"},
      {"colon left out", R"({"total_items":1,"item_list":[{"controller_id" 1}]})"},
      {"object not closed", R"({"total_items":1,"item_list":[{"controller_id":1)"},
      {"page cut short", R"({"total_items":1,"item_list":[)" + item},
      {"brackets crossed", R"({"total_items":1,"item_list":[{"a":[1}]]})"},
      {"text after the page", R"({"total_items":0,"item_list":[]} x)"},
      {"NUL byte and text after the page",
       R"({"total_items":0,"item_list":[]})" + std::string("\0 x", 3)},
      {"NUL byte inside a text",
       R"({"total_items":0,"item_list":[],"x":"a)" + std::string(1, '\0') + R"(b"})"},
      {"nested too deep", R"({"total_items":1,"item_list":[{"x":)" + deep + "}]}"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oaapi::LoggedPage page = oaapi::ReadLoggedPage(c.page);
    ASSERT_TRUE(page.error);
    EXPECT_FALSE(page.error->message().empty());
    EXPECT_TRUE(page.items.empty());
  }
  // The message is checked exactly to show that the depth limit stopped the reader, and not some
  // other error in the page.
  EXPECT_EQ(oaapi::ReadLoggedPage(R"({"total_items":1,"item_list":[{"x":)" + deep + "}]}")
                .error->message(),
            "nested deeper than 128 levels");
}

TEST(LoggedPageTest, WellFormedPageGivesItemsTotalAndLastTimes) {
  // `total_items` stands after the list here, so the total must be found wherever it is in the
  // page.
  oaapi::LoggedPage page = oaapi::ReadLoggedPage(
      R"({"item_list":[{"controller_id":1,"timestamp":"2019-06-07T08:00:00Z"},)"
      R"({"device_id":2.5,"controller_id":9},{"timestamp":"2019-06-07T08:00:01Z"}],"total_items":3})");
  EXPECT_FALSE(page.error);
  EXPECT_EQ(page.total, 3);
  ASSERT_EQ(page.items.size(), 3u);
  EXPECT_EQ(page.items[0].alarm.Sourceid, "001/000/000");
  EXPECT_EQ(page.items[1].alarm.Sourceid, "000/000/000");  // the walk ended at 2.5
  // The second item has no time of its own and takes over the one of the item before it.
  EXPECT_EQ(page.items[1].page_last_time, kJune7);
  EXPECT_EQ(page.items[2].page_last_time, kJune7 + 1);
}

// RFC 3339 allows a fraction of any length; .NET writes seven digits.
TEST(Rfc3339Test, FractionsOfAnyLength) {
  struct Case {
    const char* text;
    // Empty means that the text must be refused, which a plain number couldn't tell apart from a
    // valid time such as 0.
    std::optional<std::int64_t> want;
  };
  // Fractions are cut, not rounded: 08:00:59.9999999 stays at 59 seconds. The offset is then taken
  // away, so -00:30 adds 1800 seconds and +14:00 at the epoch gives -50400. Small `t` and `z` are
  // accepted. Refused are a missing zone, an offset without minutes, a point without digits,
  // single-digit months, hour 24 and 29 February in 2019, which is no leap year.
  const Case cases[] = {
      {"2019-06-07T08:00:00Z", kJune7},
      {"2019-06-07T08:00:00.5Z", kJune7},
      {"2019-06-07T08:00:00.123456Z", kJune7},
      {"2019-06-07T08:00:00.1234567Z", kJune7},
      {"2019-06-07T08:00:00.9999999+00:00", kJune7},
      {"2019-06-07T10:00:00.123456789+02:00", kJune7},
      {"2019-06-07T08:00:00.12345678901234567890Z", kJune7},
      {"2019-06-07T08:00:59.9999999-00:30", kJune7 + 59 + 1800},
      {"2019-06-07t08:00:00.25z", kJune7},
      {"2019-06-07T08:00:60Z", kJune7 + 60},  // a leap second
      {"1970-01-01T00:00:00+14:00", -14 * 3600},
      {"2019-06-07T08:00:00.1234567", std::nullopt},
      {"2019-06-07T08:=0:00.1234567+00:00", std::nullopt},  // found by fuzzing
      {"2019-02-29T08:00:00Z", std::nullopt},
      {"2019-06-07T24:00:00Z", std::nullopt},
      {"2019-06-07T08:00:00+02", std::nullopt},
      {"2019-06-07T08:00:00.Z", std::nullopt},
      {"2019-6-7T08:00:00Z", std::nullopt},
      {"2019-06-07T08:00:00.1234567x", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(oaapi::ParseRfc3339(c.text), c.want);
  }
}

// A logged event with a seven- or nine-digit fraction keeps its time, so its
// internal id is that of the live copy, and the members after the time are
// still read.
TEST_F(LoggedEventsTest, LongFractionsKeepTheLiveInternalId) {
  // The description stands after the time on purpose: a time that couldn't be read would end the
  // walk and lose it.
  sim_.event_log().AddEvent(
      R"({"controller_id":5,"device_id":2,"subdevice_id":0,"event_type":19,"event_subtype":0,)"
      R"("timestamp":"2019-06-07T08:00:00.1234567+00:00","description":"after"})",
      kJune7);
  // Here the time comes first, so all the ids depend on its being read. 10:00:01 at +02:00 is
  // `kJune7 + 1`.
  sim_.event_log().AddEvent(
      R"({"timestamp":"2019-06-07T10:00:01.123456789+02:00","controller_id":5,"device_id":2,)"
      R"("subdevice_id":0,"event_type":19,"event_subtype":0})",
      kJune7 + 1);
  auto blocks = ReadAll(Fetch(Objs({"005/002/000"}), Typs({"019/000"})));
  ASSERT_EQ(blocks.size(), 2u);
  oaapi::eventbridge::MessageReader reader;
  for (std::int64_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto live = reader.ReadValue(
        HubEvent(5, 2, 0, 19, 0, std::chrono::milliseconds((kJune7 + i) * 1000 + 123)).dump());
    ASSERT_TRUE(live);
    ASSERT_EQ(blocks[i].Alarms.size(), 1u);
    const types::LnlAlarm& logged = *blocks[i].Alarms[0];
    EXPECT_EQ(logged.Timestamp, kJune7 + i);
    EXPECT_EQ(blocks[i].LastTimestamp, kJune7 + i);
    EXPECT_EQ(logged.InternalID, oaapi::MapToAlarm(*live->AsObject()).InternalID);
  }
  EXPECT_EQ((*blocks[0].Alarms[0]->Parameters)["description"], "after");
}

// Destroy ends a fetch in flight: the page request waiting for a slow
// server is cancelled and the fetch task is joined, so the queue is closed
// by the time Destroy returns.
TEST_F(LoggedEventsTest, DestroyEndsAFetchInFlight) {
  // Uses its own client, since the fixture's has the short time-outs, which could end the request
  // before `Destroy` does.
  oaapi::Timings t = ShortOAApiTimings();
  t.http_timeout = 60s;  // only Destroy can end the request early
  auto api = oaapi::NewOAApi("1.0", session_, sim_.BaseUrl(), true, oaapi::QuietLogger(), nullptr,
                             0, "app-1", t);
  ASSERT_TRUE(api);
  sim::HttpResponse slow = Reply(200, R"({"total_items":0,"item_list":[]})");
  slow.delay = 30s;
  sim_.event_log().SetPageReply(1, slow);
  auto queue = (*api)->FetchEvents({}, {}, 0, 60);
  ASSERT_TRUE(queue);
  // Without this wait `Destroy` could run before the request is sent, and the cancelling of a
  // request in flight would not be tested.
  ASSERT_TRUE(WaitUntil([&] { return !RequestsEndingWith(sim_, "/logged_events").empty(); }, 5s));
  const auto before = std::chrono::steady_clock::now();
  (*api)->Destroy();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);  // not the page's 30 s
  // Checked at once, without polling, because `Destroy` must not return before the task has
  // finished.
  EXPECT_TRUE((*queue)->Closed());
  // At most the error of the cancelled request, and then the end.
  while (auto block = (*queue)->Receive({}, oaapi::AlarmQueue::Clock::now() + 5s)) {
    ASSERT_TRUE(block->Err);
    EXPECT_NE(block->Err->message().find("request cancelled"), std::string::npos);
  }
  EXPECT_EQ((*api)->FetchEvents({}, {}, 0, 60).error().message(), "OAApi is destroyed");
}

TEST(AlarmTextTest, DefaultTextForm) {
  types::LnlAlarm a;
  a.InternalID = "005/002/000019/0001000000000";
  a.Typeid = "019/000";
  a.Sourceid = "005/002/000";
  a.Timestamp = 1000000000;
  (*a.Parameters)["event_type"] = "19";
  (*a.Parameters)["controller_id"] = "5";
  EXPECT_EQ(oaapi::AlarmText(a),
            "&{005/002/000019/0001000000000 019/000  005/002/000  "
            "map[controller_id:5 event_type:19] 1000000000}");
}

}  // namespace
