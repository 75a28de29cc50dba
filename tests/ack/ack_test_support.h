// What the acknowledge endpoint's suites share: a log that threads may
// write while the test reads it, an HTTP client over plain TCP or TLS that
// can send from any loopback source address, certificates made for the
// test, and the fixture (an endpoint in front of the simulated OnGuard).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "ack/endpoint.h"
#include "base/log.h"
#include "common/short_timings.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "metrics/registry.h"
#include "oaapi/api.h"
#include "onguard/onguard_sim.h"

namespace ack_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::WaitUntil;

constexpr const char* kAppId = "0b5a6a7c-3c3e-4e0b-9a3c-6a5b4c3d2e1f";
constexpr auto kDeadline = 20s;  // generous: the machine may be loaded

// The descriptors this process holds now.
inline int OpenDescriptors() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
  ::closedir(dir);
  return n - 1;  // the directory's own
}

// ---- A log that threads may write while the test reads it ------------------

// The logger shares the buffer, so that a request still running when a test
// ends (its server closed without waiting for it) writes into a live buffer.
class LockedLog {
 public:
  std::shared_ptr<std::ostream> stream() { return {buffer_, &buffer_->out}; }

  // The messages, each without its date and time.
  std::vector<std::string> Messages() {
    std::string text;
    {
      std::lock_guard lock(buffer_->mu);
      text = buffer_->text;
    }
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
      out.push_back(l.size() > 20 ? l.substr(20) : l);
    }
    return out;
  }
  bool Has(const std::string& message) {
    for (const std::string& m : Messages()) {
      if (m == message) return true;
    }
    return false;
  }

 private:
  struct Buffer : std::streambuf {
    int overflow(int c) override {
      std::lock_guard lock(mu);
      if (c != traits_type::eof()) text.push_back(static_cast<char>(c));
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu);
      text.append(s, static_cast<std::size_t>(n));
      return n;
    }

    std::mutex mu;
    std::string text;
    std::ostream out{this};
  };
  std::shared_ptr<Buffer> buffer_ = std::make_shared<Buffer>();
};

// ---- A plain HTTP client ---------------------------------------------------------

class Client {
 public:
  // Connects to 127.0.0.1:port from `source` (any address of 127/8: Linux
  // routes them all on the loopback); connected() is false when refused.
  explicit Client(std::uint16_t port, const std::string& source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Speaks TLS from now on, checking the server against `ca_file`, with a
  // client certificate when `cert_file` is given. False when the handshake
  // fails (with TLS 1.3 a refused client certificate shows only at the
  // first read).
  bool StartTls(const std::string& ca_file, const std::string& cert_file = "",
                const std::string& key_file = "") {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) return false;
    if (!cert_file.empty() &&
        (SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1)) {
      return false;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const bool ok = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ssl_ != nullptr
                            ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                            : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next reply: status code, head and body (by Content-Length). Status
  // 0 when the connection ended (or the deadline passed) before a whole
  // reply came.
  struct Reply {
    int status = 0;
    std::string head;
    std::string body;
  };
  Reply Read(Clock::duration limit = kDeadline) {
    const auto end = Clock::now() + limit;
    Reply reply;
    for (;;) {
      const auto head_end = buffer_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        reply.head = buffer_.substr(0, head_end + 2);
        std::size_t length = 0;
        const auto cl = Lower(reply.head).find("\r\ncontent-length:");
        if (cl != std::string::npos) {
          length = std::stoul(reply.head.substr(cl + 17));
        }
        if (buffer_.size() >= head_end + 4 + length) {
          reply.body = buffer_.substr(head_end + 4, length);
          reply.status = std::stoi(reply.head.substr(9, 3));
          buffer_.erase(0, head_end + 4 + length);
          return reply;
        }
      }
      if (!Fill(end)) return Reply{};
    }
  }

  // True when the server closes the connection (end of stream or reset)
  // before the deadline, after any bytes it still sends.
  bool ClosedByPeer(Clock::duration limit = kDeadline) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (!Fill(end)) return !timed_out_;
    }
    return false;
  }

  // What arrived but was not read as a reply.
  const std::string& unread() const { return buffer_; }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Reads what is there; false at the end of the stream, an error or the
  // deadline.
  bool Fill(Clock::time_point end) {
    timed_out_ = false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      timed_out_ = true;
      return false;
    }
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready <= 0) {
        timed_out_ = ready == 0;
        return false;
      }
    }
    char chunk[8192];
    const ssize_t n =
        ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    if (ssl_ != nullptr && n <= 0) {
      // A TLS record without application data (a session ticket): read on.
      const int why = SSL_get_error(ssl_, static_cast<int>(n));
      ERR_clear_error();
      return why == SSL_ERROR_WANT_READ;
    }
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  bool timed_out_ = false;
};

