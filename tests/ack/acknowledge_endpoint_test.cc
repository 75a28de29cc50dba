// The acknowledge endpoint over real sockets, with the simulated OnGuard
// answering the acknowledgement calls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ack/endpoint.h"
#include "ack_test_support.h"
#include "base/log.h"
#include "oaapi/api.h"
#include "onguard/onguard_sim.h"

namespace {

using namespace std::chrono_literals;
using namespace ack_test;

// ---- Reading the body --------------------------------------------------------------

TEST(ReadAcknowledgeBodyTest, MembersAndFaults) {
  struct Case {
    std::string body;
    bool ok;
    std::int64_t serial;  // as read, also on failure
    std::string alarm_time;
    std::int64_t ack_status = 1;
    std::string notes;
    std::int64_t current = 0;
  };
  const std::vector<Case> cases = {
      {kFullBody, true, 12, "2019-05-14T08:30:00+00:00", 1, "", 1},
      {R"({})", true, 0, "", 1, "", 0},
      {R"( {"serial_number":"12","ack_status":"+4","timestamp":"-1"} )", true, 12,
       "1969-12-31T23:59:59+00:00", 1, "", 4},
      {R"({"ack_notes":"a \"b\"\n\u00e9\\"})", true, 0, "", 2, "a \"b\"\n\xc3\xa9\\", 0},
      {R"({"ack_notes":""})", true, 0, "", 2, "", 0},
      {R"({"serial_number":1,"serial_number":2})", true, 2, "", 1, "", 0},
      {R"({"serial_number":9223372036854775807})", true, 9223372036854775807, "", 1, "", 0},
      {R"({"serial_number":"-9223372036854775808"})", true, INT64_MIN, "", 1, "", 0},
      // Rejected, with what was read before the fault.
      {"", false, 0, "", 1, "", 0},
      {"[1]", false, 0, "", 1, "", 0},
      {"12", false, 0, "", 1, "", 0},
      {"null", false, 0, "", 1, "", 0},
      {R"({"serial_number":5,"other":1,"ack_status":2})", false, 5, "", 1, "", 0},
      {R"({"serial_number":5,"ack_status":1.0})", false, 5, "", 1, "", 0},
      {R"({"serial_number":5,"ack_status":1e3})", false, 5, "", 1, "", 0},
      {R"({"serial_number":5,"ack_status":true})", false, 5, "", 1, "", 0},
      {R"({"serial_number":5,"ack_status":null})", false, 5, "", 1, "", 0},
      {R"({"serial_number":5,"ack_status":"1.5"})", false, 5, "", 1, "", 0},
      {R"({"serial_number":5,"ack_status":" 1"})", false, 5, "", 1, "", 0},
      {R"({"serial_number":5,"ack_status":""})", false, 5, "", 1, "", 0},
      {R"({"serial_number":5,"ack_status":[1]})", false, 5, "", 1, "", 0},
      {R"({"serial_number":5,"ack_status":{}})", false, 5, "", 1, "", 0},
      {R"({"serial_number":9223372036854775808})", false, 0, "", 1, "", 0},
      {R"({"serial_number":5,"ack_notes":3})", false, 5, "", 1, "", 0},
      {R"({"serial_number":5,"ack_notes":null})", false, 5, "", 1, "", 0},
      {R"({"serial_number":5})"
       " x",
       false, 5, "", 1, "", 0},
      {R"({"serial_number":5,)", false, 5, "", 1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    oaapi::AcknowledgeEvent event;
    event.SerialNumber = 999;  // the reader starts afresh
    const base::Status status = ack::ReadAcknowledgeBody(c.body, event);
    EXPECT_EQ(status.has_value(), c.ok);
    EXPECT_EQ(event.SerialNumber, c.serial);
    if (!c.ok) continue;
    EXPECT_EQ(event.AlarmTime, c.alarm_time);
    EXPECT_EQ(event.AckStatus, c.ack_status);
    EXPECT_EQ(event.AckNotes, c.notes);
    EXPECT_EQ(event.CurrentAckStatus, c.current);
  }

