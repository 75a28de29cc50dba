// Log-in, session check, directories, subscription deletion and the end of a
// client, as the simulated OnGuard receives them.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/wait.h"
#include "rest_fixture.h"

namespace oaapi_test {
namespace {

using Lines = std::vector<std::string>;
using test_support::WaitUntil;
// Targets are compared whole, so each test appends the version query to this path or writes out
// its own.
constexpr const char* kAuthPath = "/api/access/onguard/openaccess/authentication";

// The user name decides the log-in form: a token is passed as well, yet the exact body below has
// no oidc_token. The single recorded request also shows that loading the application id sends
// nothing to the server.
TEST_F(RestTest, LoginWithUserName) {
  auto api = Client("1.0");
  auto st = api->Login({"admin", "secret", "ignored-oidc", "id-1"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(sim_.HasSession(api->SessionID()));
  // The fixture configures the id with a space and a tab in front and CR LF behind, so equality
  // here proves that Login both loaded and trimmed it.
  EXPECT_EQ(api->AppID(), kAppId);

  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, std::string(kAuthPath) + "?version=1.0");
  EXPECT_EQ(reqs[0].Header("Application-Id"), kAppId);
  EXPECT_FALSE(reqs[0].HasHeader("Session-Token"));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_FALSE(reqs[0].HasHeader("Cookie"));
  EXPECT_EQ(reqs[0].body, R"({"directory_id":"id-1","password":"secret","user_name":"admin"})");
  // Comparing the whole list, not searching it, also proves that no second line was written.
  // LogMessages drops the first 20 characters of a line, so the time of the run does not matter.
  EXPECT_EQ(LogMessages(), Lines{"Logged in ok"});
}

// Walks the choice between the two bodies: user name first, then token, then the version check
// that can refuse the token. Bodies are compared as text, so an extra key or another key order
// fails the test.
TEST_F(RestTest, LoginBodyForms) {
  sim_.AddOidcToken("tok");
  // A user name always sends the directory id, even an empty one.
  sim_.AddUser("u", "p");
  auto api = Client("2.0");
  ASSERT_TRUE(api->Login({"u", "p", "", ""}));
  EXPECT_EQ(sim_.Requests().back().body, R"({"directory_id":"","password":"p","user_name":"u"})");
  EXPECT_EQ(sim_.Requests().back().Query("version"), "2.0");

  // Without a user name: an OIDC token, on any version but "1.0".
  ASSERT_TRUE(api->Login({"", "pw-not-sent", "tok", "dir"}));
  // The password passed in is absent, and so is an empty user_name: the token form has its own
  // keys and is not the other form with gaps.
  EXPECT_EQ(sim_.Requests().back().body, R"({"directory_id":"dir","oidc_token":"tok"})");

  // Emptied so that the final check speaks for the "1.0" client alone: its refusal is decided
  // locally, before anything is sent.
  sim_.ClearRequests();
  auto v1 = Client("1.0");
  auto st = v1->Login({"", "", "tok", "dir"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "oidc_token does not work with v1.0");
  EXPECT_TRUE(sim_.Requests().empty());
}

// Separates three outcomes by what happens to the stored session: a refused status and an
// unreadable body leave "kept" in place, while a readable 200 replaces it, even with nothing.
TEST_F(RestTest, LoginFailuresKeepTheSession) {
  auto api = Client("1.0", "kept");
  auto st = api->Login({"admin", "wrong", "", "id-1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Reuqest error: [Code 401]. "
            R"({"error":{"code":"openaccess.general.invalidcredentials",)"
            R"("message":"The user name or password is not valid."}})");
  EXPECT_EQ(api->SessionID(), "kept");
  // Neither the password nor a token is ever logged.
  EXPECT_TRUE(LogMessages().empty());

  // The status is 200 but the JSON is cut off, so the status check passes and the failure comes
  // from parsing. The session must not be touched before parsing has succeeded.
  sim_.AddFault(Fault("POST", "/authentication", Reply(200, "{\"session_token\": ")));
  st = api->Login({"admin", "secret", "", "id-1"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("parse error"), std::string::npos);
  EXPECT_EQ(api->SessionID(), "kept");

  // A 200 without a token (or with a token of another kind) is a success
  // that leaves the session empty.
  for (const char* body : {"{}", R"({"session_token": 12})", "[]"}) {
    sim_.AddFault(Fault("POST", "/authentication", Reply(200, body)));
    // A new client for each body: the first success empties the session, so a reused client would
    // already hold "" and the later rounds would prove nothing.
    auto fresh = Client("1.0", "kept");
    ASSERT_TRUE(fresh->Login({"admin", "secret", "", "id-1"})) << body;
    EXPECT_EQ(fresh->SessionID(), "") << body;
  }
}

TEST_F(RestTest, SessionCheck) {
  auto api = Client("1.0");
  // The result has two layers: the outer one tells whether the check could be made, the inner one
  // its answer. Having no session is an answer (false), not an error.
  auto valid = api->IsSessionValid();
  ASSERT_TRUE(valid);
  EXPECT_FALSE(*valid);
  EXPECT_TRUE(sim_.Requests().empty());  // no session: nothing sent

  api = LoggedIn("3.1");
  valid = api->IsSessionValid();
  ASSERT_TRUE(valid) << valid.error().message();
  EXPECT_TRUE(*valid);
  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/access/onguard/openaccess/session?version=3.1");
  EXPECT_EQ(reqs[0].Header("Application-Id"), kAppId);
  EXPECT_EQ(reqs[0].Header("Session-Token"), api->SessionID());
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));

  // A 401 becomes the answer false, unlike the 500 below, which is returned as an error because it
  // says nothing about the session.
  sim_.EndAllSessions();  // OnGuard answers 401
  valid = api->IsSessionValid();
  ASSERT_TRUE(valid);
  EXPECT_FALSE(*valid);

  // The percent sign shows that the server's text reaches the message unchanged and is not taken
  // as a format.
  sim_.AddFault(Fault("GET", "/session", Reply(500, "busy 100%")));
  valid = api->IsSessionValid();
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message(), "Reuqest error: [Code 500]. busy 100%");
}

TEST_F(RestTest, Directories) {
  // The last two entries are malformed on purpose: one has members of the wrong kind, the other is
  // null. Each still takes its place in the list with empty fields, so one bad entry neither fails
  // the call nor shifts the others.
  sim_.SetDirectories({sim::OnGuardSim::Directory("id-1", "Internal"),
                       {{"ID", "top"}, {"Name", "At the top"}},
                       {{"ID", 5}, {"Name", nullptr}, {"Other", "x"}},
                       nullptr});
  // The client holds a session so that the missing Session-Token header below means the request
  // leaves it out, not that there was none to send.
  auto api = Client("7.0", "a-session");
  auto list = api->GetDirectories();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].Id, "id-1");
  EXPECT_EQ((*list)[0].Name, "Internal");
  EXPECT_EQ((*list)[1].Id, "top");
  EXPECT_EQ((*list)[1].Name, "At the top");
  EXPECT_EQ((*list)[2].Id, "");  // a number where a text belongs
  EXPECT_EQ((*list)[2].Name, "");
  EXPECT_EQ((*list)[3].Id, "");

  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/access/onguard/openaccess/directories?version=7.0");
  EXPECT_FALSE(reqs[0].HasHeader("Application-Id"));
  EXPECT_FALSE(reqs[0].HasHeader("Session-Token"));

