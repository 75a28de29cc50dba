// Who may acknowledge: the allow list, browsers, the bearer token, TLS and
// client certificates, the connection limits, and OnGuard refusing an
// acknowledgement; every refusal counted and logged at most once a second.
// And the server under the endpoint closed from within its own calls.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ack/endpoint.h"
#include "ack_test_support.h"
#include "base/address.h"
#include "httpserver/server.h"
#include "metrics/registry.h"

namespace {

using namespace std::chrono_literals;
using namespace ack_test;
using ack::AcknowledgeEndpoint;
using metrics::AckOutcome;

constexpr const char* kOkAnswer = R"({"out_parameter_value_map":{"SimultaneousAckStatus":1}})";
constexpr const char* kToken = "tok-8f2c91d0e4";
constexpr const char* kSuccessLine = "Acknowledged of event is SUCCESS, serial_number: 12";

std::vector<base::IpPrefix> Prefixes(const std::vector<std::string>& texts) {
  std::vector<base::IpPrefix> out;
  for (const std::string& t : texts) out.push_back(*base::IpPrefix::Parse(t));
  return out;
}

class AckAccessTest : public AckEndpointTest {
 protected:
  // One request from `source` with `headers` (each ending in CRLF) on a
  // connection of its own.
  Client::Reply From(const std::string& source, const std::string& headers = "",
                     const std::string& target = "/acknowledge") {
    Client c(port_, source);
    EXPECT_TRUE(c.connected()) << source;
    EXPECT_TRUE(c.Send(RequestText("POST", target, kFullBody, headers + "Connection: close\r\n")));
    return c.Read();
  }
};

// The table: each setting with requests it lets in and requests it
// refuses. A refusal never reaches OnGuard, and is counted by its outcome;
// a source outside the allow list gets no answer (status 0): its
// connection is closed at accept.
TEST_F(AckAccessTest, RequestsUnderEachSetting) {
  sim_.SetExecuteMethodReply(200, kOkAnswer);
  struct Request {
    std::string source;
    std::string headers;
    int status;
    AckOutcome outcome;
  };
  struct Setting {
    std::string name;
    AcknowledgeEndpoint::Access access;
    std::vector<Request> requests;
  };
  const std::string bearer = fmt::format("Authorization: Bearer {}\r\n", kToken);
  AcknowledgeEndpoint::Access allow_one;
  allow_one.allow_from = Prefixes({"127.0.0.1"});
  AcknowledgeEndpoint::Access allow_net;
  allow_net.allow_from = Prefixes({"2001:db8::/32", "127.0.0.0/30"});
  AcknowledgeEndpoint::Access token;
  token.token = kToken;
  AcknowledgeEndpoint::Access both = allow_one;
  both.token = kToken;
  const std::vector<Setting> settings = {
      {"none: as without the settings",
       {},
       {
           {"127.0.0.1", "", 200, AckOutcome::kSuccess},
           {"127.0.0.2", "", 200, AckOutcome::kSuccess},
           {"127.0.0.1", "Authorization: Bearer anything\r\n", 200, AckOutcome::kSuccess},
           {"127.0.0.1", "Origin: https://evil.example\r\n", 403, AckOutcome::kBrowserOrigin},
           {"127.0.0.1", "Origin: null\r\n", 403, AckOutcome::kBrowserOrigin},
           {"127.0.0.1", "origin: http://127.0.0.1:3333\r\n", 403, AckOutcome::kBrowserOrigin},
       }},
      {"allow one address",
       allow_one,
       {
           {"127.0.0.1", "", 200, AckOutcome::kSuccess},
           {"127.0.0.2", "", 0, AckOutcome::kForbiddenSource},
           {"127.0.0.2", "Origin: https://evil.example\r\n", 0, AckOutcome::kForbiddenSource},
       }},
      {"allow prefixes",
       allow_net,
       {
           {"127.0.0.3", "", 200, AckOutcome::kSuccess},
           {"127.0.0.4", "", 0, AckOutcome::kForbiddenSource},
       }},
      {"token",
       token,
       {
           {"127.0.0.1", bearer, 200, AckOutcome::kSuccess},
           {"127.0.0.2", fmt::format("Authorization: bearer   {}\r\n", kToken), 200,
            AckOutcome::kSuccess},
           {"127.0.0.1", "", 401, AckOutcome::kUnauthorized},
           {"127.0.0.1", "Authorization: Bearer tok-8f2c91d0e\r\n", 401, AckOutcome::kUnauthorized},
           {"127.0.0.1", fmt::format("Authorization: Bearer {}x\r\n", kToken), 401,
            AckOutcome::kUnauthorized},
           {"127.0.0.1", fmt::format("Authorization: Basic {}\r\n", kToken), 401,
            AckOutcome::kUnauthorized},
           {"127.0.0.1", "Authorization: Bearer\r\n", 401, AckOutcome::kUnauthorized},
           {"127.0.0.1", bearer + "Origin: https://evil.example\r\n", 403,
            AckOutcome::kBrowserOrigin},
       }},
      {"allow list and token",
       both,
       {
           {"127.0.0.1", bearer, 200, AckOutcome::kSuccess},
           {"127.0.0.2", bearer, 0, AckOutcome::kForbiddenSource},
           {"127.0.0.2", "", 0, AckOutcome::kForbiddenSource},  // the source is checked first
           {"127.0.0.1", "", 401, AckOutcome::kUnauthorized},
       }},
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    endpoint_.reset();
    metrics_ = std::make_shared<metrics::DaemonMetrics>();
    StartEndpoint(setting.access);
    std::map<AckOutcome, std::uint64_t> expected;
    for (const Request& r : setting.requests) {
      SCOPED_TRACE(r.source + " " + r.headers);
      sim_.ClearRequests();
      const Client::Reply reply = From(r.source, r.headers);
      EXPECT_EQ(reply.status, r.status);
      EXPECT_EQ(reply.body, "");
      const bool challenged =
          reply.head.find("\r\nWWW-Authenticate: Bearer\r\n") != std::string::npos;
      EXPECT_EQ(challenged, r.status == 401) << reply.head;
      EXPECT_EQ(AckCalls().size(), r.status == 200 ? 1u : 0u);
      ++expected[r.outcome];
      EXPECT_EQ(Outcomes(r.outcome), expected[r.outcome]);
    }
    // Another path is refused alike before it is routed.
    if (!setting.access.allow_from.empty()) {
      EXPECT_EQ(From("127.0.0.9", "", "/other").status, 0);
    }
  }
  EXPECT_TRUE(Failures().empty());
  // The token is never written to the log.
  for (const std::string& line : log_.Messages()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("tok-8f2c91d0e"), std::string::npos) << line;
  }
}