  oaapi::AcknowledgeEvent event;
  const base::Status unknown = ack::ReadAcknowledgeBody(R"({"controller_id":3,"ack":1})", event);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Something uknown");
  EXPECT_EQ(event.PanelID, 3);
}

TEST(ReadAcknowledgeBodyTest, AlarmTimeText) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {1557822600, "2019-05-14T08:30:00+00:00"},
      {951782400, "2000-02-29T00:00:00+00:00"},
      {253402300799, "9999-12-31T23:59:59+00:00"},
      {-62135596800, "0001-01-01T00:00:00+00:00"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(ack::AlarmTimeText(seconds), text) << seconds;
  }
}

// ---- Outcomes over HTTP -----------------------------------------------------------

TEST_F(AckEndpointTest, Outcomes) {
  StartEndpoint();
  const std::string ok_answer = R"({"out_parameter_value_map":{"SimultaneousAckStatus":1}})";
  const std::string with_notes =
      R"({"serial_number":12,"ack_status":1,"controller_id":3,"event_type":7,)"
      R"("timestamp":1557822600,"ack_notes":"door \"A\" checked"})";
  const nlohmann::json base_params = {{"CurrentAckStatus", 1},
                                      {"SerialNumber", 12},
                                      {"PanelID", 3},
                                      {"AlarmID", 7},
                                      {"AlarmTime", "2019-05-14T08:30:00+00:00"},
                                      {"AckStatus", 1}};
  nlohmann::json notes_params = base_params;
  notes_params["AckStatus"] = 2;
  notes_params["AckNotes"] = "door \"A\" checked";

  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    std::string answer;  // OnGuard's reply body (status 200)
    int status;
    std::string line;     // the log line; empty: none
    nlohmann::json sent;  // the parameters OnGuard got; null: no call
  };
  const std::vector<Case> cases = {
      {"success", "POST", "/acknowledge", kFullBody, ok_answer, 200,
       "Acknowledged of event is SUCCESS, serial_number: 12", base_params},
      {"notes", "POST", "/acknowledge", with_notes, ok_answer, 200,
       "Acknowledged of event is SUCCESS, serial_number: 12", notes_params},
      {"GET like POST", "GET", "/acknowledge", kFullBody, ok_answer, 200,
       "Acknowledged of event is SUCCESS, serial_number: 12", base_params},
      {"query ignored", "PUT", "/acknowledge?from=zenthra", kFullBody, ok_answer, 200,
       "Acknowledged of event is SUCCESS, serial_number: 12", base_params},
      {"other status", "POST", "/acknowledge", kFullBody,
       R"({"x":[1],"out_parameter_value_map":{"y":"z","SimultaneousAckStatus":-3}})", 200,
       "Acknowledged of event is SUCCESS, serial_number: 12", base_params},
      {"empty body", "POST", "/acknowledge", "", ok_answer, 400,
       "Acknowledged of event is FAILED, serial_number: 0, problem with parsing input message",
       nullptr},
      {"array", "POST", "/acknowledge", "[1,2]", ok_answer, 400,
       "Acknowledged of event is FAILED, serial_number: 0, problem with parsing input message",
       nullptr},
      {"unknown member", "POST", "/acknowledge", R"({"serial_number":"44","x":1})", ok_answer, 400,
       "Acknowledged of event is FAILED, serial_number: 44, problem with parsing input message",
       nullptr},
      {"fraction", "POST", "/acknowledge", R"({"serial_number":45,"event_type":7.5})", ok_answer,
       400,
       "Acknowledged of event is FAILED, serial_number: 45, problem with parsing input message",
       nullptr},
      {"status 0", "POST", "/acknowledge", kFullBody,
       R"({"out_parameter_value_map":{"SimultaneousAckStatus":0}})", 400,
       "Acknowledged of event is FAILED, serial_number: 12, no correct data for request",
       base_params},
      {"status absent", "POST", "/acknowledge", kFullBody, R"({"out_parameter_value_map":{}})", 400,
       "Acknowledged of event is FAILED, serial_number: 12, no correct data for request",
       base_params},
      {"map absent", "POST", "/acknowledge", kFullBody, R"({"other":1})", 400,
       "Acknowledged of event is FAILED, serial_number: 12, no correct data for request",
       base_params},
      {"not json", "POST", "/acknowledge", kFullBody, "not json", 400,
       "Acknowledged of event is FAILED, serial_number: 12, problem with parsing answer: "
       "'not json'",
       base_params},
      {"empty answer", "POST", "/acknowledge", kFullBody, "", 400,
       "Acknowledged of event is FAILED, serial_number: 12, problem with parsing answer: ''",
       base_params},
      {"status text", "POST", "/acknowledge", kFullBody,
       R"({"out_parameter_value_map":{"SimultaneousAckStatus":"1"}})", 400,
       "Acknowledged of event is FAILED, serial_number: 12, problem with parsing answer: "
       R"('{"out_parameter_value_map":{"SimultaneousAckStatus":"1"}}')",
       base_params},
      {"status fraction", "POST", "/acknowledge", kFullBody,
       R"({"out_parameter_value_map":{"SimultaneousAckStatus":1.5}})", 400,
       "Acknowledged of event is FAILED, serial_number: 12, problem with parsing answer: "
       R"('{"out_parameter_value_map":{"SimultaneousAckStatus":1.5}}')",
       base_params},
      {"map not object", "POST", "/acknowledge", kFullBody, R"({"out_parameter_value_map":[]})",
       400,
       "Acknowledged of event is FAILED, serial_number: 12, problem with parsing answer: "
       R"('{"out_parameter_value_map":[]}')",
       base_params},
      {"NUL byte after the answer", "POST", "/acknowledge", kFullBody,
       ok_answer + std::string("\0x", 2), 400,
       "Acknowledged of event is FAILED, serial_number: 12, problem with parsing answer: '" +
           ok_answer + std::string("\0x", 2) + "'",
       base_params},
      {"answer array", "POST", "/acknowledge", kFullBody, "[]", 400,
       "Acknowledged of event is FAILED, serial_number: 12, problem with parsing answer: '[]'",
       base_params},
      {"slash appended", "POST", "/acknowledge/", kFullBody, ok_answer, 404, "", nullptr},
      {"other path", "GET", "/", kFullBody, ok_answer, 404, "", nullptr},
      {"case differs", "POST", "/Acknowledge", kFullBody, ok_answer, 404, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.SetExecuteMethodReply(200, c.answer);
    sim_.ClearRequests();
    const std::size_t lines_before = log_.Messages().size();
    const Client::Reply reply = Exchange(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(reply.body, "404 page not found\n");
    } else {
      EXPECT_EQ(reply.body, "");
      EXPECT_NE(reply.head.find("Content-Length: 0\r\n"), std::string::npos) << reply.head;
    }
    const std::vector<std::string> lines = log_.Messages();
    const std::vector<std::string> added(lines.begin() + static_cast<long>(lines_before),
                                         lines.end());
    if (c.line.empty()) {
      EXPECT_TRUE(added.empty());
    } else {
      EXPECT_EQ(added, std::vector<std::string>{c.line});
    }
    const std::vector<sim::HttpRequest> calls = AckCalls();
    if (c.sent.is_null()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(nlohmann::json::parse(calls[0].body)["in_parameter_value_map"], c.sent);
    }
  }
  EXPECT_TRUE(Failures().empty());
}

