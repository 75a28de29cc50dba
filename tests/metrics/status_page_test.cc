// The status page's rows as the registry makes them, and /status and
// /status.json as the observability endpoint serves them over a real
// socket: problems first, the time a daemon became subscribed, the minute's
// window, escaping of every text from a configuration or a peer.
#include "metrics/status_page.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/http_exchange.h"
#include "metrics/endpoint.h"
#include "metrics/registry.h"

namespace {

using namespace std::chrono_literals;
using test_support::HttpAnswer;

// Drives the status data from its source to the wire: a test changes a daemon through the handle
// Register returns, then reads the outcome back as the structs of Registry::Status(), or through
// Get as the HTML and JSON an Endpoint serves on its port. A handle must stay in scope as long as
// its row is wanted, since releasing it removes the row. The counter is checked with seconds
// passed in by hand, while times taken from the host's clock are checked to lie between two
// NowMillis readings.
HttpAnswer Get(std::uint16_t port, const std::string& path, const std::string& method = "GET") {
  return test_support::HttpExchange(port, method, path);
}

// The cast cuts off the part below a millisecond, the resolution the status times have, so a bound
// read here can be compared with them directly.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds since the epoch of "YYYY-MM-DDTHH:MM:SS.mmmZ"; -1 when the
// text has another form.
std::int64_t ParseRfc3339(const std::string& text) {
  std::tm tm{};
  int ms = 0;
  char zone = 0;
  // Each check covers what the others let through: sscanf ignores whatever follows the zone letter
  // and accepts numbers shorter than their width, so the length must be exactly 24, all eight
  // conversions must succeed, and the zone must be Z.
  if (text.size() != 24 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &zone) != 8 ||
      zone != 'Z') {
    return -1;
  }
  // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, where mktime would shift the result by the host's time zone.
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

// ---- The minute's window -------------------------------------------------------------

TEST(ActivityCounterTest, CountsTheLastSixtySeconds) {
  // AddAt takes the amount, the time in milliseconds for LastMillis, and the second that places it
  // in the window. The last two are independent here, so each can be checked by itself. A fresh
  // counter answers 0 to both questions.
  metrics::ActivityCounter c;
  EXPECT_EQ(c.LastMillis(), 0);
  EXPECT_EQ(c.LastMinuteAt(1000), 0u);
  c.AddAt(2, 5'000, 1000);
  c.AddAt(3, 6'000, 1001);
  c.AddAt(4, 7'000, 1030);
  EXPECT_EQ(c.LastMillis(), 7'000);
  EXPECT_EQ(c.Value(), 9u);
  struct Case {
    std::int64_t at;
    std::uint64_t want;
  };
  // The window is the asked second and the 59 before it. At 1059 it still reaches back to 1000 and
  // holds 2+3+4=9; at 1060 the 2 has left, at 1061 the 3 too, and at 1090 the 4 of second 1030.
  // Asked at 999, before all the additions, it counts nothing.
  for (const Case& k : std::vector<Case>{
           {1030, 9}, {1059, 9}, {1060, 7}, {1061, 4}, {1089, 4}, {1090, 0}, {999, 0}}) {
    EXPECT_EQ(c.LastMinuteAt(k.at), k.want) << "at " << k.at;
  }
  // Second 1060 shares second 1000's slot: it starts again from its own.
  c.AddAt(5, 8'000, 1060);
  // The 2 of second 1000 is replaced, not added to, while 1001 and 1030 are still within the
  // minute. At 1119 the window starts at 1060, so the 5 alone is left.
  EXPECT_EQ(c.LastMinuteAt(1060), 3u + 4u + 5u);
  EXPECT_EQ(c.LastMinuteAt(1119), 5u);
  EXPECT_EQ(c.Value(), 14u);  // the total never forgets
}

TEST(ActivityCounterTest, TheClockedFormsUseTheHostsClocks) {
  metrics::ActivityCounter c;
  const std::int64_t before = NowMillis();
  c.Add(6);
  EXPECT_EQ(c.LastMinute(), 6u);
  // The coarse clock may lag the fine one by its resolution.
  EXPECT_GE(c.LastMillis(), before - 100);
  EXPECT_LE(c.LastMillis(), NowMillis() + 100);
}

// ---- Rows ------------------------------------------------------------------------------

TEST(StatusRowsTest, ProblemsFirstThenByConfiguration) {
  auto registry = std::make_shared<metrics::Registry>();
  // The details source of b captures this variable by reference, so changing it later changes the
  // next report without a new registration. It is declared before the handle b and therefore
  // outlives it.
  metrics::SiteDetails b_details{"127.0.0.1:8001", 8001};
  // Registered in the order b, a, c, so the expected orders below can come only from sorting, not
  // from the order of registration.
  auto b = metrics::Registry::Register(
      registry, "/s/b.json", [] { return 0; }, [&] { return b_details; });
  auto a = metrics::Registry::Register(
      registry, "/s/a.json", [] { return 0; },
      [] {
        return metrics::SiteDetails{"0.0.0.0:8080", 8080};
      });
  auto c = metrics::Registry::Register(
      registry, "/s/c.json", [] { return 0; },
      [] {
        return metrics::SiteDetails{"[::1]:9", 0};
      });
  a->SetState(3);
  b->SetState(3);
  c->SetState(2);

  auto conf_order = [&] {
    std::vector<std::string> out;
    for (const auto& s : registry->Status().sites) out.push_back(s.conf);
    return out;
  };
  // Only c, in state 2, has a problem, so it leads; a and b follow by configuration name.
  EXPECT_EQ(conf_order(), (std::vector<std::string>{"/s/c.json", "/s/a.json", "/s/b.json"}));
  metrics::StatusReport r = registry->Status();
  // The port of c is 0 as well, yet the missing subscription is the one problem listed: a silent
  // acknowledge endpoint is not reported on top of it.
  EXPECT_EQ(r.sites[0].problems, std::vector<std::string>{"not subscribed (StateConnecting)"});
  EXPECT_EQ(r.sites[0].ack_address, "[::1]:9");
  EXPECT_FALSE(r.sites[0].ack_listening);
  EXPECT_TRUE(r.sites[1].problems.empty());
  EXPECT_TRUE(r.sites[2].ack_listening);
  EXPECT_EQ(r.sites[2].ack_port, 8001);
  EXPECT_TRUE(r.cluster_host.empty());
  EXPECT_TRUE(r.sites[2].owner.empty());

  // Subscribed but the acknowledge endpoint lost its port: a problem too.
  b_details.ack_port = 0;
  // Now b and c both have a problem and are sorted by name between themselves, which leaves the
  // healthy a last.
  EXPECT_EQ(conf_order(), (std::vector<std::string>{"/s/b.json", "/s/c.json", "/s/a.json"}));
  EXPECT_EQ(registry->Status().sites[0].problems,
            std::vector<std::string>{"the acknowledge endpoint does not listen"});

  // Gone: no row, and its details are never asked again.
  c.reset();
  b.reset();
  EXPECT_EQ(conf_order(), (std::vector<std::string>{"/s/a.json"}));
}

TEST(StatusRowsTest, SubscribedSinceTheFirstOfASpellOfSubscription) {
  auto registry = std::make_shared<metrics::Registry>();
  auto d = metrics::Registry::Register(registry, "", [] { return 0; });
  // Takes a new report at each call, so it sees the state as it is then; at(0) throws if the
  // daemon's row is missing.
  auto since = [&] { return registry->Status().sites.at(0).subscribed_since_ms; };
  EXPECT_EQ(since(), 0);
  d->SetState(2);
  EXPECT_EQ(since(), 0);
  const std::int64_t before = NowMillis();
  d->SetState(3);
  const std::int64_t first = since();
  // No allowance for a lagging clock here, unlike the activity times: the start of the
  // subscription must not be earlier than a reading taken just before SetState.
  EXPECT_GE(first, before);
  EXPECT_LE(first, NowMillis());
  // Between confirmed and one-way publishing it stays subscribed.
  for (int state : {5, 3, 5}) {
    d->SetState(state);
    EXPECT_EQ(since(), first) << state;
  }
  // Leaving the subscribed states clears the time to 0 rather than keeping the old one.
  d->SetState(2);
  EXPECT_EQ(since(), 0);
  EXPECT_FALSE(registry->Status().sites.at(0).subscribed);
}

TEST(StatusRowsTest, CountsFailuresAndCausesOfTheDaemon) {
  auto registry = std::make_shared<metrics::Registry>();
  auto d = metrics::Registry::Register(registry, "/s/a.json", [] { return 0; });
  d->SetState(3);
  metrics::DaemonMetrics& m = d->metrics();
  m.live->received.Add(4);
  m.published.Add(3);
  // The row is a copy taken at this moment. Later calls on m do not reach it, so it has to be read
  // again after the failures below.
  metrics::SiteStatus row = registry->Status().sites.at(0);
  EXPECT_EQ(row.received_last_minute, 4u);
  EXPECT_EQ(row.published_last_minute, 3u);
  EXPECT_GT(row.last_received_ms, 0);
  EXPECT_GT(row.last_published_ms, 0);
  EXPECT_EQ(row.reconnections, 0u);
  EXPECT_TRUE(row.last_cause.empty());
  EXPECT_TRUE(row.last_error.empty());
  EXPECT_EQ(row.last_error_ms, 0);
  // No details source: nothing to say of an acknowledge endpoint.
  EXPECT_TRUE(row.problems.empty());

  m.Reconnected(metrics::ReconnectCause::kPublishFailed);
  m.Reconnected(metrics::ReconnectCause::kSubscriptionError);
  m.Failed("socket open() error: Connection refused");
  row = registry->Status().sites.at(0);
  // Each Reconnected call counts one and replaces the cause, so the second cause is the one shown.
  // Failed records the text and its time but adds no reconnection: the count stays at 2.
  EXPECT_EQ(row.reconnections, 2u);
  EXPECT_EQ(row.last_cause, "subscription_error");
  EXPECT_EQ(row.last_error, "socket open() error: Connection refused");
  EXPECT_GT(row.last_error_ms, 0);
}

TEST(StatusRowsTest, RowSourcesFillInConfigurationsWithoutADaemon) {
  auto registry = std::make_shared<metrics::Registry>();
  // The source lives as long as the returned handle. It supplies one file that has no daemon and
  // one that a daemon also registers, to show which of the two rows is kept.
  auto source = metrics::Registry::AddRowSource(registry, [] {
    metrics::SiteStatus broken;
    broken.conf = "/s/broken.json";
    broken.state = "not running";
    broken.problems = {"the configuration cannot be read"};
    metrics::SiteStatus restarting;
    restarting.conf = "/s/a.json";
    restarting.state = "not running";
    restarting.problems = {"stale"};
    return std::vector<metrics::SiteStatus>{broken, restarting};
  });
  auto a = metrics::Registry::Register(registry, "/s/a.json", [] { return 0; });
  a->SetState(3);
  registry->SetClusterHost("host-1");
  metrics::StatusReport r = registry->Status();
  // Three rows go in, two from the source and one from the daemon, and two come out because
  // /s/a.json is merged into one.
  ASSERT_EQ(r.sites.size(), 2u);
  EXPECT_EQ(r.sites[0].conf, "/s/broken.json");
  // The daemon's own row wins over the source's for the same file.
  EXPECT_EQ(r.sites[1].conf, "/s/a.json");
  EXPECT_EQ(r.sites[1].state, "StateRecieving");
  EXPECT_EQ(r.cluster_host, "host-1");
  // The cluster host becomes the owner of the source's rows as well as the daemons' own.
  for (const auto& s : r.sites) EXPECT_EQ(s.owner, "host-1") << s.conf;
  source.reset();
  // With the handle released the broken file's row disappears, and only the daemon's row remains.
  EXPECT_EQ(registry->Status().sites.size(), 1u);
}

// ---- The pages --------------------------------------------------------------------------

TEST(StatusPageTest, EscapesForHtml) {
  struct Case {
    std::string in, want;
  };
  // Input is taken as plain text even when it looks escaped already: "&amp;" turns into
  // "&amp;amp;", so that the browser shows the five characters that were given.
  for (const Case& k : std::vector<Case>{
           {"plain /etc/a.json", "plain /etc/a.json"},
           {"<script>x</script>", "&lt;script&gt;x&lt;/script&gt;"},
           {"a&b", "a&amp;b"},
           {"&amp;", "&amp;amp;"},
           {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
           {"", ""},
       }) {
    EXPECT_EQ(metrics::HtmlEscape(k.in), k.want) << k.in;
  }
}

class StatusEndpointTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which the tests then ask for with Port(). The refresh
  // of 7 seconds is there to be found again in the page's meta tag, which shows that the option
  // gets through.
  void SetUp() override {
    metrics::Endpoint::Options options;
    options.status_refresh = 7s;
    endpoint_ = std::make_unique<metrics::Endpoint>(registry_, options);
    ASSERT_TRUE(endpoint_->Start("127.0.0.1:0"));
  }
  std::shared_ptr<metrics::Registry> registry_ = std::make_shared<metrics::Registry>();
  std::unique_ptr<metrics::Endpoint> endpoint_;
};

// Texts that would be markup, from a file name and from a peer's error.
constexpr const char* kHostileConf = "/s/<script>alert(1)</script>&\"x'.json";
constexpr const char* kHostileError = "503 <img src=x onerror=alert(2)> from \"peer\"";

TEST_F(StatusEndpointTest, TheHtmlPageEscapesWhatComesFromOutside) {
  auto d = metrics::Registry::Register(
      registry_, kHostileConf, [] { return 0; },
      [] {
        return metrics::SiteDetails{"127.0.0.1:80<b>", 0};
      });
  d->SetState(2);
  d->metrics().Failed(kHostileError);
  registry_->SetClusterHost("h<1>");

  HttpAnswer page = Get(endpoint_->Port(), "/status");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos)
      << page.headers;
  EXPECT_NE(page.headers.find("Content-Security-Policy: default-src 'none'"), std::string::npos)
      << page.headers;
  EXPECT_NE(page.body.find("<meta http-equiv=\"refresh\" content=\"7\">"), std::string::npos);
  // These four searches show that no raw markup got in, but a page that dropped the texts would
  // pass them too. The searches for the escaped forms that follow show that the texts are really
  // there.
  EXPECT_EQ(page.body.find("<script"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<img"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<b>"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<1>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("/s/&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;x&#39;.json"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("503 &lt;img src=x onerror=alert(2)&gt; from &quot;peer&quot;"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<td class=\"owner\">h&lt;1&gt;</td>"), std::string::npos);
  EXPECT_NE(page.body.find("<tr class=\"problem\">"), std::string::npos);

  // The JSON carries the same texts unchanged, in its own escaping.
  HttpAnswer json = Get(endpoint_->Port(), "/status.json");
  ASSERT_EQ(json.status, 200);
  EXPECT_NE(json.headers.find("Content-Type: application/json"), std::string::npos);
  // Parsing undoes the JSON escaping, so the fields can be compared with the very strings that
  // went in.
  const auto doc = nlohmann::json::parse(json.body);
  ASSERT_EQ(doc["sites"].size(), 1u);
  EXPECT_EQ(doc["sites"][0]["conf"], kHostileConf);
  EXPECT_EQ(doc["sites"][0]["last_error"], kHostileError);
  EXPECT_EQ(doc["sites"][0]["ack_address"], "127.0.0.1:80<b>");
  EXPECT_EQ(doc["cluster_host"], "h<1>");
  EXPECT_EQ(doc["sites"][0]["owner"], "h<1>");
}

TEST_F(StatusEndpointTest, TheJsonRowsCarryEveryField) {
  auto d = metrics::Registry::Register(
      registry_, "/s/a.json", [] { return 0; },
      [] {
        return metrics::SiteDetails{"127.0.0.1:0", 41234};
      });
  // This daemon has no details source and never gets a state, so its row shows what the fields
  // hold when nothing has happened.
  auto idle = metrics::Registry::Register(registry_, "/s/b.json", [] { return 0; });
  // The two readings enclose SetState(3), and the activity is added after the second one. So
  // subscribed_since must lie between them, and last_received not before the second but for the
  // coarse clock's lag.
  const std::int64_t before = NowMillis();
  d->SetState(3);
  const std::int64_t after = NowMillis();
  d->metrics().live->received.Add(2);
  d->metrics().published.Add(2);
  d->metrics().Reconnected(metrics::ReconnectCause::kRecoveryFailed);

  HttpAnswer json = Get(endpoint_->Port(), "/status.json");
  ASSERT_EQ(json.status, 200);
  const auto doc = nlohmann::json::parse(json.body);
  EXPECT_TRUE(doc["cluster_host"].is_null());
  ASSERT_EQ(doc["sites"].size(), 2u);
  const auto& b = doc["sites"][0];  // not subscribed: first
  EXPECT_EQ(b["conf"], "/s/b.json");
  EXPECT_EQ(b["state"], "StateIdle");
  EXPECT_EQ(b["subscribed"], false);
  // What is unknown must be given as null, not as an empty string, a zero or a date in 1970.
  for (const char* key : {"subscribed_since", "last_received", "last_published", "last_cause",
                          "last_error", "last_error_at", "ack_address", "owner"}) {
    EXPECT_TRUE(b[key].is_null()) << key << " " << b.dump();
  }
  EXPECT_EQ(b["problems"], nlohmann::json::array({"not subscribed (StateIdle)"}));

  const auto& a = doc["sites"][1];
  EXPECT_EQ(a["state"], "StateRecieving");
  EXPECT_EQ(a["subscribed"], true);
  EXPECT_EQ(a["received_last_minute"], 2);
  EXPECT_EQ(a["published_last_minute"], 2);
  EXPECT_EQ(a["reconnections"], 1);
  EXPECT_EQ(a["last_cause"], "recovery_failed");
  EXPECT_EQ(a["ack_address"], "127.0.0.1:0");
  EXPECT_EQ(a["ack_listening"], true);
  EXPECT_EQ(a["ack_port"], 41234);
  EXPECT_TRUE(b["ack_port"].is_null());
  EXPECT_TRUE(a["problems"].empty());
  // RFC 3339 in UTC with milliseconds: when the state changed.
  const std::int64_t since = ParseRfc3339(a["subscribed_since"]);
  // A text of another form would parse to -1 and fail this lower bound, so the format is checked
  // along with the time.
  EXPECT_GE(since, before) << a["subscribed_since"];
  EXPECT_LE(since, after) << a["subscribed_since"];
  const std::int64_t generated = ParseRfc3339(doc["generated"]);
  EXPECT_GE(generated, after) << doc["generated"];
  EXPECT_LE(generated, NowMillis()) << doc["generated"];
  // The coarse clock of the event times may lag by its resolution.
  const std::int64_t received = ParseRfc3339(a["last_received"]);
  EXPECT_GE(received, after - 100) << a["last_received"];
  EXPECT_LE(received, generated + 100) << a["last_received"];
}

// The daemon of -conf, which has no conf label, is named by the location
// the endpoint is given.
TEST(StatusEndpointNameTest, TheSingleDaemonIsNamedByItsConfiguration) {
  auto registry = std::make_shared<metrics::Registry>();
  auto d = metrics::Registry::Register(registry, "", [] { return 0; });
  // The first pass, without a name, expects null in the JSON and the word "daemon" on the page.
  // The second expects the name itself, with its markup escaped on the page only. Each pass makes
  // its own endpoint over the same registry.
  for (const std::string& name : {std::string(), std::string("file:/etc/ob/site<1>.json")}) {
    metrics::Endpoint::Options options;
    options.single_conf = name;
    metrics::Endpoint endpoint(registry, options);
    ASSERT_TRUE(endpoint.Start("127.0.0.1:0"));
    const auto doc = nlohmann::json::parse(Get(endpoint.Port(), "/status.json").body);
    const std::string page = Get(endpoint.Port(), "/status").body;
    if (name.empty()) {
      EXPECT_TRUE(doc["sites"][0]["conf"].is_null());
      EXPECT_NE(page.find("<td class=\"conf\">daemon</td>"), std::string::npos) << page;
    } else {
      EXPECT_EQ(doc["sites"][0]["conf"], name);
      EXPECT_NE(page.find("<td class=\"conf\">file:/etc/ob/site&lt;1&gt;.json</td>"),
                std::string::npos)
          << page;
    }
  }
}

TEST_F(StatusEndpointTest, PathsAndMethods) {
  HttpAnswer empty = Get(endpoint_->Port(), "/status");
  ASSERT_EQ(empty.status, 200);
  // An empty page refreshes itself too, so one left open will show a daemon that starts later. The
  // JSON likewise keeps an empty array instead of null.
  EXPECT_NE(empty.body.find("No daemon is running."), std::string::npos) << empty.body;
  EXPECT_NE(empty.body.find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(Get(endpoint_->Port(), "/status.json").body)["sites"],
            nlohmann::json::array());
  // A query string does not take part in choosing the page.
  EXPECT_EQ(Get(endpoint_->Port(), "/status?x=1").status, 200);
  HttpAnswer head = Get(endpoint_->Port(), "/status", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // A known path with a method it does not serve gives 405, an unknown path 404. Paths must match
  // exactly: a trailing slash or an .html ending makes another path.
  EXPECT_EQ(Get(endpoint_->Port(), "/status", "POST").status, 405);
  EXPECT_EQ(Get(endpoint_->Port(), "/status.json", "DELETE").status, 405);
  EXPECT_EQ(Get(endpoint_->Port(), "/status/").status, 404);
  EXPECT_EQ(Get(endpoint_->Port(), "/status.html").status, 404);
}

}  // namespace