inline std::string RequestText(const std::string& method, const std::string& target,
                               const std::string& body, const std::string& extra_headers = "") {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: bridge\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n{}\r\n{}",
      method, target, body.size(), extra_headers, body);
}

inline constexpr const char* kFullBody =
    R"({"serial_number":12,"ack_status":1,"controller_id":3,"event_type":7,"timestamp":1557822600})";

// ---- Certificates ----------------------------------------------------------------------

// A test CA, a server certificate for 127.0.0.1 that it signed (the file
// holds the chain: the server's certificate, then the CA's), a client
// certificate it signed, and a client certificate of another CA. Made with
// the openssl program (EC keys: quick).
struct Certificates {
  TempDir dir;
  std::string ca, server_chain, server_key, client, client_key, stranger, stranger_key;

  bool Make() {
    const std::string d = dir.path();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    dir.Write("server.ext", "subjectAltName=IP:127.0.0.1\n");
    dir.Write("client.ext", "extendedKeyUsage=clientAuth\n");
    const std::vector<std::string> steps = {
        fmt::format("openssl req -x509 {} -keyout {d}/ca.key -out {d}/ca.pem -days 2 "
                    "-subj /CN=test-ca",
                    ec, fmt::arg("d", d)),
        fmt::format("openssl req -x509 {} -keyout {d}/other.key -out {d}/other.pem -days 2 "
                    "-subj /CN=other-ca",
                    ec, fmt::arg("d", d)),
        fmt::format("openssl req {} -keyout {d}/server.key -out {d}/server.csr -subj /CN=127.0.0.1",
                    ec, fmt::arg("d", d)),
        fmt::format("openssl x509 -req -in {d}/server.csr -CA {d}/ca.pem -CAkey {d}/ca.key "
                    "-CAcreateserial -out {d}/server.pem -days 2 -extfile {d}/server.ext",
                    fmt::arg("d", d)),
        fmt::format("openssl req {} -keyout {d}/client.key -out {d}/client.csr -subj /CN=zenthra",
                    ec, fmt::arg("d", d)),
        fmt::format("openssl x509 -req -in {d}/client.csr -CA {d}/ca.pem -CAkey {d}/ca.key "
                    "-CAcreateserial -out {d}/client.pem -days 2 -extfile {d}/client.ext",
                    fmt::arg("d", d)),
        fmt::format("openssl req {} -keyout {d}/stranger.key -out {d}/stranger.csr "
                    "-subj /CN=stranger",
                    ec, fmt::arg("d", d)),
        fmt::format("openssl x509 -req -in {d}/stranger.csr -CA {d}/other.pem -CAkey "
                    "{d}/other.key -CAcreateserial -out {d}/stranger.pem -days 2 -extfile "
                    "{d}/client.ext",
                    fmt::arg("d", d)),
    };
    for (const std::string& step : steps) {
      if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) {
        ADD_FAILURE() << "failed: " << step;
        return false;
      }
    }
    // The server's file holds the chain: its certificate, then the CA's.
    auto read = [](const std::string& path) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    ca = d + "/ca.pem";
    server_chain = dir.Write("server-chain.pem", read(d + "/server.pem") + read(ca));
    server_key = d + "/server.key";
    client = d + "/client.pem";
    client_key = d + "/client.key";
    stranger = d + "/stranger.pem";
    stranger_key = d + "/stranger.key";
    return true;
  }
};