// One connection carries several requests; a client that waits for
// "100 Continue" gets it.
TEST_F(AckEndpointTest, KeepAliveAndContinue) {
  StartEndpoint();
  Client c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(RequestText("POST", "/acknowledge", kFullBody)));
  EXPECT_EQ(c.Read().status, 200);
  ASSERT_TRUE(c.Send(RequestText("POST", "/acknowledge/", kFullBody)));
  EXPECT_EQ(c.Read().status, 404);

  // Headers first; the body only after the interim answer.
  const std::string body = kFullBody;
  ASSERT_TRUE(
      c.Send(fmt::format("POST /acknowledge HTTP/1.1\r\nHost: b\r\nExpect: 100-continue\r\n"
                         "Content-Length: {}\r\n\r\n",
                         body.size())));
  EXPECT_EQ(c.Read().status, 100);
  ASSERT_TRUE(c.Send(body));
  EXPECT_EQ(c.Read().status, 200);

  // Two requests in one write are answered in order.
  ASSERT_TRUE(c.Send(RequestText("POST", "/acknowledge", "[]") +
                     RequestText("POST", "/acknowledge", kFullBody)));
  EXPECT_EQ(c.Read().status, 400);
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(AckCalls().size(), 3u);

  // HTTP/1.0 without keep-alive: the server closes after its reply.
  Client old(port_);
  ASSERT_TRUE(old.Send(
      fmt::format("GET /acknowledge HTTP/1.0\r\nContent-Length: {}\r\n\r\n{}", body.size(), body)));
  EXPECT_EQ(old.Read().status, 200);
  EXPECT_TRUE(old.ClosedByPeer());
}