// A refusal's log line names the source and the reason; more of the same
// reason within a second make no line, and the next line says how many.
TEST_F(AckAccessTest, RefusalsLoggedOnceASecondPerReason) {
  AcknowledgeEndpoint::Access access;
  access.allow_from = Prefixes({"127.0.0.1"});
  StartEndpoint(access);
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(From("127.0.0.2").status, 0);
  EXPECT_EQ(From("127.0.0.1", "Origin: https://evil.example\r\n").status, 403);
  const bool within_a_second = Clock::now() - start < 1s;
  const std::vector<std::string> lines = log_.Messages();
  if (within_a_second) {
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Acknowledge endpoint refused 127.0.0.2 (forbidden_source): source not "
                         "in AckAllowFrom",
                         "Acknowledge endpoint refused 127.0.0.1 (browser_origin): request from a "
                         "browser (Origin header)"}));
  }
  EXPECT_EQ(Outcomes(AckOutcome::kForbiddenSource), 5u);
  // A second later the next refusal is logged with the count held back.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(From("127.0.0.3").status, 0);
  const std::string last = log_.Messages().back();
  EXPECT_EQ(last.rfind("Acknowledge endpoint refused 127.0.0.3 (forbidden_source): source not in "
                       "AckAllowFrom (",
                       0),
            0u)
      << last;
  if (within_a_second) {
    EXPECT_EQ(last,
              "Acknowledge endpoint refused 127.0.0.3 (forbidden_source): source not in "
              "AckAllowFrom (4 more since the last line)");
  }
  EXPECT_TRUE(AckCalls().empty());
}