  // A list that is missing, empty or of another kind gives a successful empty result; only a bad
  // status or unparsable text is an error.
  for (const char* body : {"{}", R"({"item_list": []})", R"({"item_list": 3})"}) {
    sim_.AddFault(Fault("GET", "/directories", Reply(200, body)));
    list = api->GetDirectories();
    ASSERT_TRUE(list) << body;
    EXPECT_TRUE(list->empty()) << body;
  }
  sim_.AddFault(Fault("GET", "/directories", Reply(503, "down")));
  list = api->GetDirectories();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "Reuqest error: [Code 503]. down");
  sim_.AddFault(Fault("GET", "/directories", Reply(200, "<html>")));
  EXPECT_FALSE(api->GetDirectories());
}

TEST_F(RestTest, DeprovisionDeletesTheSubscription) {
  const std::int64_t id = sim_.AddSubscription();
  const std::string session = sim_.IssueSession();
  auto api = Client("2.0", session, id);
  // No log-in runs in this test, so the application id is loaded by hand before the deletion whose
  // header is checked.
  api->InitAppid();
  api->Deprovision();
  EXPECT_FALSE(sim_.HasSubscription(id));
  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  // The client was made for version 2.0, yet the deletion is expected with 1.0: this request does
  // not follow the client's version.
  EXPECT_EQ(reqs[0].target, "/api/access/onguard/openaccess/event_subscriptions/" +
                                std::to_string(id) + "?version=1.0");
  EXPECT_EQ(reqs[0].Header("Application-Id"), kAppId);
  EXPECT_EQ(reqs[0].Header("Session-Token"), session);
  EXPECT_EQ(reqs[0].body, "");

  // A failing deletion is ignored and the client stays usable.
  api->Deprovision();  // 404 now
  EXPECT_FALSE(api->IsDestroyed());
  // Tests that the check gave an answer at all, not what the answer is.
  EXPECT_TRUE(api->IsSessionValid());
}