// Bodies up to 64 KiB are read; larger ones get 413 and reach no one.
TEST_F(AckEndpointTest, RequestSizeBound) {
  StartEndpoint();
  const std::string prefix = R"({"serial_number":3,"ack_notes":")";
  const std::string suffix = R"("})";
  const std::size_t fill = ack::AcknowledgeEndpoint::kMaxBody - prefix.size() - suffix.size();
  const std::string largest = prefix + std::string(fill, 'n') + suffix;
  ASSERT_EQ(largest.size(), 65536u);
  EXPECT_EQ(Exchange("POST", "/acknowledge", largest).status, 200);
  ASSERT_EQ(AckCalls().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(AckCalls()[0].body)["in_parameter_value_map"]["AckNotes"],
            std::string(fill, 'n'));
  sim_.ClearRequests();

  // Announced too large: refused before the body is sent.
  {
    Client c(port_);
    ASSERT_TRUE(c.Send("POST /acknowledge HTTP/1.1\r\nHost: b\r\nContent-Length: 65537\r\n\r\n"));
    const Client::Reply reply = c.Read();
    EXPECT_EQ(reply.status, 413);
    EXPECT_NE(reply.head.find("Connection: close"), std::string::npos) << reply.head;
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // Too large in chunks, sent whole: the client still reads its answer.
  {
    Client c(port_);
    std::string chunked =
        "POST /acknowledge HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 20; ++i) chunked += fmt::format("1000\r\n{}\r\n", std::string(4096, 'x'));
    chunked += "0\r\n\r\n";
    ASSERT_TRUE(c.Send(chunked));
    EXPECT_EQ(c.Read().status, 413);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // Headers beyond their bound get 431.
  {
    Client c(port_);
    ASSERT_TRUE(
        c.Send("GET /acknowledge HTTP/1.1\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n"));
    EXPECT_EQ(c.Read().status, 431);
  }
  // A request that is not HTTP gets 400 and the connection closes.
  {
    Client c(port_);
    ASSERT_TRUE(c.Send("hello there\r\n\r\n"));
    EXPECT_EQ(c.Read().status, 400);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  EXPECT_TRUE(AckCalls().empty());
  EXPECT_EQ(log_.Messages(),
            std::vector<std::string>{"Acknowledged of event is SUCCESS, serial_number: 3"});
}

// A client that sends its request too slowly, or not at all, is dropped
// after the request time limit, while others are served.
TEST_F(AckEndpointTest, SlowClientDropped) {
  StartEndpoint();
  const auto start = Clock::now();
  Client silent(port_);
  Client slow(port_);
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(slow.connected());
  const std::string request = RequestText("POST", "/acknowledge", kFullBody);
  // One byte every 50 ms would take far longer than the 1 s limit.
  bool dropped = false;
  for (std::size_t i = 0; i + 1 < request.size(); ++i) {
    if (!slow.Send(request.substr(i, 1))) {
      dropped = true;
      break;
    }
    if (i == 3) {
      EXPECT_EQ(Exchange("POST", "/acknowledge", kFullBody).status, 200);
    }
    if (slow.ClosedByPeer(50ms)) {
      dropped = true;
      break;
    }
  }
  EXPECT_TRUE(dropped);
  EXPECT_GE(Clock::now() - start, timings_.request_limit);
  EXPECT_TRUE(silent.ClosedByPeer());
  EXPECT_EQ(silent.unread(), "");
  EXPECT_EQ(slow.unread(), "");
  EXPECT_EQ(AckCalls().size(), 1u);

  // An idle keep-alive connection is dropped after the same limit.
  Client idle(port_);
  ASSERT_TRUE(idle.Send(RequestText("POST", "/acknowledge", kFullBody)));
  EXPECT_EQ(idle.Read().status, 200);
  EXPECT_TRUE(idle.ClosedByPeer());
}

// A connection must begin each request within the short first-byte
// limit, the first one and each next one on a kept-alive connection; a
// request begun in time has the whole request limit to arrive.
TEST_F(AckEndpointTest, FirstByteLimit) {
  timings_.request_limit = 30s;
  timings_.first_byte_limit = 200ms;
  StartEndpoint();
  const auto start = Clock::now();
  Client silent(port_);
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.ClosedByPeer(10s));
  EXPECT_GE(Clock::now() - start, timings_.first_byte_limit);
  EXPECT_EQ(silent.unread(), "");

  Client kept(port_);
  ASSERT_TRUE(kept.Send(RequestText("POST", "/acknowledge", kFullBody)));
  EXPECT_EQ(kept.Read().status, 200);
  EXPECT_TRUE(kept.ClosedByPeer(10s));

  // Begun at once, finished well after the first-byte limit.
  Client slow(port_);
  const std::string request = RequestText("POST", "/acknowledge", kFullBody);
  ASSERT_TRUE(slow.Send(request.substr(0, 5)));
  std::this_thread::sleep_for(3 * timings_.first_byte_limit);
  ASSERT_TRUE(slow.Send(request.substr(5)));
  EXPECT_EQ(slow.Read().status, 200);
  EXPECT_EQ(AckCalls().size(), 2u);
}

// The client dropped by the daemon is not used: 503, nothing reaches OnGuard.
TEST_F(AckEndpointTest, NoClientAnswers503) {
  StartEndpoint();
  {
    std::lock_guard lock(mu_);
    current_api_ = false;
  }
  EXPECT_EQ(Exchange("POST", "/acknowledge", kFullBody).status, 503);
  EXPECT_TRUE(AckCalls().empty());
  EXPECT_TRUE(Failures().empty());
}

// A failed acknowledgement call closes the listener and every connection,
// the caller's own included, and reports the error once.
TEST_F(AckEndpointTest, FailedCallClosesServer) {
  StartEndpoint();
  Client idle(port_);
  ASSERT_TRUE(idle.Send(RequestText("POST", "/acknowledge", kFullBody)));
  ASSERT_EQ(idle.Read().status, 200);

  sim::OnGuardFault fault;
  fault.method = "POST";
  fault.target_part = "/execute_method";
  fault.response.status = 500;
  fault.response.body = "broken";
  fault.times = -1;
  sim_.AddFault(fault);
  Client first(port_);
  Client second(port_);
  ASSERT_TRUE(
      first.Send(RequestText("POST", "/acknowledge", R"({"serial_number":31,"ack_status":1})")));
  ASSERT_TRUE(
      second.Send(RequestText("POST", "/acknowledge", R"({"serial_number":32,"ack_status":1})")));
  // No reply for either; the idle connection is closed too.
  EXPECT_TRUE(first.ClosedByPeer());
  EXPECT_TRUE(second.ClosedByPeer());
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_EQ(first.unread(), "");
  EXPECT_EQ(second.unread(), "");
  EXPECT_EQ(endpoint_->Port(), 0);
  EXPECT_TRUE(WaitUntil([&] { return !Client(port_).connected(); }));

  // Whichever call failed first closed the server; the other either failed
  // too or was never made.
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& m : log_.Messages()) {
      if (m.find("problem with generate acknowledge") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(Failures(), std::vector<std::string>{"Reuqest error: [Code 500]. broken"});
  const std::vector<std::string> lines = log_.Messages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Acknowledged of event is SUCCESS, serial_number: 12");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i] ==
                    "Acknowledged of event is FAILED, serial_number: 31, problem with "
                    "generate acknowledge" ||
                lines[i] ==
                    "Acknowledged of event is FAILED, serial_number: 32, problem with "
                    "generate acknowledge")
        << lines[i];
  }
}