// Sources outside the allow list cannot crowd out the one inside it: as
// many idle connections from four strangers as the endpoint has slots, and
// strangers that keep connecting and sending requests meanwhile, leave the
// Zenthra side's acknowledgements their 200. A stranger's connection is
// closed at accept, counted, and never holds a slot.
TEST_F(AckAccessTest, StrangersCannotCrowdOutTheAllowedSource) {
  sim_.SetExecuteMethodReply(200, kOkAnswer);
  // Long enough that an idle connection held at all would be held
  // throughout.
  timings_.request_limit = 30s;
  timings_.first_byte_limit = 30s;
  AcknowledgeEndpoint::Access access;
  access.allow_from = Prefixes({"127.0.0.1"});
  access.token = kToken;
  StartEndpoint(access);  // the default limits: 64 in all, 16 per source
  const std::string bearer = fmt::format("Authorization: Bearer {}\r\n", kToken);

  std::vector<std::unique_ptr<Client>> idle;
  for (int source = 2; source <= 5; ++source) {
    for (int i = 0; i < 16; ++i) {
      idle.push_back(std::make_unique<Client>(port_, fmt::format("127.0.0.{}", source)));
      ASSERT_TRUE(idle.back()->connected());
    }
  }
  // Each has been held or refused.
  ASSERT_TRUE(WaitUntil([&] {
    return endpoint_->OpenConnections() + Outcomes(AckOutcome::kForbiddenSource) == idle.size();
  })) << endpoint_->OpenConnections();

  // Strangers that keep trying: connections, some with a request.
  std::atomic<bool> stop{false};
  std::atomic<int> tries{0};
  std::thread strangers([&] {
    for (int n = 0; !stop.load(); ++n) {
      Client c(port_, fmt::format("127.0.0.{}", 2 + n % 4));
      if (n % 2 == 0) (void)c.Send(RequestText("POST", "/acknowledge", kFullBody));
      tries.fetch_add(1);
    }
  });
  struct StopAtEnd {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopAtEnd() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } stop_at_end{stop, strangers};
  ASSERT_TRUE(WaitUntil([&] { return tries.load() >= 20; }));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(From("127.0.0.1", bearer).status, 200);
  }
  stop.store(true);
  strangers.join();

  EXPECT_EQ(Outcomes(AckOutcome::kSuccess), 5u);
  EXPECT_EQ(AckCalls().size(), 5u);
  // The idle strangers were closed, none by the limits.
  for (const auto& c : idle) EXPECT_TRUE(c->ClosedByPeer(5s));
  EXPECT_GE(Outcomes(AckOutcome::kForbiddenSource), idle.size() + 20);
  EXPECT_EQ(Outcomes(AckOutcome::kConnectionLimit), 0u);
  EXPECT_TRUE(WaitUntil([&] { return endpoint_->OpenConnections() == 0; }));
  EXPECT_TRUE(WaitUntil([&] {
    return log_.Has(
        "Acknowledge endpoint refused 127.0.0.2 (forbidden_source): source not in AckAllowFrom");
  }));
}

// A refused request (401, 403) ends its connection: the reply says
// "Connection: close" and the connection closes, though the client asked
// to keep it; an accepted one stays open.
TEST_F(AckAccessTest, RefusedRequestsCloseTheConnection) {
  sim_.SetExecuteMethodReply(200, kOkAnswer);
  timings_.request_limit = 30s;  // only the refusal can close the connection
  timings_.first_byte_limit = 30s;
  AcknowledgeEndpoint::Access access;
  access.token = kToken;
  StartEndpoint(access);
  const std::string bearer = fmt::format("Authorization: Bearer {}\r\n", kToken);
  struct Case {
    std::string name;
    std::string headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", "", 401},
      {"a wrong token", "Authorization: Bearer tok-wrong\r\n", 401},
      {"a browser", bearer + "Origin: https://evil.example\r\n", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send(RequestText("POST", "/acknowledge", kFullBody, c.headers)));
    const Client::Reply reply = client.Read();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.head.find("\r\nConnection: close\r\n"), std::string::npos) << reply.head;
    EXPECT_TRUE(client.ClosedByPeer(10s));
    EXPECT_TRUE(WaitUntil([&] { return endpoint_->OpenConnections() == 0; }));
  }
  Client kept(port_);
  ASSERT_TRUE(kept.Send(RequestText("POST", "/acknowledge", kFullBody, bearer)));
  const Client::Reply reply = kept.Read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.head.find("Connection: close"), std::string::npos) << reply.head;
  EXPECT_EQ(endpoint_->OpenConnections(), 1u);
  EXPECT_EQ(AckCalls().size(), 1u);
}

