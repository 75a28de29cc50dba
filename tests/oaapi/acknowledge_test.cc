// The alarm acknowledgement call as the simulated OnGuard receives it.
#include <gtest/gtest.h>

#include "rest_fixture.h"

namespace oaapi_test {
namespace {

oaapi::AcknowledgeEvent Ack(std::int64_t status, std::string notes) {
  oaapi::AcknowledgeEvent e;
  e.CurrentAckStatus = 0;
  e.SerialNumber = 77;
  e.AlarmTime = "2024-03-01T10:20:30+00:00";
  e.PanelID = 3;
  e.AlarmID = -12;
  e.AckStatus = status;
  e.AckNotes = std::move(notes);
  return e;
}

TEST_F(RestTest, AcknowledgeBodyForms) {
  auto api = LoggedIn("2.5");
  api->InitAppid();

  auto reply = api->GenerateAcknowledge(Ack(1, "not sent"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, R"({"out_parameter_value_map":{"SimultaneousAckStatus":1}})");
  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/access/onguard/openaccess/execute_method?version=2.5");
  EXPECT_EQ(reqs[0].Header("Application-Id"), kAppId);
  EXPECT_EQ(reqs[0].Header("Session-Token"), api->SessionID());
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(reqs[0].body, R"({"in_parameter_value_map":{"AckStatus":1,"AlarmID":-12,)"
                          R"("AlarmTime":"2024-03-01T10:20:30+00:00","CurrentAckStatus":0,)"
                          R"("PanelID":3,"SerialNumber":77},"method_name":"AcknowledgeAlarm",)"
                          R"("property_value_map":{},"type_name":"Lnl_IncomingEvent"})");

  // Any other status carries the notes, an empty note included; a note may
  // hold any character and changes nothing else.
  const std::string tricky = "say \"hi\"\\\n\t},\"AckStatus\":9 <&> \xc3\xa9";
  for (const std::string& notes : {std::string(), tricky}) {
    ASSERT_TRUE(api->GenerateAcknowledge(Ack(2, notes)));
    auto body = Body(sim_.Requests().back());
    auto params = body["in_parameter_value_map"];
    EXPECT_EQ(params.size(), 7u);
    EXPECT_EQ(params["AckNotes"], notes);
    EXPECT_EQ(params["AckStatus"], 2);
    EXPECT_EQ(params["SerialNumber"], 77);
  }
  EXPECT_EQ(sim_.Requests().back().body.find('\n'), std::string::npos);

  // A long note goes out at once, without waiting for a 100-continue.
  const std::string long_note(8000, 'n');
  ASSERT_TRUE(api->GenerateAcknowledge(Ack(2, long_note)));
  EXPECT_FALSE(sim_.Requests().back().HasHeader("Expect"));
  EXPECT_EQ(Body(sim_.Requests().back())["in_parameter_value_map"]["AckNotes"], long_note);
  EXPECT_EQ(LogMessages(),
            (std::vector<std::string>{"Logged in ok", "Acknowledged event, serial_number: 77",
                                      "Acknowledged event, serial_number: 77",
                                      "Acknowledged event, serial_number: 77",
                                      "Acknowledged event, serial_number: 77"}));
}

TEST_F(RestTest, AcknowledgeReplies) {
  auto api = LoggedIn();
  api->InitAppid();
  sim_.SetExecuteMethodReply(200, "");
  auto reply = api->GenerateAcknowledge(Ack(1, ""));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "");  // any 200 body is a success; the caller judges it
  sim_.SetExecuteMethodReply(200, "not json at all");
  reply = api->GenerateAcknowledge(Ack(1, ""));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "not json at all");

  log_.str("");
  sim_.EndAllSessions();  // the session is no longer accepted: 401
  reply = api->GenerateAcknowledge(Ack(2, "x"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(),
            R"(Reuqest error: [Code 401]. {"error":{"code":"openaccess.general.invalidsession",)"
            R"("message":"The session is not valid."}})");
  EXPECT_TRUE(LogMessages().empty());
  // A session that is gone is no refusal of this one acknowledgement.
  EXPECT_TRUE(reply.error().Is(base::ErrorKind::kPlain));

  sim_.AddFault(Fault("POST", "/execute_method", Dropped()));
  reply = api->GenerateAcknowledge(Ack(2, "x"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message().find("Reuqest"), std::string::npos);
  EXPECT_TRUE(reply.error().Is(base::ErrorKind::kPlain));
}

// OnGuard refusing the acknowledgement (a 4xx but 401) is told apart from
// a broken connection by its kind; the text is the same.
TEST_F(RestTest, AcknowledgeRefusalsHaveTheirKind) {
  auto api = LoggedIn();
  api->InitAppid();
  struct Case {
    int status;
    base::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {400, base::ErrorKind::kRefused}, {403, base::ErrorKind::kRefused},
      {404, base::ErrorKind::kRefused}, {409, base::ErrorKind::kRefused},
      {499, base::ErrorKind::kRefused}, {401, base::ErrorKind::kPlain},
      {500, base::ErrorKind::kPlain},   {503, base::ErrorKind::kPlain},
  };
  for (const Case& c : cases) {
    sim_.SetExecuteMethodReply(c.status, "no such alarm");
    auto reply = api->GenerateAcknowledge(Ack(1, ""));
    ASSERT_FALSE(reply) << c.status;
    EXPECT_EQ(reply.error().message(),
              "Reuqest error: [Code " + std::to_string(c.status) + "]. no such alarm");
    EXPECT_EQ(reply.error().kind(), c.kind) << c.status;
  }
}

}  // namespace
}  // namespace oaapi_test