// ---- The fixture ---------------------------------------------------------------------

class AckEndpointTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    sim_.RequireApplicationId(kAppId);
    sim_.AddUser("admin", "secret", "id-1");
    oaapi::Timings client_timings = test_support::ShortOAApiTimings();
    auto api = oaapi::NewOAApi("1.0", "", sim_.BaseUrl(), true, base::Logger::Discard("oaapi"),
                               nullptr, 0, kAppId, client_timings);
    ASSERT_TRUE(api) << api.error().message();
    api_ = *api;
    auto login = api_->Login({"admin", "secret", "", "id-1"});
    ASSERT_TRUE(login) << login.error().message();
    api_->InitAppid();
    sim_.ClearRequests();

    timings_.bind_retry = 50ms;
    timings_.request_limit = 1s;
    // A test that holds OnGuard's answer does not wait long for Close.
    timings_.close_wait = 300ms;
  }

  void TearDown() override {
    endpoint_.reset();
    // Close waits for running calls only so long (close_wait): one may
    // still hold the client on the acknowledgement pool. It ends before the
    // simulated OnGuard and the process do, so that no TLS request outlives
    // OpenSSL's exit-time cleanup; the last release of the client orders its
    // end before ours.
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mu_);
      return api_.use_count() <= 1;
    }));
    {
      std::lock_guard lock(mu_);
      api_.reset();
    }
    sim_.SetOverride(nullptr);
  }

  std::unique_ptr<ack::AcknowledgeEndpoint> MakeEndpoint(
      const std::string& address, LockedLog& log, ack::AcknowledgeEndpoint::Access access = {}) {
    ack::AcknowledgeEndpoint::Hooks hooks;
    hooks.api = [this] {
      std::lock_guard lock(mu_);
      ++api_calls_;
      return current_api_ ? api_ : nullptr;
    };
    hooks.on_ack_failure = [this](const base::Error& error) {
      std::lock_guard lock(mu_);
      failures_.push_back(error.message());
    };
    hooks.metrics = metrics_;
    return std::make_unique<ack::AcknowledgeEndpoint>(
        address, base::Logger::ToStream("main", log.stream()), timings_, hooks, std::move(access));
  }

  // The fixture's endpoint on a free loopback port, bound.
  void StartEndpoint(ack::AcknowledgeEndpoint::Access access = {}) {
    endpoint_ = MakeEndpoint("127.0.0.1:0", log_, std::move(access));
    endpoint_->Start();
    ASSERT_TRUE(WaitUntil([&] { return endpoint_->Port() != 0; }))
        << fmt::format("{}", fmt::join(log_.Messages(), "\n"));
    port_ = endpoint_->Port();
  }

  // One request on a connection of its own.
  Client::Reply Exchange(const std::string& method, const std::string& target,
                         const std::string& body) {
    Client c(port_);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.Send(RequestText(method, target, body, "Connection: close\r\n")));
    return c.Read();
  }

  std::vector<std::string> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

  // How many requests ended with `outcome`.
  std::uint64_t Outcomes(metrics::AckOutcome outcome) const {
    return metrics_->acknowledgements[static_cast<std::size_t>(outcome)].Value();
  }

  std::vector<sim::HttpRequest> AckCalls() {
    std::vector<sim::HttpRequest> out;
    for (auto& r : sim_.Requests()) {
      if (r.path.find("/execute_method") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  sim::OnGuardSim sim_;
  std::shared_ptr<oaapi::OAApi> api_;
  ack::Timings timings_;
  LockedLog log_;
  std::shared_ptr<metrics::DaemonMetrics> metrics_ = std::make_shared<metrics::DaemonMetrics>();
  std::unique_ptr<ack::AcknowledgeEndpoint> endpoint_;
  std::uint16_t port_ = 0;

  std::mutex mu_;  // guards the fields below
  bool current_api_ = true;
  int api_calls_ = 0;
  std::vector<std::string> failures_;
};

}  // namespace ack_test