TEST_F(RestTest, DestroyedClientRefuses) {
  const std::int64_t id = sim_.AddSubscription();
  auto api = LoggedIn();
  api->Destroy();
  EXPECT_TRUE(api->IsDestroyed());
  api->Destroy();  // a second call does nothing
  api->Deprovision();
  EXPECT_TRUE(sim_.HasSubscription(id));

  EXPECT_EQ(api->Login({"admin", "secret", "", "id-1"}).error().message(), "OAApi is destroyed");
  EXPECT_EQ(api->IsSessionValid().error().message(), "OAApi is destroyed");
  EXPECT_EQ(api->GetDirectories().error().message(), "OAApi is destroyed");
  EXPECT_EQ(api->GetAllDevices().error().message(), "OAApi is destroyed");
  EXPECT_EQ(api->GetAllEventTypes().error().message(), "OAApi is destroyed");
  // LoggedIn cleared its own log-in request, so an empty list means that every call above was
  // refused without reaching the server.
  EXPECT_TRUE(sim_.Requests().empty());
}

// Destroy ends the REST requests in flight on other threads (curl looks at
// the client's cancel flag while it waits), whatever the server is doing.
// Requests begun afterwards are refused, except the acknowledgement, which
// has no such check and still goes out.
TEST_F(RestTest, DestroyCancelsRequestsInFlight) {
  using namespace std::chrono_literals;
  oaapi::Timings t = ShortOAApiTimings();
  t.http_timeout = 60s;  // only the cancel can end these early
  struct Case {
    const char* name;
    const char* method;
    const char* target_part;
    std::function<std::string(oaapi::OAApi&)> call;  // the error text, or "ok"
  };
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  const Case cases[] = {
      {"session check", "GET", "/session",
       [&](oaapi::OAApi& a) { return text(a.IsSessionValid()); }},
      {"catalogue", "GET", "type_name=Lnl_Panel",
       [&](oaapi::OAApi& a) { return text(a.GetAllDevices()); }},
      {"acknowledgement", "POST", "/execute_method",
       [&](oaapi::OAApi& a) { return text(a.GenerateAcknowledge(oaapi::AcknowledgeEvent{})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = sim_.IssueSession();
    auto api = Client("1.0", session, 0, t);
    sim::HttpResponse slow = Reply(200, "{}");
    slow.delay = 30s;
    sim_.ClearRequests();
    sim_.AddFault(Fault(c.method, c.target_part, slow));
    std::promise<std::string> result;
    auto done = result.get_future();
    std::jthread caller([&] { result.set_value(c.call(*api)); });
    ASSERT_TRUE(WaitUntil([&] { return !sim_.Requests().empty(); }, 10s));
    api->Destroy();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_NE(done.get().find("request cancelled"), std::string::npos);
  }

  auto api = Client("1.0", sim_.IssueSession(), 0, t);
  api->InitAppid();
  api->Destroy();
  EXPECT_EQ(api->IsSessionValid().error().message(), "OAApi is destroyed");
  auto ack = api->GenerateAcknowledge(oaapi::AcknowledgeEvent{});
  EXPECT_TRUE(ack) << ack.error().message();
}

TEST_F(RestTest, LoginRoutineFromConfiguration) {
  config::Config config;
  config.Version = "1.0";
  config.LnlUrl = sim_.BaseUrl() + "/";
  config.LnlInsecure = true;
  config.ApplicationId = std::string(kAppId) + "\n";
  config.Credentials = std::make_shared<config::LnlCredentials>(
      config::LnlCredentials{"admin", "secret", "", "id-1"});
  auto logged =
      oaapi::Login(config, base::Logger::ToStream("oaapi", log_), nullptr, 9, ShortOAApiTimings());
  ASSERT_FALSE(logged.error) << logged.error->message();
  EXPECT_TRUE(sim_.HasSession(logged.api->SessionID()));
  EXPECT_EQ(logged.api->SubId(), 9);
  EXPECT_EQ(logged.api->LnlUrl(), sim_.BaseUrl());

  config.Credentials->Password = "wrong";
  logged = oaapi::Login(config, nullptr, nullptr, 0, ShortOAApiTimings());
  ASSERT_TRUE(logged.error);
  EXPECT_NE(logged.error->message().find("Reuqest error: [Code 401]"), std::string::npos);
  ASSERT_NE(logged.api, nullptr);  // the client comes back with the error

  config.LnlUrl = "";
  logged = oaapi::Login(config, nullptr, nullptr, 0, ShortOAApiTimings());
  ASSERT_TRUE(logged.error);
  EXPECT_EQ(logged.error->message(), "LnlUrl is empty");
  EXPECT_EQ(logged.api, nullptr);
}

// OnGuard's clock as its answers tell it: the Date header of the latest
// answer, moved on since; nothing before an answer with one, or when the
// server sends none.
TEST_F(RestTest, ServerClockFromDateHeaders) {
  using std::chrono::seconds;
  // An hour's offset keeps the server's clock well apart from the local one. If it is 12:00:00
  // here, the answer says 13:00:00, and a client returning its own time would fail the last bound,
  // 12:59:58.
  sim_.server().SetClockOffset(seconds(3600));
  auto api = Client();
  EXPECT_FALSE(api->ServerNow());
  ASSERT_TRUE(api->Login({"admin", "secret", "", "id-1"}));
  auto server = api->ServerNow();
  ASSERT_TRUE(server);
  // Whole seconds, late by the answer's travel.
  EXPECT_GE(*server, sim_.server().Now() - seconds(2));
  // The client's reading was taken before this call to the server's clock, and the header drops
  // fractions of a second, so the reading may lag but not lead.
  EXPECT_LE(*server, sim_.server().Now());
  EXPECT_GE(*server, std::chrono::system_clock::now() + seconds(3600 - 2));

  sim_.server().SetSendDate(false);
  // A new client is needed: the first one would keep moving on the time it learned from its
  // earlier answer.
  auto silent = Client();
  ASSERT_TRUE(silent->Login({"admin", "secret", "", "id-1"}));
  EXPECT_FALSE(silent->ServerNow());
}

}  // namespace
}  // namespace oaapi_test