// OnGuard refusing the acknowledgement (a 4xx but 401) is an answer: the
// requester gets 404 and the endpoint stays; a 401, a 5xx or a failure on
// the wire still close it and reach the daemon.
TEST_F(AckAccessTest, OnGuardRefusalLeavesTheConnection) {
  struct Case {
    int onguard_status;
    int status;   // to the requester; 0: closed without a reply
    bool closes;  // the endpoint closes and the daemon hears of it
    AckOutcome outcome;
  };
  const std::vector<Case> cases = {
      {404, 404, false, AckOutcome::kRefusedByOnGuard},
      {400, 404, false, AckOutcome::kRefusedByOnGuard},
      {409, 404, false, AckOutcome::kRefusedByOnGuard},
      {401, 0, true, AckOutcome::kCallFailed},
      {500, 0, true, AckOutcome::kCallFailed},
      {503, 0, true, AckOutcome::kCallFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.onguard_status);
    endpoint_.reset();
    {
      std::lock_guard lock(mu_);
      failures_.clear();
    }
    metrics_ = std::make_shared<metrics::DaemonMetrics>();
    LockedLog log;
    endpoint_ = MakeEndpoint("127.0.0.1:0", log);
    endpoint_->Start();
    ASSERT_TRUE(WaitUntil([&] { return endpoint_->Port() != 0; }));
    port_ = endpoint_->Port();
    sim_.SetExecuteMethodReply(c.onguard_status, "no such alarm");
    const Client::Reply reply = Exchange("POST", "/acknowledge", kFullBody);
    EXPECT_EQ(reply.status, c.status);
    ASSERT_TRUE(WaitUntil([&] { return !log.Messages().empty(); }));
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Acknowledged of event is FAILED, "
                                                       "serial_number: 12, problem with generate "
                                                       "acknowledge"});
    EXPECT_EQ(Outcomes(c.outcome), 1u);
    if (c.closes) {
      EXPECT_EQ(Failures(), std::vector<std::string>{fmt::format(
                                "Reuqest error: [Code {}]. no such alarm", c.onguard_status)});
      EXPECT_EQ(endpoint_->Port(), 0);
    } else {
      EXPECT_TRUE(Failures().empty());
      // Still serving, on the same port.
      sim_.SetExecuteMethodReply(200, kOkAnswer);
      EXPECT_EQ(endpoint_->Port(), port_);
      EXPECT_EQ(Exchange("POST", "/acknowledge", kFullBody).status, 200);
    }
  }
}

// ---- TLS ---------------------------------------------------------------------------------

class AckTlsTest : public AckAccessTest {
 protected:
  void SetUp() override {
    AckAccessTest::SetUp();
    ASSERT_TRUE(certs_.Make());
    sim_.SetExecuteMethodReply(200, kOkAnswer);
  }

  AcknowledgeEndpoint::Access Tls(bool client_ca) const {
    AcknowledgeEndpoint::Access access;
    access.tls.cert_file = certs_.server_chain;
    access.tls.key_file = certs_.server_key;
    if (client_ca) access.tls.client_ca_file = certs_.ca;
    return access;
  }

  // A request over TLS, with the client certificate `cert` when not empty.
  Client::Reply OverTls(const std::string& cert = "", const std::string& key = "") {
    Client c(port_);
    EXPECT_TRUE(c.connected());
    if (!c.StartTls(certs_.ca, cert, key)) return Client::Reply{};
    if (!c.Send(RequestText("POST", "/acknowledge", kFullBody, "Connection: close\r\n"))) {
      return Client::Reply{};
    }
    return c.Read();
  }

  Certificates certs_;
};

TEST_F(AckTlsTest, HttpsOnly) {
  StartEndpoint(Tls(false));
  EXPECT_EQ(OverTls().status, 200);
  EXPECT_EQ(AckCalls().size(), 1u);
  // Plain HTTP gets no HTTP answer: the handshake fails.
  const Client::Reply plain = Exchange("POST", "/acknowledge", kFullBody);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(AckCalls().size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return Outcomes(AckOutcome::kTlsHandshake) == 1; }));
  EXPECT_EQ(Outcomes(AckOutcome::kSuccess), 1u);
  // A client certificate is not asked for, and does no harm.
  EXPECT_EQ(OverTls(certs_.client, certs_.client_key).status, 200);
}

