// The registry, the text writer and the observability endpoint, over real
// sockets on loopback; every /metrics text goes through the strict reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_exchange.h"
#include "common/wait.h"
#include "exposition_reader.h"
#include "metrics/endpoint.h"
#include "metrics/exposition.h"
#include "metrics/registry.h"

namespace {

using namespace std::chrono_literals;
using metrics_test::Reader;

using test_support::HttpAnswer;
using test_support::WaitUntil;

// One request over a plain TCP connection that the server is asked to close.
HttpAnswer Get(std::uint16_t port, const std::string& path, const std::string& method = "GET") {
  // A request that gets no answer at all comes back with status -1, which is how a test can tell
  // that nothing listens on the port.
  return test_support::HttpExchange(port, method, path);
}

// ---- Text writer ------------------------------------------------------------------

TEST(ExpositionTest, LabelValuesAndHelpAreEscaped) {
  struct Case {
    std::string in, label, help;
  };
  // A label value has backslash, double quote and line feed escaped, while help text keeps its
  // quotes as they are. The fifth input shows both at once: its three characters (backslash,
  // quote, line feed) become six in a label and five in a help text.
  const std::vector<Case> cases = {
      {"plain /etc/a.json", "plain /etc/a.json", "plain /etc/a.json"},
      {R"(C:\sites\a.json)", R"(C:\\sites\\a.json)", R"(C:\\sites\\a.json)"},
      {"say \"hi\"", R"(say \"hi\")", "say \"hi\""},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)", R"(\\"\n)"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metrics::EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(metrics::EscapeHelp(c.in), c.help) << c.in;
  }
}

TEST(ExpositionTest, ValuesReadBack) {
  struct Case {
    double in;
    std::string text;
  };
  // The expected strings are exact. 1734180000 must come out with all its digits, where a stream's
  // default six-digit precision would give 1.73418e+09, yet 1e21 does take an exponent with an
  // explicit plus sign.
  const std::vector<Case> cases = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {1734180000, "1734180000"},
      {NAN, "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {0.000123, "0.000123"},
  };
  // Comparing text and not numbers is what lets the NaN case be checked, since NaN is unequal even
  // to itself.
  for (const Case& c : cases) EXPECT_EQ(metrics::FormatValue(c.in), c.text) << c.text;
}

// A round trip: what the writer escapes, the reader must undo, so the checks compare with the
// original strings and not with their escaped form.
TEST(ExpositionTest, AWrittenFamilyParsesWithAwkwardLabels) {
  metrics::TextWriter w;
  w.Family("x_total", "counter", "A help text with a \\ and a\nbreak.");
  // The value holds a quote, a backslash and a line feed, the three characters that need an escape
  // inside a label.
  const std::string conf = "/etc/sites/we\"ird\\name\n.json";
  w.Sample("x_total", {{"conf", conf}, {"mode", "oneway"}}, std::uint64_t{7});
  // A label with an empty name is dropped, so this sample is the series without labels. It reads
  // back as 1 next to the labelled series of the same family, which holds 7.
  w.Sample("x_total", {{"", "left out"}}, std::uint64_t{1});
  // The samples of a summary carry the suffixes _sum and _count, so the reader has to match them
  // to the TYPE line of y_seconds.
  w.Family("y_seconds", "summary", "s");
  w.Sample("y_seconds_sum", {}, 1.25);
  w.Sample("y_seconds_count", {}, std::uint64_t{2});
  Reader reader;
  auto e = reader.Read(w.Text());
  ASSERT_TRUE(e) << reader.error() << "\n" << w.Text();
  EXPECT_EQ(e->Value("x_total", {{"conf", conf}, {"mode", "oneway"}}), 7);
  EXPECT_EQ(e->Value("x_total"), 1);
  EXPECT_EQ(e->Value("y_seconds_sum"), 1.25);
  EXPECT_EQ(e->help["x_total"], "A help text with a \\ and a\nbreak.");
}

// The reader itself must refuse what a scraper would refuse, or it proves
// nothing about the writer.
TEST(ExpositionTest, TheReaderRefusesMalformedTexts) {
  const std::vector<std::string> bad = {
      "# TYPE a counter\na 1",                           // no final line break
      "a 1\n",                                           // no TYPE
      "# TYPE a counter\na{x=\"1\"} 1\na{x=\"1\"} 2\n",  // series twice
      "# TYPE a counter\na{x=\"\\t\"} 1\n",              // unknown escape
      "# TYPE a counter\na{x=1} 1\n",                    // unquoted value
      "# TYPE a counter\na one\n",                       // not a number
      "# TYPE a counter\n# TYPE b gauge\nb 1\na 1\n",    // family split
      "# TYPE a counter\na 1\n# TYPE a counter\n",       // TYPE twice
      "# TYPE 1a counter\n",                             // bad name
      "# TYPE a counter\na{__x=\"1\"} 1\n",              // reserved label name
      "# TYPE a counter\na{x=\"1\",x=\"2\"} 1\n",        // label twice
      "# TYPE a counter\n\na 1\n",                       // empty line
      "# TYPE a kind\na 1\n",                            // unknown type
  };
  for (const std::string& text : bad) {
    // Each text gets a new reader, so nothing kept from the text before can be the cause of a
    // refusal.
    Reader reader;
    EXPECT_FALSE(reader.Read(text)) << text;
  }
  Reader reader;
  // The counterpart to the list above: a reader that refused everything would pass the loop. A
  // trailing comma in the label set and a timestamp after the value are both legal in the text
  // format.
  EXPECT_TRUE(reader.Read("# HELP a x\n# TYPE a counter\na{x=\"1\",} 1 1700000000000\n"))
      << reader.error();
}

// ---- Registry ---------------------------------------------------------------------

TEST(RegistryTest, CountersOfAConfigurationSurviveItsDaemons) {
  auto registry = std::make_shared<metrics::Registry>();
  {
    // The registration lives only in this inner scope. Its destruction unregisters the first
    // daemon before the second one registers under the same configuration.
    auto first = metrics::Registry::Register(registry, "/d/a.json", nullptr);
    first->metrics().published_confirmed.Add(3);
    // This count is made through live and not directly on the metrics, and it too must outlast the
    // registration: it is read back as 5 after the first daemon is gone.
    first->metrics().live->received.Add(5);
    first->metrics().Reconnected(metrics::ReconnectCause::kPublishFailed);
  }
  // The callback supplies the queue length at the time of a scrape, and its 9 is expected in the
  // text below.
  auto second = metrics::Registry::Register(registry, "/d/a.json", [] { return 9; });
  // The total carries on from the first daemon: 3 + 2 gives the 5 expected below.
  second->metrics().published_confirmed.Add(2);
  second->SetState(3);

  Reader reader;
  auto e = reader.Read(registry->Exposition());
  ASSERT_TRUE(e) << reader.error();
  const std::map<std::string, std::string> conf = {{"conf", "/d/a.json"}};
  EXPECT_EQ(e->Value("onguard_bridge_events_published_total",
                     {{"conf", "/d/a.json"}, {"mode", "confirmed"}}),
            5);
  EXPECT_EQ(e->Value("onguard_bridge_events_received_total", conf), 5);
  EXPECT_EQ(e->Value("onguard_bridge_reconnections_total",
                     {{"conf", "/d/a.json"}, {"cause", "publish_failed"}}),
            1);
  EXPECT_EQ(e->Value("onguard_bridge_subscription_queue_length", conf), 9);
  // The state is written as one series for each state name: state 3 puts a 1 on StateRecieving,
  // while StateIdle is still present with a 0.
  EXPECT_EQ(e->Value("onguard_bridge_state", {{"conf", "/d/a.json"}, {"state", "StateRecieving"}}),
            1);
  EXPECT_EQ(e->Value("onguard_bridge_state", {{"conf", "/d/a.json"}, {"state", "StateIdle"}}), 0);
  // Counters are named as counters.
  for (const auto& [family, type] : e->types) {
    if (type == "counter") {
      EXPECT_TRUE(family.ends_with("_total")) << family;
    }
    EXPECT_EQ(family.rfind("onguard_bridge_", 0), 0u) << family;
  }

  // Unregistered: the counters stay, the running daemon's gauges go.
  second->Close();
  // The handle is still in scope here, so it is Close() and not the destructor that takes the
  // gauges away.
  e = reader.Read(registry->Exposition());
  ASSERT_TRUE(e) << reader.error();
  EXPECT_EQ(e->Value("onguard_bridge_events_published_total",
                     {{"conf", "/d/a.json"}, {"mode", "confirmed"}}),
            5);
  EXPECT_TRUE(e->All("onguard_bridge_state").empty());
  EXPECT_TRUE(e->All("onguard_bridge_subscription_queue_length").empty());
}

TEST(RegistryTest, ASingleDaemonHasNoConfLabel) {
  auto registry = std::make_shared<metrics::Registry>();
  // An empty configuration name stands for the single daemon, whose series must carry no conf
  // label at all, not one with an empty value.
  auto r = metrics::Registry::Register(registry, "", nullptr);
  r->metrics().last_confirmed.store(1734180000);
  Reader reader;
  auto e = reader.Read(registry->Exposition());
  ASSERT_TRUE(e) << reader.error();
  EXPECT_EQ(e->Value("onguard_bridge_last_confirmed_event_timestamp_seconds"), 1734180000);
  for (const auto& s : e->samples) EXPECT_EQ(s.labels.count("conf"), 0u) << s.name;
}

TEST(RegistryTest, ReadinessNamesTheDaemonsThatAreNotSubscribed) {
  auto registry = std::make_shared<metrics::Registry>();
  // With no registration the answer is not ready, so a process that has yet to start its daemon is
  // not taken for a working one.
  EXPECT_FALSE(registry->Ready().ready);  // nothing runs yet
  auto a = metrics::Registry::Register(registry, "/d/a.json", nullptr);
  auto b = metrics::Registry::Register(registry, "/d/b.json", nullptr);
  struct Case {
    int a, b;
    bool ready;
    std::string text;
  };
  // States 3 and 5 count as subscribed, 1 and 2 do not. The text has one line for each daemon that
  // holds readiness back: with a in 5 and b in 1 only b is named, and with both in 2 both are, a
  // first.
  const std::vector<Case> cases = {
      {2, 3, false, "/d/a.json StateConnecting\n"},
      {3, 5, true, "ok\n"},
      {5, 1, false, "/d/b.json StateIdle\n"},
      {2, 2, false, "/d/a.json StateConnecting\n/d/b.json StateConnecting\n"},
  };
  // The same two registrations pass through all the cases, so the second case turns ready and the
  // third turns back. Readiness follows the current states and does not stick.
  for (const Case& c : cases) {
    a->SetState(c.a);
    b->SetState(c.b);
    const auto r = registry->Ready();
    EXPECT_EQ(r.ready, c.ready) << c.a << " " << c.b;
    EXPECT_EQ(r.text, c.text);
  }
  b->Close();  // destroyed: no longer asked about
  // The last case left both daemons in state 2. Raising a alone is enough only because b has been
  // closed.
  a->SetState(3);
  EXPECT_TRUE(registry->Ready().ready);
}

TEST(RegistryTest, AClusterHostsFamiliesAndReadiness) {
  auto registry = std::make_shared<metrics::Registry>();
  Reader reader;
  auto e = reader.Read(registry->Exposition());
  ASSERT_TRUE(e) << reader.error();
  // The cluster families are left out of the text until enabled is set, so a host outside a
  // cluster does not report zeros for them.
  EXPECT_TRUE(e->All("onguard_bridge_cluster_sites_owned").empty());  // one host: none

  // This is a reference into the registry, so what is set through it shows in the next Ready() or
  // Exposition().
  metrics::ClusterMetrics& c = registry->Cluster();
  c.enabled = true;
  // Not registered yet: not ready, whatever runs.
  EXPECT_FALSE(registry->Ready().ready);
  EXPECT_EQ(registry->Ready().text, "not registered in the cluster\n");
  c.registered = true;
  // A host standing by (no site here) is ready.
  EXPECT_TRUE(registry->Ready().ready);
  // From here both conditions apply: the host is registered, and each daemon it runs must be
  // subscribed as well.
  auto a = metrics::Registry::Register(registry, "/d/a.json", nullptr);
  a->SetState(2);
  EXPECT_FALSE(registry->Ready().ready);  // a daemon it runs is not subscribed
  a->SetState(3);
  EXPECT_TRUE(registry->Ready().ready);

  c.sites_owned = 4;
  c.hosts_alive = 3;
  c.etcd_reachable = 1;
  c.claims_won.Add(5);
  c.claims_lost.Add(1);
  c.keepalive_failures.Add(2);
  c.GaveUp(metrics::HandoverCause::kHandover);
  c.GaveUp(metrics::HandoverCause::kLeaseLost);
  c.GaveUp(metrics::HandoverCause::kLeaseLost);
  e = reader.Read(registry->Exposition());
  ASSERT_TRUE(e) << reader.error();
  EXPECT_EQ(e->Value("onguard_bridge_cluster_sites_owned"), 4);
  EXPECT_EQ(e->Value("onguard_bridge_cluster_hosts_alive"), 3);
  EXPECT_EQ(e->Value("onguard_bridge_cluster_etcd_reachable"), 1);
  EXPECT_EQ(e->Value("onguard_bridge_cluster_registered"), 1);
  EXPECT_EQ(e->Value("onguard_bridge_cluster_claims_total", {{"outcome", "won"}}), 5);
  EXPECT_EQ(e->Value("onguard_bridge_cluster_claims_total", {{"outcome", "lost"}}), 1);
  EXPECT_EQ(e->Value("onguard_bridge_cluster_lease_keepalive_failures_total"), 2);
  EXPECT_EQ(e->Value("onguard_bridge_cluster_handovers_total", {{"cause", "handover"}}), 1);
  EXPECT_EQ(e->Value("onguard_bridge_cluster_handovers_total", {{"cause", "lease_lost"}}), 2);
  // No handover was counted for this cause, yet its series must exist with a 0. Value() gives an
  // optional, and an empty one would not equal 0.
  EXPECT_EQ(e->Value("onguard_bridge_cluster_handovers_total", {{"cause", "fenced"}}), 0);
  // One series for each cause, whether it has been counted or not.
  EXPECT_EQ(e->All("onguard_bridge_cluster_handovers_total").size(), metrics::kHandoverCauses);
}

// ---- Endpoint ---------------------------------------------------------------------

TEST(EndpointTest, ServesHealthReadinessAndMetrics) {
  auto registry = std::make_shared<metrics::Registry>();
  metrics::Endpoint endpoint(registry, {});
  // Port 0 lets the system pick a free port, so tests can run side by side. Port() then gives the
  // real number.
  ASSERT_TRUE(endpoint.Start("127.0.0.1:0"));
  const std::uint16_t port = endpoint.Port();
  ASSERT_NE(port, 0);

  // Health does not depend on a daemon: the process is healthy here while /readyz still answers
  // 503.
  EXPECT_EQ(Get(port, "/healthz").status, 200);
  HttpAnswer ready = Get(port, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "no daemon is running\n");

  auto daemon = metrics::Registry::Register(registry, "", [] { return 4; });
  daemon->SetState(2);
  ready = Get(port, "/readyz");
  EXPECT_EQ(ready.status, 503);
  // With an empty configuration name there is no path to print, so the readiness text says
  // "daemon" instead.
  EXPECT_EQ(ready.body, "daemon StateConnecting\n");
  daemon->SetState(5);
  EXPECT_EQ(Get(port, "/readyz").status, 200);

  daemon->metrics().published_grpc.Add(11);
  HttpAnswer scrape = Get(port, "/metrics");
  ASSERT_EQ(scrape.status, 200);
  EXPECT_NE(scrape.headers.find("text/plain; version=0.0.4"), std::string::npos) << scrape.headers;
  Reader reader;
  auto e = reader.Read(scrape.body);
  ASSERT_TRUE(e) << reader.error() << "\n" << scrape.body;
  EXPECT_EQ(e->Value("onguard_bridge_events_published_total", {{"mode", "grpc"}}), 11);
  EXPECT_EQ(e->Value("onguard_bridge_subscription_queue_length"), 4);

  // HEAD gets the status of a GET but no body.
  HttpAnswer head = Get(port, "/metrics", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // Paths are matched exactly, so a trailing slash is a different, unknown path and gives 404. A
  // known path with a method it does not serve gives 405.
  EXPECT_EQ(Get(port, "/metrics/").status, 404);
  EXPECT_EQ(Get(port, "/").status, 404);
  EXPECT_EQ(Get(port, "/metrics", "POST").status, 405);

  endpoint.Close();
  EXPECT_EQ(endpoint.Port(), 0);
  // The port number was saved before Close(), since Port() gives 0 from then on.
  EXPECT_EQ(Get(port, "/healthz").status, -1);  // nothing listens any more
}

TEST(EndpointTest, HealthFailsWhenNoLoopBeats) {
  auto registry = std::make_shared<metrics::Registry>();
  metrics::Endpoint::Options options;
  // A short limit keeps the test quick: the 300 ms sleep below is sure to exceed it.
  options.alive_limit = 200ms;
  metrics::Endpoint endpoint(registry, options);
  ASSERT_TRUE(endpoint.Start("127.0.0.1:0"));
  // A loop that beats before each check keeps the process healthy (tried
  // again on a machine so loaded that one request outlasts the limit).
  auto healthy_after_beat = [&] {
    for (int i = 0; i < 50; ++i) {
      registry->Beat();
      if (Get(endpoint.Port(), "/healthz").status == 200) return true;
    }
    return false;
  };
  EXPECT_TRUE(healthy_after_beat());
  // Not a timing bound: the check can only turn 503 once 200 ms have
  // passed without a beat.
  std::this_thread::sleep_for(300ms);
  const HttpAnswer stale = Get(endpoint.Port(), "/healthz");
  EXPECT_EQ(stale.status, 503);
  // Only the start of the body is compared, because the time that follows it differs from run to
  // run.
  EXPECT_EQ(stale.body.rfind("no loop has shown it is alive for ", 0), 0u) << stale.body;
  // A new beat makes the process healthy again, so the 503 does not stick.
  EXPECT_TRUE(healthy_after_beat());
}

TEST(EndpointTest, BadAddressesAreRefusedAtStart) {
  // A port that is taken.
  metrics::Endpoint holder(std::make_shared<metrics::Registry>(), {});
  ASSERT_TRUE(holder.Start("127.0.0.1:0"));
  // The holder must stay alive until the end of the loop, or its port would be free again and the
  // last case would start.
  const std::string taken = "127.0.0.1:" + std::to_string(holder.Port());
  struct Case {
    std::string address, error;
  };
  // The first four are refused while the address is parsed ("listen tcp address ..."), the last
  // only at bind ("listen tcp ...: bind: ..."). 70000 is above 65535, the highest port, and an
  // IPv6 address without brackets has too many colons to tell where the port begins.
  const std::vector<Case> cases = {
      {"9100", "listen tcp address 9100: missing port in address"},
      {"127.0.0.1:http", "listen tcp address 127.0.0.1:http: invalid port"},
      {"127.0.0.1:70000", "listen tcp address 127.0.0.1:70000: invalid port"},
      {"::1:9100", "listen tcp address ::1:9100: too many colons in address"},
      {taken, "listen tcp " + taken + ": bind: Address already in use"},
  };
  for (const Case& c : cases) {
    metrics::Endpoint endpoint(std::make_shared<metrics::Registry>(), {});
    auto st = endpoint.Start(c.address);
    ASSERT_FALSE(st) << c.address;
    EXPECT_EQ(st.error().message(), c.error);
    // A failed start leaves the port at 0, the same value as after Close().
    EXPECT_EQ(endpoint.Port(), 0);
  }
  // A name that does not resolve.
  metrics::Endpoint endpoint(std::make_shared<metrics::Registry>(), {});
  // The top-level name .invalid is reserved and never resolves, so this does not depend on the
  // network's names.
  auto st = endpoint.Start("no-such-host.invalid:9100");
  ASSERT_FALSE(st);
  // The rest of the message comes from the lookup and can differ between systems, so only the part
  // before it is fixed.
  EXPECT_EQ(st.error().message().rfind("listen tcp no-such-host.invalid:9100: lookup ", 0), 0u)
      << st.error().message();
}

// Idle connections beyond the limits (from one source, and in all) are
// closed at once and counted; a scrape from another source still gets
// through while one source holds its share.
TEST(EndpointTest, ConnectionLimits) {
  auto registry = std::make_shared<metrics::Registry>();
  metrics::Endpoint::Options options;
  options.max_connections = 5;
  // The share of one source is smaller than the total, so three connections from one address still
  // leave two places for others.
  options.max_connections_per_source = 3;
  metrics::Endpoint endpoint(registry, options);
  ASSERT_TRUE(endpoint.Start("127.0.0.1:0"));
  // Opens a connection that seems to come from the given loopback address and sends nothing on it.
  // The caller owns the descriptor and has to close it.
  auto connect = [](const metrics::Endpoint& to_endpoint, const char* source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_endpoint.Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding before connecting sets the source address. The port in from is 0, so the system
    // picks one.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
  };
  // True when the endpoint closed the connection (without a byte).
  auto closed = [](int fd) {
    // The timeout keeps the test from hanging if the endpoint leaves the connection open: recv
    // then returns -1 after ten seconds, and the result is false.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // recv returns 0 only when the other side has closed in an orderly way with nothing left to
    // read.
    return ::recv(fd, &c, 1, 0) == 0;
  };
  // Gives -1 when the text does not parse or has no such series, so a real count of 0 can be told
  // from a missing one.
  auto refusals = [&] {
    Reader reader;
    auto e = reader.Read(registry->Exposition());
    return e ? e->Value("onguard_bridge_observability_refusals_total",
                        {{"outcome", "connection_limit"}})
                   .value_or(-1)
             : -1;
  };
  EXPECT_EQ(refusals(), 0);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect(endpoint, "127.0.0.2"));
  const int fourth = connect(endpoint, "127.0.0.2");  // over the 3 per source
  EXPECT_TRUE(closed(fourth));
  ::close(fourth);
  // Three connections are held and the fourth was refused, so this request is the fourth of five
  // in all and the first from its own address.
  EXPECT_EQ(Get(endpoint.Port(), "/healthz").status, 200);  // from 127.0.0.1
  EXPECT_EQ(refusals(), 1);

  // Over the limit in all, whatever the source.
  metrics::Endpoint::Options two;
  two.max_connections = 2;
  // The second endpoint shares the registry, so its refusals add to the same counter, which goes
  // from 1 to 2.
  metrics::Endpoint small(registry, two);
  ASSERT_TRUE(small.Start("127.0.0.1:0"));
  held.push_back(connect(small, "127.0.0.5"));
  held.push_back(connect(small, "127.0.0.6"));
  // Each of the three connections has its own source address, so only the limit in all can refuse
  // this one.
  const int third = connect(small, "127.0.0.7");
  EXPECT_TRUE(closed(third));
  ::close(third);
  // The refusal is counted on the listener's strand, which may close the
  // socket a moment before it counts.
  EXPECT_TRUE(WaitUntil([&] { return refusals() >= 2; }, 10s));
  // Waiting for at least 2 and then asking for exactly 2 also shows that the connections within
  // the limits were not counted.
  EXPECT_EQ(refusals(), 2);
  for (int fd : held) ::close(fd);
}

// Scrapes beside a storm of counting and of daemons coming and going: the
// counters never go backwards and every text parses.
TEST(EndpointTest, ScrapesWhileDaemonsCountAndComeAndGo) {
  auto registry = std::make_shared<metrics::Registry>();
  metrics::Endpoint endpoint(registry, {});
  ASSERT_TRUE(endpoint.Start("127.0.0.1:0"));
  std::atomic<bool> stop{false};
  std::vector<std::jthread> workers;
  for (int t = 0; t < 2; ++t) {
    // t is captured by value, because the loop changes it while the thread is already running.
    workers.emplace_back([&, t] {
      const std::string conf = "/d/" + std::to_string(t) + ".json";
      while (!stop.load()) {
        // The registration lasts for one turn of the loop, so every 1000 counts the daemon goes
        // away and comes back under the same name.
        auto r = metrics::Registry::Register(registry, conf, [] { return 1; });
        for (int i = 0; i < 1000; ++i) r->metrics().published_oneway.Add();
        r->SetState(3);
      }
    });
  }
  double last = 0;
  for (int i = 0; i < 20; ++i) {
    const HttpAnswer scrape = Get(endpoint.Port(), "/metrics");
    ASSERT_EQ(scrape.status, 200);
    Reader reader;
    auto e = reader.Read(scrape.body);
    ASSERT_TRUE(e) << reader.error();
    // The first scrapes may come before the worker has registered, so a missing series counts as
    // 0.
    const double now = e->Value("onguard_bridge_events_published_total",
                                {{"conf", "/d/0.json"}, {"mode", "oneway"}})
                           .value_or(0);
    // A counter that started again from 0 with a new registration, or lost counts when one ended,
    // would show up here as a smaller value.
    EXPECT_GE(now, last);
    last = now;
  }
  // The workers run until they see this flag, and the jthread destructors wait for them at the end
  // of the test.
  stop = true;
}

}  // namespace