// Closing while a call to OnGuard runs: the client's connection closes at
// once, and the call's outcome, a failure here, reaches no hook, also when
// it comes after Close has stopped waiting for it.
TEST_F(AckEndpointTest, CloseDuringRunningRequest) {
  StartEndpoint();
  // Shared with the sim's thread, which may still be leaving the override
  // when the test ends.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    void Release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  sim_.SetOverride([gate](const sim::HttpRequest& r) -> std::optional<sim::HttpResponse> {
    if (r.path.find("/execute_method") == std::string::npos) return std::nullopt;
    std::unique_lock lock(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, kDeadline, [&] { return gate->released; });
    sim::HttpResponse failed;
    failed.status = 500;
    failed.body = "late";
    return failed;
  });
  struct ReleaseAtEnd {
    std::shared_ptr<Gate> gate;
    ~ReleaseAtEnd() { gate->Release(); }
  } release_at_end{gate};

  Client c(port_);
  ASSERT_TRUE(c.Send(RequestText("POST", "/acknowledge", kFullBody)));
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, kDeadline, [&] { return gate->entered; }));
  }
  const int api_calls = [&] {
    std::lock_guard lock(mu_);
    return api_calls_;
  }();
  endpoint_.reset();              // the daemon goes away
  EXPECT_TRUE(c.ClosedByPeer());  // before OnGuard has answered
  EXPECT_EQ(c.unread(), "");
  gate->Release();

  ASSERT_TRUE(WaitUntil([&] {
    return log_.Has(
        "Acknowledged of event is FAILED, serial_number: 12, problem with generate "
        "acknowledge");
  }));
  EXPECT_TRUE(Failures().empty());
  std::lock_guard lock(mu_);
  EXPECT_EQ(api_calls_, api_calls);
}