TEST_F(AckTlsTest, ClientCertificateRequired) {
  StartEndpoint(Tls(true));
  struct Case {
    std::string name;
    std::string cert, key;
    int status;
  };
  const std::vector<Case> cases = {
      {"signed by the client CA", certs_.client, certs_.client_key, 200},
      {"none", "", "", 0},
      {"signed by another CA", certs_.stranger, certs_.stranger_key, 0},
  };
  std::uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.ClearRequests();
    EXPECT_EQ(OverTls(c.cert, c.key).status, c.status);
    EXPECT_EQ(AckCalls().size(), c.status == 200 ? 1u : 0u);
    if (c.status == 0) {
      ++refused;
      EXPECT_TRUE(WaitUntil([&] { return Outcomes(AckOutcome::kTlsHandshake) == refused; }));
    }
  }
  EXPECT_TRUE(WaitUntil([&] {
    return log_.Has("Acknowledge endpoint refused 127.0.0.1 (tls_handshake): TLS handshake failed");
  }));
}

// A client that does not finish its TLS handshake, or sends nothing once
// it has, is dropped after the short first-byte limit, long before the
// request limit; one that is quick is served.
TEST_F(AckTlsTest, HandshakeLimit) {
  timings_.request_limit = 30s;
  timings_.first_byte_limit = 200ms;
  StartEndpoint(Tls(false));
  const auto start = Clock::now();
  Client silent(port_);  // no ClientHello at all
  Client stalled(port_);
  ASSERT_TRUE(stalled.Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));  // a record begun
  Client quiet(port_);
  ASSERT_TRUE(quiet.StartTls(certs_.ca));  // the handshake, then no request
  EXPECT_TRUE(silent.ClosedByPeer(10s));
  EXPECT_TRUE(stalled.ClosedByPeer(10s));
  EXPECT_TRUE(quiet.ClosedByPeer(10s));
  EXPECT_GE(Clock::now() - start, timings_.first_byte_limit);
  EXPECT_TRUE(WaitUntil([&] { return Outcomes(AckOutcome::kTlsHandshake) == 2; }));
  EXPECT_EQ(OverTls().status, 200);
}

// The files are read at each start: one that cannot be read is one ERROR
// line and the endpoint stays closed; a renewed certificate is served by
// the next endpoint without anything else changing.
TEST_F(AckTlsTest, FilesReadAtEachStart) {
  AcknowledgeEndpoint::Access missing = Tls(false);
  missing.tls.key_file = certs_.dir.path() + "/gone.key";
  endpoint_ = MakeEndpoint("127.0.0.1:0", log_, missing);
  endpoint_->Start();
  ASSERT_TRUE(WaitUntil([&] { return !log_.Messages().empty(); }));
  std::this_thread::sleep_for(5 * timings_.bind_retry);  // retries would have logged by now
  EXPECT_EQ(log_.Messages(),
            std::vector<std::string>{
                fmt::format("HTTP server ListenAndServeTLS: TLS key {}: No such file or directory",
                            missing.tls.key_file)});
  EXPECT_EQ(endpoint_->Port(), 0);

  // A certificate file that holds no certificate.
  AcknowledgeEndpoint::Access garbage = Tls(false);
  garbage.tls.cert_file = certs_.dir.Write("garbage.pem", "not a certificate\n");
  LockedLog log;
  auto broken = MakeEndpoint("127.0.0.1:0", log, garbage);
  broken->Start();
  ASSERT_TRUE(WaitUntil([&] { return !log.Messages().empty(); }));
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_EQ(
      log.Messages()[0].rfind(
          fmt::format("HTTP server ListenAndServeTLS: TLS certificate {}: ", garbage.tls.cert_file),
          0),
      0u)
      << log.Messages()[0];
  EXPECT_EQ(broken->Port(), 0);

  // The same paths with usable files: the next start serves them.
  endpoint_.reset();
  StartEndpoint(Tls(false));
  EXPECT_EQ(OverTls().status, 200);
}

