// The HTTP layer against real sockets: certificate checks, transport
// failures and their time-outs, and the cookie store of one operation.
#include "oaapi/http/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "rest_fixture.h"

namespace oaapi_test {
namespace {

using Clock = std::chrono::steady_clock;

TEST_F(RestTest, CertificateIsCheckedUnlessInsecure) {
  auto api = oaapi::NewOAApi("1.0", "", sim_.BaseUrl(), /*insecure=*/false, nullptr, nullptr, 0,
                             kAppId, ShortOAApiTimings());
  ASSERT_TRUE(api);
  auto st = (*api)->Login({"admin", "secret", "", "id-1"});
  ASSERT_FALSE(st);
  // The self-signed certificate is refused before any request is made.
  EXPECT_NE(st.error().message().find("certificate"), std::string::npos) << st.error().message();
  EXPECT_TRUE(sim_.Requests().empty());

  auto direct = oaapi::http::Request(ShortOAApiTimings(), false, "GET", sim_.BaseUrl() + "/x", {});
  EXPECT_FALSE(direct);
  EXPECT_TRUE(oaapi::http::Request(ShortOAApiTimings(), true, "GET", sim_.BaseUrl() + "/x", {}));
}

TEST_F(RestTest, TransportFailuresGiveTheClientsError) {
  auto api = LoggedIn();
  sim_.AddFault(Fault("GET", "/directories", Dropped()));
  auto list = api->GetDirectories();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message().find("Reuqest error"), std::string::npos);
  EXPECT_NE(list.error().message().find("/directories"), std::string::npos);

  // A reply slower than the request's time-out.
  oaapi::Timings t = ShortOAApiTimings();
  t.http_timeout = std::chrono::milliseconds(300);
  auto slow = Client("1.0", api->SessionID(), 0, t);
  sim::HttpResponse late = Reply(200, "{}");
  late.delay = std::chrono::seconds(3);
  sim_.AddFault(Fault("GET", "/session", late));
  // The reply would come after 3 s and succeed: the error itself shows the
  // request's own limit ended it (no wall-clock bound, which a loaded
  // machine could break).
  auto valid = slow->IsSessionValid();
  ASSERT_FALSE(valid);
  EXPECT_NE(valid.error().message().find("timed out"), std::string::npos)
      << valid.error().message();

  // Nobody listening.
  const std::string url = sim_.BaseUrl();
  sim_.Stop();
  auto refused = Client("1.0", api->SessionID())->IsSessionValid();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(url), std::string::npos);
}

// A server that accepts TCP connections and never answers the TLS hello.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpClientTest, TlsHandshakeHasItsOwnLimit) {
  SilentListener silent;
  oaapi::Timings t = ShortOAApiTimings();
  t.http_timeout = std::chrono::seconds(20);
  t.http_connect_timeout = std::chrono::seconds(20);
  t.http_tls_timeout = std::chrono::milliseconds(300);
  const auto start = Clock::now();
  auto r = oaapi::http::Request(t, true, "GET",
                                "https://127.0.0.1:" + std::to_string(silent.port()) + "/", {});
  ASSERT_FALSE(r);
  // Well before the 20 s limits, however loaded the machine.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  EXPECT_NE(r.error().message().find("TLS handshake timeout"), std::string::npos)
      << r.error().message();
}

TEST_F(RestTest, CookiesStayWithinOneOperation) {
  // Every answer sets a cookie; within one client it goes back, a new
  // operation starts with none.
  int n = 0;
  sim_.SetOverride([&n](const sim::HttpRequest&) -> std::optional<sim::HttpResponse> {
    sim::HttpResponse r;
    r.body = "{}";
    r.headers = {{"Set-Cookie", "affinity=node" + std::to_string(++n) + "; Path=/"}};
    return r;
  });
  oaapi::http::Client client(ShortOAApiTimings(), true);
  ASSERT_TRUE(client.Do("GET", sim_.BaseUrl() + "/api/access/onguard/openaccess/session", {}));
  ASSERT_TRUE(client.Do("GET", sim_.BaseUrl() + "/api/access/onguard/openaccess/session", {}));
  EXPECT_EQ(client.CookieHeader(), "affinity=node2");
  ASSERT_EQ(client.Cookies().size(), 1u);
  EXPECT_EQ(client.Cookies()[0].path, "/");

  auto api = Client("1.0", "s");
  ASSERT_TRUE(api->IsSessionValid());
  ASSERT_TRUE(api->IsSessionValid());
  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(reqs[0].HasHeader("Cookie"));
  EXPECT_EQ(reqs[1].Header("Cookie"), "affinity=node1");
  EXPECT_FALSE(reqs[2].HasHeader("Cookie"));
  EXPECT_FALSE(reqs[3].HasHeader("Cookie"));
}

TEST_F(RestTest, RedirectsAreNotFollowed) {
  sim::HttpResponse moved = Reply(302, "moved");
  moved.headers = {{"Location", "https://elsewhere.invalid/"}};
  sim_.AddFault(Fault("GET", "/session", moved));
  auto valid = Client("1.0", "s")->IsSessionValid();
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message(), "Reuqest error: [Code 302]. moved");
  EXPECT_EQ(sim_.Requests().size(), 1u);
}

}  // namespace
}  // namespace oaapi_test