// OnGuard holding its answer to an acknowledgement, as a slow or stopped
// call does: what the override sees, and the switch that lets it answer.
struct HeldAnswer {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDeadline, [&] { return entered; });
  }
  // Installs the hold on `sim`: the acknowledgement call waits for Release
  // and then fails with 500.
  static std::shared_ptr<HeldAnswer> On(sim::OnGuardSim& sim) {
    auto held = std::make_shared<HeldAnswer>();
    sim.SetOverride([held](const sim::HttpRequest& r) -> std::optional<sim::HttpResponse> {
      if (r.path.find("/execute_method") == std::string::npos) return std::nullopt;
      std::unique_lock lock(held->mu);
      held->entered = true;
      held->cv.notify_all();
      held->cv.wait_for(lock, kDeadline, [&] { return held->released; });
      sim::HttpResponse failed;
      failed.status = 500;
      failed.body = "late";
      return failed;
    });
    return held;
  }
};

constexpr const char* kLateLine =
    "Acknowledged of event is FAILED, serial_number: 12, problem with generate acknowledge";

// Close waits for the acknowledgement call in flight: when it returns, the
// call has ended and holds the client no more.
TEST_F(AckEndpointTest, CloseWaitsForTheCallInFlight) {
  timings_.close_wait = kDeadline;
  StartEndpoint();
  const std::shared_ptr<HeldAnswer> held = HeldAnswer::On(sim_);
  struct ReleaseAtEnd {
    std::shared_ptr<HeldAnswer> held;
    ~ReleaseAtEnd() { held->Release(); }
  } release_at_end{held};
  Client c(port_);
  ASSERT_TRUE(c.Send(RequestText("POST", "/acknowledge", kFullBody)));
  ASSERT_TRUE(held->WaitEntered());

  std::atomic<bool> returned{false};
  bool ended_when_returned = false;
  long client_holders_when_returned = -1;
  std::thread closer([&] {
    endpoint_->Close();
    returned.store(true);
    ended_when_returned = log_.Has(kLateLine);
    std::lock_guard lock(mu_);
    client_holders_when_returned = api_.use_count();
  });
  // Close shuts the connections before it waits.
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(c.unread(), "");
  EXPECT_FALSE(returned.load()) << "Close returned while its call was running";
  held->Release();
  closer.join();
  EXPECT_TRUE(ended_when_returned);
  EXPECT_EQ(client_holders_when_returned, 1);  // the fixture's own
  EXPECT_TRUE(Failures().empty());
}