// ---- Connection limits ----------------------------------------------------------------

// A flood of idle connections: beyond 16 per source and 64 in all they are
// closed at once and counted, the descriptors held stay bounded, and an
// acknowledgement from another source gets through meanwhile.
TEST_F(AckAccessTest, FloodOfIdleConnections) {
  sim_.SetExecuteMethodReply(200, kOkAnswer);
  timings_.request_limit = 20s;  // the flood stays idle throughout
  timings_.first_byte_limit = 20s;
  StartEndpoint();
  const int baseline = OpenDescriptors();

  // 200 from one source, then 200 more from three others.
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 200; ++i) flood.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
  for (int i = 0; i < 200; ++i) {
    flood.push_back(std::make_unique<Client>(port_, fmt::format("127.0.0.{}", 3 + i % 3)));
  }
  for (const auto& c : flood) ASSERT_TRUE(c->connected());
  const std::uint64_t sent = flood.size();
  ASSERT_TRUE(WaitUntil([&] {
    return Outcomes(AckOutcome::kConnectionLimit) + endpoint_->OpenConnections() == sent;
  })) << Outcomes(AckOutcome::kConnectionLimit)
      << " " << endpoint_->OpenConnections();
  const std::size_t held = endpoint_->OpenConnections();
  EXPECT_EQ(held, 64u);  // 16 from each of the four sources
  EXPECT_EQ(Outcomes(AckOutcome::kConnectionLimit), sent - 64);
  // The process's descriptors: the flood's own client ends, and what the
  // endpoint holds.
  const int server_side = OpenDescriptors() - baseline - static_cast<int>(flood.size());
  EXPECT_LE(server_side, 64 + 4) << "descriptors held for the flood: " << server_side;
  // Those closed at once read the end of the stream.
  int closed = 0;
  for (const auto& c : flood) closed += c->ClosedByPeer(10ms);
  EXPECT_EQ(closed, static_cast<int>(sent - 64));

  // The limit in all is reached: a fifth source is refused too; with room
  // made, an acknowledgement gets through.
  EXPECT_EQ(From("127.0.0.1").status, 0);
  flood.erase(flood.begin(), flood.begin() + 200);  // the first source's
  ASSERT_TRUE(WaitUntil([&] { return endpoint_->OpenConnections() == 48; }));
  EXPECT_EQ(From("127.0.0.1").status, 200);
  EXPECT_EQ(Outcomes(AckOutcome::kSuccess), 1u);
  std::printf(
      "flood: %zu connections sent, %zu held, %llu closed at accept, %d descriptors "
      "held by the endpoint\n",
      static_cast<std::size_t>(sent), held, static_cast<unsigned long long>(sent - held),
      server_side);
}

// During a flood from one source the per-source limit keeps room for the
// Zenthra side: its acknowledgements succeed throughout.
TEST_F(AckAccessTest, AcknowledgementsGetThroughAFlood) {
  sim_.SetExecuteMethodReply(200, kOkAnswer);
  timings_.request_limit = 20s;
  timings_.first_byte_limit = 20s;
  AcknowledgeEndpoint::Access access;
  access.max_connections = 8;
  access.max_connections_per_source = 3;
  StartEndpoint(access);
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 30; ++i) {
    flood.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
    if (i % 10 == 0) {
      EXPECT_EQ(From("127.0.0.1").status, 200);
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return Outcomes(AckOutcome::kConnectionLimit) == 27; }));
  EXPECT_EQ(endpoint_->OpenConnections(), 3u);
  EXPECT_EQ(Outcomes(AckOutcome::kSuccess), 3u);
  // Kept-alive connections of the Zenthra side count too: the settings
  // bound them.
  std::vector<std::unique_ptr<Client>> own;
  for (int i = 0; i < 3; ++i) own.push_back(std::make_unique<Client>(port_, "127.0.0.1"));
  ASSERT_TRUE(WaitUntil([&] { return endpoint_->OpenConnections() == 6u; }));
  EXPECT_EQ(From("127.0.0.1").status, 0);  // a fourth from that source
  EXPECT_TRUE(WaitUntil([&] { return Outcomes(AckOutcome::kConnectionLimit) == 28; }));
}

