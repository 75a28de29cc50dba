// The test and get_events commands: the onguard-bridge binary run as a
// subprocess against the simulated OnGuard (hub and event log), which runs
// in this test process.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/hub_event.h"
#include "common/run_binary.h"
#include "common/temp_dir.h"
#include "onguard/onguard_sim.h"

namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;
using test_support::BinaryProcess;
using test_support::RunResult;

using test_support::HubEvent;

// The events these tests push carry no description: the parameters the
// dispatcher prints are then the ids and the acknowledgement flag alone.
const nlohmann::json kNoDescription = {{"description", nullptr}};

class EventCommands : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    sim_.AddUser("installer", "", "");
    const std::string devices = dir_.Write("devices.tsv",
                                           "ID\tNAME\tZENTHRA\n001/002/000\tFront door\tcam-1\n"
                                           "003/001/000\tBack door\tcam-2\n");
    const std::string events = dir_.Write("events.tsv",
                                          "ID\tNAME\tLEVEL\n004/012\tGranted\tINFO\n"
                                          "004/013\tDenied\tALERT\n");
    nlohmann::json conf = {
        {"Credentials", {{"Name", "installer"}, {"Directory_id", ""}}},
        {"Version", "1.0"},
        {"LnlUrl", sim_.BaseUrl()},
        {"LnlInsecure", true},
        {"ApplicationId", "app-1"},
        {"DevicesUrl", "file:" + devices},
        {"AlarmsUrl", "file:" + events},
    };
    conf_ = "file:" + dir_.Write("conf.json", conf.dump());
  }
  void TearDown() override { sim_.Stop(); }

  // Starts the binary with the configuration and `cmd`.
  BinaryProcess Start(const std::string& cmd) {
    return BinaryProcess({"-conf", conf_, "-cmd", cmd});
  }

  std::string Loading() const { return "Loading Config from '" + conf_ + "'"; }

  sim::OnGuardSim sim_;
  TempDir dir_;
  std::string conf_;
};

TEST_F(EventCommands, TestCountsFiveMappedEvents) {
  BinaryProcess proc = Start("test");
  ASSERT_TRUE(proc.started());
  sim::EventBridgeSim& hub = sim_.bridge();
  ASSERT_TRUE(hub.WaitForInvocations("CreateSubscription", 1, 20s));
  // Unmapped device, unmapped type and a bus message count nothing.
  // (Events of one message keep their order; those of different messages
  // need not.)
  hub.PushHubMessage("OnConnectionToMessageBusEstablished", nlohmann::json::array());
  hub.PushEvents({HubEvent(9, 9, 9, 4, 12, 1000ms, kNoDescription),
                  HubEvent(1, 2, 0, 9, 9, 1000ms, kNoDescription),
                  HubEvent(1, 2, 0, 4, 12, 1000ms, kNoDescription),
                  HubEvent(3, 1, 0, 4, 13, 2000ms, kNoDescription),
                  HubEvent(1, 2, 0, 4, 13, 3000ms, kNoDescription),
                  HubEvent(3, 1, 0, 4, 12, 4000ms, kNoDescription),
                  HubEvent(1, 2, 0, 4, 12, 5000ms, kNoDescription),
                  HubEvent(1, 2, 0, 4, 12, 6000ms, kNoDescription)});
  const RunResult r = proc.Wait();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.messages,
            (Lines{Loading(), "Listening 5 events from configured devices",
                   "Got event Granted on device Front door", "Got event Denied on device Back door",
                   "Got event Denied on device Front door", "Got event Granted on device Back door",
                   "Got event Granted on device Front door"}));
  // The dispatcher printed each accepted event's parameters.
  EXPECT_NE(r.out.find(R"({"controller_id":"1","event_type":"4","must_acknowledge":"false"})"),
            std::string::npos)
      << r.out;
  auto create = hub.Invocations()[0];
  EXPECT_EQ(create.A[0]["ApplicationId"], "app-1");
  EXPECT_EQ(create.A[1]["Is_durable"], false);
}