// The wait is bounded: a call that does not end keeps Close no longer than
// close_wait.
TEST_F(AckEndpointTest, CloseWaitIsBounded) {
  timings_.close_wait = 300ms;
  StartEndpoint();
  const std::shared_ptr<HeldAnswer> held = HeldAnswer::On(sim_);
  struct ReleaseAtEnd {
    std::shared_ptr<HeldAnswer> held;
    ~ReleaseAtEnd() { held->Release(); }
  } release_at_end{held};
  Client c(port_);
  ASSERT_TRUE(c.Send(RequestText("POST", "/acknowledge", kFullBody)));
  ASSERT_TRUE(held->WaitEntered());
  const auto start = Clock::now();
  endpoint_->Close();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, timings_.close_wait);
  EXPECT_LT(took, kDeadline / 2);
  EXPECT_FALSE(log_.Has(kLateLine));  // still running
  EXPECT_TRUE(c.ClosedByPeer());
  held->Release();
  EXPECT_TRUE(WaitUntil([&] { return log_.Has(kLateLine); }));
  EXPECT_TRUE(Failures().empty());
}

// A hook that closes the endpoint runs inside the endpoint's own call:
// its Close does not wait for that call (itself), and the owner's Close
// afterwards still returns.
TEST_F(AckEndpointTest, CloseFromItsOwnCallDoesNotWaitForItself) {
  timings_.close_wait = kDeadline;
  sim_.SetExecuteMethodReply(500, "broken");
  ack::AcknowledgeEndpoint* endpoint = nullptr;
  std::mutex hook_mu;
  std::optional<Clock::duration> hook_close_took;
  ack::AcknowledgeEndpoint::Hooks hooks;
  hooks.api = [this] {
    std::lock_guard lock(mu_);
    return api_;
  };
  hooks.on_ack_failure = [&](const base::Error&) {
    const auto start = Clock::now();
    endpoint->Close();
    std::lock_guard lock(hook_mu);
    hook_close_took = Clock::now() - start;
  };
  auto owned = std::make_unique<ack::AcknowledgeEndpoint>(
      "127.0.0.1:0", base::Logger::ToStream("main", log_.stream()), timings_, hooks);
  endpoint = owned.get();
  owned->Start();
  ASSERT_TRUE(WaitUntil([&] { return owned->Port() != 0; }));
  Client c(owned->Port());
  ASSERT_TRUE(c.Send(RequestText("POST", "/acknowledge", kFullBody)));
  EXPECT_TRUE(c.ClosedByPeer());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(hook_mu);
    return hook_close_took.has_value();
  }));
  {
    std::lock_guard lock(hook_mu);
    EXPECT_LT(*hook_close_took, kDeadline / 4);
  }
  owned->Close();
  EXPECT_TRUE(log_.Has(kLateLine));
  owned.reset();
}

// A Close from the client hook, which runs under the hooks' lock: it returns
// at once, and the endpoint has closed when the hook has returned, so the
// call that asked for the client makes no OnGuard call, its request gets
// no reply, and the hook is not asked again.
TEST_F(AckEndpointTest, CloseFromTheClientHookClosesAsItReturns) {
  timings_.close_wait = kDeadline;
  ack::AcknowledgeEndpoint* endpoint = nullptr;
  std::mutex hook_mu;
  int hook_calls = 0;
  std::optional<Clock::duration> hook_close_took;
  ack::AcknowledgeEndpoint::Hooks hooks;
  hooks.api = [&] {
    const auto start = Clock::now();
    endpoint->Close();
    const auto took = Clock::now() - start;
    {
      std::lock_guard lock(hook_mu);
      ++hook_calls;
      hook_close_took = took;
    }
    std::lock_guard lock(mu_);
    return api_;
  };
  hooks.on_ack_failure = [this](const base::Error& error) {
    std::lock_guard lock(mu_);
    failures_.push_back(error.message());
  };
  auto owned = std::make_unique<ack::AcknowledgeEndpoint>(
      "127.0.0.1:0", base::Logger::ToStream("main", log_.stream()), timings_, hooks);
  endpoint = owned.get();
  owned->Start();
  ASSERT_TRUE(WaitUntil([&] { return owned->Port() != 0; }));
  const std::uint16_t port = owned->Port();
  Client c(port);
  ASSERT_TRUE(c.Send(RequestText("POST", "/acknowledge", kFullBody)));
  EXPECT_TRUE(c.ClosedByPeer());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(hook_mu);
    return hook_close_took.has_value();
  }));
  {
    std::lock_guard lock(hook_mu);
    EXPECT_LT(*hook_close_took, kDeadline / 4);
  }
  EXPECT_EQ(owned->Port(), 0);
  EXPECT_TRUE(WaitUntil([&] { return !Client(port).connected(); }));
  const auto start = Clock::now();
  owned->Close();
  EXPECT_LT(Clock::now() - start, kDeadline / 4);
  owned.reset();
  EXPECT_TRUE(AckCalls().empty());
  EXPECT_TRUE(Failures().empty());
  EXPECT_TRUE(log_.Messages().empty()) << fmt::format("{}", fmt::join(log_.Messages(), "\n"));
  std::lock_guard lock(hook_mu);
  EXPECT_EQ(hook_calls, 1);
}