// A new endpoint of the same address binds at once after the old one's
// Close: no "Address already in use" at a reconnection.
TEST_F(AckAccessTest, ReplacingTheEndpointFindsThePortFree) {
  StartEndpoint();
  const std::string address = fmt::format("127.0.0.1:{}", port_);
  sim_.SetExecuteMethodReply(200, kOkAnswer);
  for (int i = 0; i < 200; ++i) {
    // A client connected to the old endpoint, as at a real reconnection.
    Client open(port_);
    auto next = MakeEndpoint(address, log_);
    endpoint_->Close();
    next->Start();
    endpoint_ = std::move(next);
    ASSERT_TRUE(WaitUntil([&] { return endpoint_->Port() != 0 || !log_.Messages().empty(); }));
    ASSERT_TRUE(log_.Messages().empty()) << "at replacement " << i << ": " << log_.Messages()[0];
  }
  EXPECT_EQ(Exchange("POST", "/acknowledge", kFullBody).status, 200);
}

// The per-source limit counts an IPv6 peer by its /64 and an IPv4 peer,
// in either form, by its address.
TEST(SourceKeyTest, IPv6ByItsNetworkIPv4ByItsAddress) {
  struct Case {
    std::string peer;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"127.0.0.2", "127.0.0.2"},
      {"::ffff:127.0.0.2", "127.0.0.2"},
      {"10.1.2.255", "10.1.2.255"},
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"2001:db8:1:2:0:ffff:a01:203", "2001:db8:1:2::"},
      {"fe80::1", "fe80::"},
      {"::1", "::"},
      {"::", "::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    const base::Result<base::IpAddress> peer = base::ParseIpAddress(c.peer);
    ASSERT_TRUE(peer);
    EXPECT_EQ(base::IpAddressText(httpserver::SourceKey(*peer)), c.key);
  }
  // One /64 is one key, wherever in it; the next /64 is another.
  const auto key = [](const char* text) {
    return httpserver::SourceKey(*base::ParseIpAddress(text));
  };
  EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:8000::9"));
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
  EXPECT_EQ(key("127.0.0.2"), key("::ffff:127.0.0.2"));
  EXPECT_NE(key("127.0.0.2"), key("127.0.0.3"));
}

// The server under the endpoint closed from within its own calls, a
// handler's and an event's: that Close does not wait for the call it is
// made from, the connection ends without a reply, the listener goes, and
// the owner's Close afterwards returns at once.
TEST(ServerClosedFromItsCallsTest, CloseDoesNotWaitForItsOwnCall) {
  struct Case {
    std::string name;
    std::size_t max_connections;  // 0: every connection refused (the event's case)
  };
  const std::vector<Case> cases = {{"handler", 64}, {"refusal event", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<httpserver::Server> server;
    std::mutex mu;
    int calls = 0;
    std::optional<Clock::duration> close_took;
    const auto close_from_call = [&] {
      const auto start = Clock::now();
      server->Close();
      std::lock_guard lock(mu);
      ++calls;
      close_took = Clock::now() - start;
    };
    httpserver::Options options;
    options.address = "127.0.0.1:0";
    options.max_connections = c.max_connections;
    httpserver::Events events;
    events.on_refused = [&](httpserver::Refusal, const std::string&) { close_from_call(); };
    httpserver::Handler handler = [&](const httpserver::Request&) {
      close_from_call();
      return httpserver::Answer::Now(httpserver::Response{});
    };
    server = std::make_shared<httpserver::Server>(options, handler, events);
    ASSERT_TRUE(server->Start());
    const std::uint16_t port = server->Port();
    ASSERT_NE(port, 0);
    Client client(port);
    ASSERT_TRUE(client.connected());
    (void)client.Send(RequestText("POST", "/", kFullBody));
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_EQ(client.unread(), "");
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mu);
      return close_took.has_value();
    }));
    {
      std::lock_guard lock(mu);
      EXPECT_LT(*close_took, kDeadline / 4);
    }
    EXPECT_EQ(server->Port(), 0);
    EXPECT_TRUE(WaitUntil([&] { return !Client(port).connected(); }));
    const auto start = Clock::now();
    server->Close();
    EXPECT_LT(Clock::now() - start, kDeadline / 4);
    server.reset();
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, 1);
  }
}

}  // namespace