TEST_F(EventCommands, TestFailsWhenTheQueueEndsBeforeFiveEvents) {
  BinaryProcess proc = Start("test");
  ASSERT_TRUE(proc.started());
  sim::EventBridgeSim& hub = sim_.bridge();
  ASSERT_TRUE(hub.WaitForInvocations("CreateSubscription", 1, 20s));
  ASSERT_TRUE(hub.WaitFor([&] { return hub.SocketOpen(); }));
  hub.PushEvents({HubEvent(1, 2, 0, 4, 12, 1000ms, kNoDescription)});
  // The event has reached the command before the hub's error does.
  ASSERT_TRUE(proc.WaitForErr("Got event Granted on device Front door")) << proc.Err();
  hub.PushRaw(R"({"I":"1","E":"The subscription was removed"})");
  const RunResult r = proc.Wait();
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(r.messages.empty());
  EXPECT_EQ(r.messages.back(), "The subscription was removed");
}

TEST_F(EventCommands, TestFailsOnAWrongLogIn) {
  sim_.AddUser("installer", "other", "");
  const RunResult r = Start("test").Wait();
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[1].rfind("Reuqest error: [Code 401].", 0), 0u) << r.messages[1];
}

TEST_F(EventCommands, GetEventsPrintsTheWholeLog) {
  sim_.SetInstances("Lnl_Reader", {sim::OnGuardSim::Reader(1, 2, "Front door")});
  sim_.SetInstances("Lnl_EventSubtypeDefinition",
                    {sim::OnGuardSim::EventSubtype(4, 12, "Granted")});
  sim_.event_log().AddEvent(sim::EventLogSim::Event(1, 2, 0, 4, 12, 1000), 1000);
  sim_.event_log().AddEvent(sim::EventLogSim::Event(9, 9, 9, 4, 12, 1001), 1001);  // no such device
  sim_.event_log().AddEvent(sim::EventLogSim::Event(1, 2, 0, 4, 12, 1002, "Door"), 1002);
  const RunResult r = Start("get_events").Wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.messages,
            (Lines{Loading(), "Getting devices", "Getting event types", "Getting events",
                   "&{001/002/000004/0121000 004/012  001/002/000  map[controller_id:1 "
                   "description:Access Granted event_type:4 serial_number:1000] 1000}",
                   "Got 1 Evts",
                   "&{001/002/000004/0121002 004/012  001/002/000  map[controller_id:1 "
                   "description:Door event_type:4 serial_number:1002] 1002}",
                   "Got 1 Evts"}));
  auto pages = sim_.Requests();
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(sim_.event_log().LastWindow()->first, 0);
}

// A page with a malformed item (a comma left out between two members) ends
// the log with an error block, which get_events reports as "Got 0 Evts";
// the program ends normally.
TEST_F(EventCommands, GetEventsOnAPageWithAMalformedItem) {
  sim_.SetInstances("Lnl_Reader", {sim::OnGuardSim::Reader(1, 2, "Front door")});
  sim_.SetInstances("Lnl_EventSubtypeDefinition",
                    {sim::OnGuardSim::EventSubtype(4, 12, "Granted")});
  for (int i = 0; i < 3; ++i) {
    sim_.event_log().AddEvent(sim::EventLogSim::Event(1, 2, 0, 4, 12, 1000 + i), 1000 + i);
  }
  sim_.event_log().SetMalformedItem(1);
  const RunResult r = Start("get_events").Wait();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.messages, (Lines{Loading(), "Getting devices", "Getting event types",
                               "Getting events", "Got 0 Evts"}));
}

TEST_F(EventCommands, GetEventsOnAnEmptyLog) {
  const RunResult r = Start("get_events").Wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.messages,
            (Lines{Loading(), "Getting devices", "Getting event types", "Getting events"}));
}

}  // namespace