// A port that is taken is reported once and bound as soon as it is free;
// the endpoint that waits for it serves then.
TEST_F(AckEndpointTest, BindFailureRetried) {
  StartEndpoint();
  LockedLog second_log;
  const std::string address = fmt::format("127.0.0.1:{}", port_);
  auto second = MakeEndpoint(address, second_log);
  second->Start();
  const std::string line = fmt::format(
      "HTTP server ListenAndServe: listen tcp {}: bind: Address already in use", address);
  ASSERT_TRUE(WaitUntil([&] { return second_log.Has(line); }));
  // Ten retry periods later still the one line.
  std::this_thread::sleep_for(10 * timings_.bind_retry);
  EXPECT_EQ(second_log.Messages(), std::vector<std::string>{line});
  EXPECT_EQ(second->Port(), 0);

  endpoint_.reset();
  ASSERT_TRUE(WaitUntil([&] { return second->Port() == port_; }));
  EXPECT_EQ(Exchange("POST", "/acknowledge", kFullBody).status, 200);
  EXPECT_EQ(
      second_log.Messages(),
      (std::vector<std::string>{line, "Acknowledged of event is SUCCESS, serial_number: 12"}));

  // Closed while waiting for its port: it never binds it afterwards.
  LockedLog third_log;
  auto third = MakeEndpoint(address, third_log);
  third->Start();
  ASSERT_TRUE(WaitUntil([&] { return third_log.Has(line); }));
  third->Close();
  third->Close();  // idempotent
  second.reset();
  // The address is free: a closed endpoint's retry would have bound it.
  std::this_thread::sleep_for(10 * timings_.bind_retry);
  EXPECT_EQ(third->Port(), 0);
  EXPECT_TRUE(WaitUntil([&] { return !Client(port_).connected(); }));
}

// An address that cannot be used is logged once with its fault.
TEST_F(AckEndpointTest, BadAddressLoggedOnce) {
  struct Case {
    std::string address;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1",
       "HTTP server ListenAndServe: listen tcp address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http2",
       "HTTP server ListenAndServe: listen tcp address 127.0.0.1:http2: invalid port"},
      {"192.0.2.1:0",
       "HTTP server ListenAndServe: listen tcp 192.0.2.1:0: bind: Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    LockedLog log;
    auto endpoint = MakeEndpoint(c.address, log);
    endpoint->Start();
    ASSERT_TRUE(WaitUntil([&] { return !log.Messages().empty(); }));
    std::this_thread::sleep_for(5 * timings_.bind_retry);  // no retry logs again
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.line});
    EXPECT_EQ(endpoint->Port(), 0);
  }
}

// An empty host listens on every interface.
TEST_F(AckEndpointTest, EmptyHostListensEverywhere) {
  endpoint_ = MakeEndpoint(":0", log_);
  endpoint_->Start();
  ASSERT_TRUE(WaitUntil([&] { return endpoint_->Port() != 0; }));
  port_ = endpoint_->Port();
  EXPECT_EQ(Exchange("POST", "/acknowledge", kFullBody).status, 200);
}

}  // namespace
